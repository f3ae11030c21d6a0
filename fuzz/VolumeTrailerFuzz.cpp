// libFuzzer target: the reader of a data volume's trailer (ESET, SSET and
// its strings, the FILE records) over arbitrary volume bytes, and the
// decoders of its strings and volume-name lists.
#include "auxcore/backup/VolumeTrailer.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<BYTE> bytes(data, data + size);
  for (const bool withRecords : {false, true}) {
    CMemoryByteSource source(bytes);
    VolumeTrailer trailer;
    const int result = ReadVolumeTrailer(source, &trailer, withRecords);
    if (result != kSetResultOk && result != kSetResultReadError && result != kSetResultNotVolume) std::abort();
    if (result == kSetResultOk) {
      if (trailer.esetPosition > bytes.size() || trailer.recordsPosition > bytes.size()) std::abort();
      trailer.Password();
      for (const auto& record : trailer.records) record.path.GetLength();
    }
  }
  CMemoryByteSource source(bytes);
  EsetBlock eset{};
  SsetBlock sset{};
  ReadTrailerBlocks(source, &eset, &sset);
  DecodeVolumeNameList(bytes.data(), bytes.size());
  DecodeSetString(bytes.data(), bytes.size());
  return 0;
}
