// Writes seed inputs for the fuzz targets: LZ chunks (compressed and raw,
// short and long headers) and cipher chunks, each behind the selector byte
// the targets read first.
#include "common/AesStream.h"
#include "common/LzCodec.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

void Write(const std::string& path, BYTE selector, const BYTE* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fputc(selector, f);
  std::fwrite(data, 1, n, f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::vector<std::vector<BYTE>> inputs;
  std::string text;
  while (text.size() < 5000) text += "the backup set keeps its catalog at the end of each volume; ";
  inputs.emplace_back(text.begin(), text.begin() + 200);
  inputs.emplace_back(text.begin(), text.end());
  inputs.emplace_back(3000, 0);
  std::vector<BYTE> noise(600);
  unsigned x = 12345;
  for (auto& b : noise) b = static_cast<BYTE>((x = x * 1103515245u + 12345u) >> 16);
  inputs.push_back(noise);

  std::vector<BYTE> work(kLzWorkMemorySize);
  int k = 0;
  for (const auto& in : inputs) {
    std::vector<BYTE> chunk(in.size() + kLzWorstCaseOverhead);
    const size_t n = LzCompressBlock(in.data(), chunk.data(), in.size(), work.data());
    Write(std::string(argv[1]) + "/seed" + std::to_string(k++), 5 /* 4096 */, chunk.data(), n);
  }

  const BYTE password[] = "f\0u\0z\0z\0";
  CAesStream s;
  s.SetKey(password, sizeof password - 1, 128);
  s.Init();
  k = 0;
  for (const auto& in : inputs) {
    std::vector<BYTE> chunk(CAesStream::ChunkLengthBound(in.size()));
    size_t n = chunk.size();
    s.EncryptChunk(in.data(), in.size(), true, chunk.data(), n);
    Write(std::string(argv[2]) + "/seed" + std::to_string(k++), 3, chunk.data(), n);
  }
  return 0;
}
