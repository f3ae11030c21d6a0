// The catalog descriptor (.QBS) of a folder or FTP set: which volumes form
// the set and, for an incremental set, every volume of the chain back to the
// full backup. Encoding, strict parsing and the chain rule; plain values.
//
// Layout: "KPLV500" as UTF-16 with terminator (16 bytes) | u32 major type |
// u32 minor type (1 full, 2 incremental) | u32 n | n x {u32 byte length with
// terminator, UTF-16 name with terminator} | minor type 2 only: u32 m and m
// such records (the chain list: the previous chain, then this set's names).
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <vector>

inline constexpr size_t kDescriptorSignatureBytes = 16;
inline constexpr size_t kDescriptorHeaderBytes = 28;
inline constexpr DWORD kMinorTypeFull = 1;
inline constexpr DWORD kMinorTypeIncremental = 2;
// Descriptors stay small; a larger file is treated as damaged rather than read.
inline constexpr size_t kMaxDescriptorBytes = 64u * 1024 * 1024;
// A stored name longer than the longest path a volume can have is damage.
inline constexpr size_t kMaxDescriptorNameBytes = 2 * 32768;

#pragma pack(push, 1)
struct SetDescriptorHeader {
  char16_t signature[8];  // "KPLV500" and its terminator
  DWORD majorType;
  DWORD minorType;
  DWORD ownCount;
};
#pragma pack(pop)
static_assert(sizeof(SetDescriptorHeader) == kDescriptorHeaderBytes);
static_assert(offsetof(SetDescriptorHeader, majorType) == 16);
static_assert(offsetof(SetDescriptorHeader, minorType) == 20);
static_assert(offsetof(SetDescriptorHeader, ownCount) == 24);

struct SetDescriptor {
  bool signatureValid = false;     // set by the parser
  DWORD majorType = 1;
  DWORD minorType = kMinorTypeFull;
  std::vector<CString> ownNames;
  std::vector<CString> chainNames;  // written and read for minor type 2 only
};

std::vector<BYTE> EncodeSetDescriptor(const SetDescriptor& descriptor);

// 0, or -1 when a count or a length does not fit the bytes, a name lacks its
// terminator or the file ends early. The signature is reported, not tested.
int ParseSetDescriptor(const BYTE* data, size_t size, SetDescriptor* out);

// The names a new incremental descriptor keeps from the previous one: its
// chain when it was incremental, its own names when it was full.
std::vector<CString> ChainKeptNames(const SetDescriptor& previous);
