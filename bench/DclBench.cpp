// The DCL codec against libstorm's implode and explode on the same buffers
// (text: the system's C headers; binary: programs and libraries of the
// system; random), one core, 4 KiB dictionary, both literal modes. After the
// Google Benchmark output a table gives MB/s of each side, the time ratio
// (ours / libstorm; below 1 is faster) and the size ratio of the output.
#include "common/DclCodec.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
// Declared by hand at global scope, so calls need the leading :: to differ from the functions of
// the same name in dcl. C linkage makes the names match the library's symbols.
unsigned int implode(unsigned int (*read)(char*, unsigned int*, void*), void (*write)(char*, unsigned int*, void*),
                     char* work, void* param, unsigned int* type, unsigned int* dsize);
unsigned int explode(unsigned int (*read)(char*, unsigned int*, void*), void (*write)(char*, unsigned int*, void*),
                     char* work, void* param);
}

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kSize = 8u << 20;

// Appends whole files until at least kSize bytes are held, then cuts the excess. The result is
// shorter when the folder has too little, and empty when it can't be opened. A null extension
// accepts every name.
Bytes FromFiles(const char* root, const char* extension, bool executables) {
  Bytes b;
  std::error_code ec;
  // A successful increment clears ec, so an error from is_regular_file skips that entry, while a
  // failed increment ends the walk.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && b.size() < kSize; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (extension && it->path().extension() != extension) continue;
    // Size is the whole test here: files under 4096 bytes are left out, and nothing checks that
    // the rest are programs.
    if (executables && it->file_size(ec) < 4096) continue;
    std::ifstream f(it->path(), std::ios::binary);
    b.insert(b.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  b.resize(std::min(b.size(), kSize));
  return b;
}

// The first call builds all three buffers, whichever kind is asked for. The benchmarks call it
// before their timed loops, so that cost isn't measured. The fixed seed gives the same random
// bytes on each run.
const Bytes& Data(int kind) {
  static const Bytes text = FromFiles("/usr/include", ".h", false);
  static const Bytes binary = FromFiles("/usr/bin", nullptr, true);
  static const Bytes random = [] {
    Bytes r(kSize);
    std::mt19937 gen(1);
    for (auto& x : r) x = static_cast<unsigned char>(gen());
    return r;
  }();
  return kind == 0 ? text : kind == 1 ? binary : random;
}
const char* kKinds[] = {"text", "binary", "random"};

// The state handed to both callbacks through their void pointer: in and pos serve Read, out serves
// Write. The buffers are borrowed.
struct Io {
  const Bytes* in;
  size_t pos;
  Bytes* out;
};
// Hands out at most *size bytes and advances. With 10 bytes left and 4096 asked for it returns 10,
// then 0 on the next call, which tells the codec the input has ended.
unsigned Read(char* b, unsigned* size, void* p) {
  auto* s = static_cast<Io*>(p);
  const size_t n = std::min<size_t>(*size, s->in->size() - s->pos);
  std::memcpy(b, s->in->data() + s->pos, n);
  s->pos += n;
  return static_cast<unsigned>(n);
}
void Write(char* b, unsigned* size, void* p) {
  auto* s = static_cast<Io*>(p);
  s->out->insert(s->out->end(), b, b + *size);
}

Bytes Implode(const Bytes& in, unsigned mode, bool ours) {
  Bytes out;
  out.reserve(in.size() + 64);
  Io io{&in, 0, &out};
  unsigned dict = 4096;
  if (ours) {
    dcl::implode(Read, Write, &io, &mode, &dict);
  } else {
    // Allocated and zero-filled on each call, so in BM_Implode this is part of libstorm's measured
    // time; dcl::implode takes no work buffer.
    std::vector<char> work(65536);
    ::implode(Read, Write, work.data(), &io, &mode, &dict);
  }
  return out;
}

std::map<std::string, double>& Sizes() {
  static std::map<std::string, double> s;
  return s;
}

void BM_Implode(benchmark::State& state, int kind, unsigned mode, bool ours) {
  const Bytes& in = Data(kind);
  size_t size = 0;
  for (auto _ : state) {
    Bytes out = Implode(in, mode, ours);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // The key, such as "text/ascii/ours", must match the one main builds for the size table.
  // Repeated runs of a benchmark overwrite the same entry.
  Sizes()[std::string(kKinds[kind]) + (mode ? "/ascii" : "/binary") + (ours ? "/ours" : "/libstorm")] = size;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Explode(benchmark::State& state, int kind, unsigned mode, bool ours) {
  const Bytes& in = Data(kind);
  // The stream comes from libstorm for both decoders, so they are timed on identical input and
  // ours is also checked against a foreign encoder's output.
  const Bytes stream = Implode(in, mode, false);
  Bytes out;
  out.reserve(in.size());
  std::vector<char> work(65536);
  for (auto _ : state) {
    out.clear();
    // A new Io per iteration puts the read position back to 0; clear() keeps the capacity of out,
    // so the loop doesn't pay for growing it again.
    Io io{&stream, 0, &out};
    if (ours) dcl::explode(Read, Write, work.data(), &io);
    else ::explode(Read, Write, work.data(), &io);
    // The comparison runs inside the timed loop and adds the same work to both sides.
    if (out != in) state.SkipWithError("decoded bytes differ");
  }
  // Throughput counts the decoded bytes, not the compressed ones, so it can be set beside the
  // implode figures.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Registers 3 kinds * 2 modes * 2 codecs, each for implode and explode: 24 benchmarks, with names
// such as "implode/text/binary/ours".
void Register() {
  for (int kind = 0; kind < 3; ++kind) {
    for (unsigned mode : {0u, 1u}) {
      for (bool ours : {true, false}) {
        const std::string name = std::string(kKinds[kind]) + (mode ? "/ascii/" : "/binary/") + (ours ? "ours" : "libstorm");
        benchmark::RegisterBenchmark(("implode/" + name).c_str(), BM_Implode, kind, mode, ours)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("explode/" + name).c_str(), BM_Explode, kind, mode, ours)->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the options it knows, so anything left over is a mistake and ends the
  // run with 2.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-20s %12s %12s %8s\n", "output size", "ours", "libstorm", "ratio");
  for (int kind = 0; kind < 3; ++kind)
    for (const char* mode : {"/binary", "/ascii"}) {
      const std::string k = std::string(kKinds[kind]) + mode;
      // A benchmark left out by a filter has no entry, and operator[] then yields 0. The test on t
      // drops such a row and avoids dividing by zero. Sizes of 950 and 1000 give 0.9500, meaning
      // our output is smaller.
      const double o = Sizes()[k + "/ours"], t = Sizes()[k + "/libstorm"];
      if (t > 0) std::printf("%-20s %12.0f %12.0f %8.4f\n", k.c_str(), o, t, o / t);
    }
  return 0;
}
