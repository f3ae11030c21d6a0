// libFuzzer target: the image segment tail reader and the image stream
// reader over an arbitrary file. The first input byte picks how far the
// tail is read and where the stream reader reads; the rest is the segment.
#include "imgcore/container/ImageStreamReader.h"
#include "imgcore/container/SegmentTail.h"
#include "platform/files/Files.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A folder of its own: a segment that says it is not the set's last sends
  // the reader looking beside it for the others.
  struct Folder {
    std::string name;
    Folder() {
      char pattern[] = "/tmp/keepline_image_fuzz_XXXXXX";
      name = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~Folder() { rmdir(name.c_str()); }
  };
  static const Folder folder;
  static const std::string path = folder.name + "/image.QPF";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  {
    platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING);
    SegmentTail tail;
    const TailDepth depths[] = {TailDepth::Trailer, TailDepth::Header, TailDepth::Full};
    ReadSegmentTail(file, tail, depths[data[0] % 3]);
    (void)tail.SetName();
  }
  CImageStreamReader reader(CString(("C:" + path).c_str()).str());
  if (reader.Result() == 0) {
    std::vector<BYTE> buffer(70000);
    DWORD read = 0;
    reader.Seek(static_cast<ULONGLONG>(data[0]) * 4093);
    reader.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &read);
  }
  std::remove(path.c_str());
  return 0;
}
