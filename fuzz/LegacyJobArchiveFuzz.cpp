// libFuzzer target: the job converter's readers of old job files over
// arbitrary bytes. The first byte picks the reader (even: the product's own
// versions 30 and 40, odd: the older product's); the rest is the whole file.
// A failed read leaves no node, list entry or selected path behind; a
// successful one is reset and freed again. The converter's drives lie in a
// private machine root, so that flattening a selection lists nothing of the
// host.
#include "fuzz/FuzzSupport.h"
#include "jobconv/JobConverter.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

JobConverter& Converter() {
  static JobConverter* converter = [] {
    FuzzRoot().WritePlatformIni("[drives]\nC=c\n");
    return new JobConverter();
  }();
  return *converter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  JobConverter& c = Converter();
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  c.ResetLegacyJob();
  const bool read = (data[0] & 1) ? c.ReadFwJobBytes(bytes, "C:\\old\\fuzz.qbj") : c.ReadLegacyJobBytes(bytes, "C:\\old\\fuzz.qbj");
  if (!read && (!c.SelectedItems().IsEmpty() || !c.ExcludedItems().IsEmpty() || !c.AuxiliaryList().IsEmpty() ||
                !c.FilterTypeList().IsEmpty() || !c.SourceHost().GetSelected().empty() ||
                !c.Job().destinationPath.empty()))
    std::abort();
  c.ResetLegacyJob();
  if (!c.SelectedItems().IsEmpty() || !c.SourceHost().GetSelected().empty()) std::abort();
  return 0;
}
