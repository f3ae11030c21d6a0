// libFuzzer target: the node library's archive loader over arbitrary bytes.
// The first byte picks the build (even: 8-bit, odd: UTF-16); the rest is a
// node list archive. A loaded list must store and load again to the same
// bytes, and everything is freed on every path.
#include "filenode/FileNode.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

template <class Ch>
void Run(std::string_view bytes) {
  using List = filenode::CFileNodeListExT<Ch>;
  List list;
  try {
    CArchive in(bytes, &filenode::NodeClassTable<Ch>());
    list.Serialize(in);
  } catch (const CArchiveException&) {
    if (!list.IsEmpty()) std::abort();
    return;
  }
  CArchive out;
  list.Serialize(out);
  for (POSITION pos = list.GetHeadPosition(); pos;) {
    auto* n = list.NodeAt(pos);
    list.GetNext(pos);
    if (n) (void)n->GetTotalFileSize();
  }
  list.FreeSubtrees();
  List again;
  CArchive in(out.Bytes(), &filenode::NodeClassTable<Ch>());
  try {
    again.Serialize(in);
  } catch (const CArchiveException&) {
    std::abort();  // what was written must load
  }
  CArchive twice;
  again.Serialize(twice);
  again.FreeSubtrees();
  if (twice.Bytes() != out.Bytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) Run<char16_t>(bytes);
  else Run<char>(bytes);
  return 0;
}
