// libFuzzer target: the decoder of backup stream records (data, extended
// attributes, security) as a restore feeds it, in pieces, to a file of a
// private machine root. The first byte picks the piece size and whether
// security records are applied; the rest is the stream.
#include "fuzz/FuzzSupport.h"
#include "platform/files/FileHandle.h"
#include "platform/streams/BackupStream.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string path = FuzzRoot().Under("c/restored");
  std::error_code ec;
  std::filesystem::remove(path, ec);  // no attributes of the last input stay
  platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (!file.IsValid()) std::abort();
  const size_t pieces[] = {1, 3, 20, 21, 64, 4096, 1 << 20, 7};
  const size_t piece = pieces[data[0] & 7];
  {
    platform::BackupStreamDecoder decoder(file, (data[0] & 8) != 0);
    DWORD first = 0;
    for (size_t at = 1; at < size; at += piece) {
      const DWORD error = decoder.Write(data + at, std::min(piece, size - at));
      // Once stopped, the decoder answers the same error to the end.
      if (first != 0 && error != first) std::abort();
      if (first == 0) first = error;
    }
    const DWORD finish = decoder.Finish();
    if (first != 0 && finish != first) std::abort();
  }
  platform::CloseHandle(file);
  return 0;
}
