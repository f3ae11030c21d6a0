// Item identifiers of the shell namespace, in our own in-process encoding:
// a list of items, each a 16-bit little-endian size (the size field
// included), a kind byte and the item's name in UTF-16LE; two zero bytes end
// the list. The Desktop is the empty list (the terminator alone). Every walk
// is bounded by the block that holds the list: an item smaller than its
// header, or one that runs past the end of the block, makes the list
// malformed, and the functions refuse it instead of reading past it.
// Values, no shared state: use from any thread.
#pragma once

#include "platform/core/String.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vaultdesk {

using ItemIdList = std::vector<std::uint8_t>;

// Size field plus kind byte.
constexpr std::size_t kItemIdHeader = 3;

struct ItemIdPart {
  std::uint8_t kind = 0;
  CString name;
};

// One item followed by the terminator; empty (refused) when the name does
// not fit the 16-bit size.
ItemIdList MakeItemId(std::uint8_t kind, const CString& name);
// The empty list: the terminator alone.
ItemIdList EmptyItemIdList();

// The byte size of the list's items without the terminator; nullopt when
// the list is malformed within `size` bytes.
std::optional<std::size_t> ItemIdListSize(const std::uint8_t* list, std::size_t size);
// Offset of the last item (0 for the empty list); nullopt for a malformed
// list or for null.
std::optional<std::size_t> PidlFindLast(const std::uint8_t* list, std::size_t size);
// A copy of all items but the last (the parent's list); the empty list for
// a one-item list; nullopt for a malformed list or null.
std::optional<ItemIdList> PidlCopyWithoutLast(const std::uint8_t* list, std::size_t size);
// The items of the first list followed by those of the second; either may
// be null (a copy of the other), both null give nullopt; nullopt also when
// either is malformed or the sum does not fit.
std::optional<ItemIdList> PidlConcat(const ItemIdList* first, const ItemIdList* second);
// The items one by one; nullopt for a malformed list.
std::optional<std::vector<ItemIdPart>> SplitItemIdList(const ItemIdList& list);
// The last item's kind and name; nullopt for the empty or a malformed list.
std::optional<ItemIdPart> LastItemId(const ItemIdList& list);
// A list from its parts.
ItemIdList JoinItemIdList(const std::vector<ItemIdPart>& parts);

inline std::optional<std::size_t> PidlFindLast(const ItemIdList& l) { return PidlFindLast(l.data(), l.size()); }
inline std::optional<ItemIdList> PidlCopyWithoutLast(const ItemIdList& l) { return PidlCopyWithoutLast(l.data(), l.size()); }

// A display-name record: the name as a wide string, as an offset to an
// 8-bit string inside the identifier it names, or as an 8-bit string of
// its own.
struct ShellNameRecord {
  enum Type : unsigned { kWide = 0, kOffset = 1, kNarrow = 2 };
  unsigned type = kWide;
  CString wide;
  std::size_t offset = 0;
  std::string narrow;
};
// The record's name. An offset names a zero-ended 8-bit string inside
// `identifier`; one at or past its end, or one without its terminating zero
// inside it, gives "". An unknown type gives "".
CString StrRetToString(const ShellNameRecord& record, const ItemIdList& identifier);

}  // namespace vaultdesk
