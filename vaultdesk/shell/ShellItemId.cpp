#include "vaultdesk/shell/ShellItemId.h"

#include <cstring>
#include <limits>

namespace vaultdesk {

namespace {

std::uint16_t ReadSize16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Offsets of every item; nullopt when an item is shorter than its header,
// runs past the block, or the terminator is missing.
std::optional<std::vector<std::size_t>> ItemOffsets(const std::uint8_t* list, std::size_t size) {
  if (!list) return std::nullopt;
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (;;) {
    if (size < 2 || at > size - 2) return std::nullopt;
    const std::uint16_t item = ReadSize16(list + at);
    if (item == 0) return offsets;
    if (item < kItemIdHeader || item > size - at) return std::nullopt;
    offsets.push_back(at);
    at += item;
  }
}

}  // namespace

ItemIdList EmptyItemIdList() { return ItemIdList{0, 0}; }

ItemIdList MakeItemId(std::uint8_t kind, const CString& name) {
  const std::size_t bytes = kItemIdHeader + static_cast<std::size_t>(name.GetLength()) * 2;
  if (bytes > std::numeric_limits<std::uint16_t>::max()) return {};
  ItemIdList out;
  out.reserve(bytes + 2);
  out.push_back(static_cast<std::uint8_t>(bytes & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bytes >> 8));
  out.push_back(kind);
  for (char16_t c : name.str()) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::optional<std::size_t> ItemIdListSize(const std::uint8_t* list, std::size_t size) {
  const auto offsets = ItemOffsets(list, size);
  if (!offsets) return std::nullopt;
  if (offsets->empty()) return 0;
  return offsets->back() + ReadSize16(list + offsets->back());
}

std::optional<std::size_t> PidlFindLast(const std::uint8_t* list, std::size_t size) {
  const auto offsets = ItemOffsets(list, size);
  if (!offsets) return std::nullopt;
  return offsets->empty() ? 0 : offsets->back();
}

std::optional<ItemIdList> PidlCopyWithoutLast(const std::uint8_t* list, std::size_t size) {
  const auto last = PidlFindLast(list, size);
  if (!last) return std::nullopt;
  ItemIdList out(list, list + *last);
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::optional<ItemIdList> PidlConcat(const ItemIdList* first, const ItemIdList* second) {
  if (!first && !second) return std::nullopt;
  std::optional<std::size_t> a = first ? ItemIdListSize(first->data(), first->size()) : std::optional<std::size_t>(0);
  std::optional<std::size_t> b = second ? ItemIdListSize(second->data(), second->size()) : std::optional<std::size_t>(0);
  if (!a || !b) return std::nullopt;
  ItemIdList out;
  out.reserve(*a + *b + 2);
  if (first) out.insert(out.end(), first->begin(), first->begin() + static_cast<std::ptrdiff_t>(*a));
  if (second) out.insert(out.end(), second->begin(), second->begin() + static_cast<std::ptrdiff_t>(*b));
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::optional<std::vector<ItemIdPart>> SplitItemIdList(const ItemIdList& list) {
  const auto offsets = ItemOffsets(list.data(), list.size());
  if (!offsets) return std::nullopt;
  std::vector<ItemIdPart> parts;
  parts.reserve(offsets->size());
  for (std::size_t at : *offsets) {
    const std::size_t item = ReadSize16(list.data() + at);
    ItemIdPart part;
    part.kind = list[at + 2];
    std::u16string name;
    name.reserve((item - kItemIdHeader) / 2);
    for (std::size_t i = at + kItemIdHeader; i + 1 < at + item; i += 2)
      name.push_back(static_cast<char16_t>(list[i] | (list[i + 1] << 8)));
    part.name = CString(std::move(name));
    parts.push_back(std::move(part));
  }
  return parts;
}

std::optional<ItemIdPart> LastItemId(const ItemIdList& list) {
  const auto last = PidlFindLast(list);
  if (!last || list.size() < 2 || ReadSize16(list.data() + *last) == 0) return std::nullopt;
  const std::size_t item = ReadSize16(list.data() + *last);
  ItemIdList one(list.begin() + static_cast<std::ptrdiff_t>(*last),
                 list.begin() + static_cast<std::ptrdiff_t>(*last + item));
  one.push_back(0);
  one.push_back(0);
  auto parts = SplitItemIdList(one);
  if (!parts || parts->size() != 1) return std::nullopt;
  return parts->front();
}

ItemIdList JoinItemIdList(const std::vector<ItemIdPart>& parts) {
  ItemIdList out;
  for (const ItemIdPart& part : parts) {
    ItemIdList one = MakeItemId(part.kind, part.name);
    if (one.empty()) continue;
    out.insert(out.end(), one.begin(), one.end() - 2);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

CString StrRetToString(const ShellNameRecord& record, const ItemIdList& identifier) {
  switch (record.type) {
    case ShellNameRecord::kWide:
      return record.wide;
    case ShellNameRecord::kOffset: {
      if (record.offset >= identifier.size()) return CString();
      const auto* start = identifier.data() + record.offset;
      const void* zero = std::memchr(start, 0, identifier.size() - record.offset);
      if (!zero) return CString();
      return CString(platform::FromCodePage(std::string_view(reinterpret_cast<const char*>(start),
                                                   static_cast<const std::uint8_t*>(zero) - start)));
    }
    case ShellNameRecord::kNarrow:
      return CString(platform::FromCodePage(record.narrow));
    default:
      return CString();
  }
}

}  // namespace vaultdesk
