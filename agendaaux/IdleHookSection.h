// The data that libAgendaaux.so shares between every process that loads it:
// two window-hook handles, released by the first process to unload the
// library. On Linux the section is a named shared block that each loading
// process opens (or creates, with the initial values) under its own uid;
// an object that another user made is not used, and that process keeps a
// private copy instead. Byte-exact little-endian; one writer at a time is
// the loaders' own affair, as with the shared section it stands for.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char16_t kIdleHookSectionName[] = u"Global\\Agendaaux.IdleTra";

struct IdleHookSection {
  std::uint32_t firstHook;    // 0 = none
  std::uint32_t secondHook;   // 0 = none
  std::uint32_t unused0;      // 0
  std::uint32_t unused1;      // 0xFFFFFFFF
  std::uint32_t unused2;      // 0xFFFFFFFF
};
static_assert(sizeof(IdleHookSection) == 20);
static_assert(offsetof(IdleHookSection, secondHook) == 4);
static_assert(offsetof(IdleHookSection, unused1) == 12);
static_assert(offsetof(IdleHookSection, unused2) == 16);

inline constexpr IdleHookSection kIdleHookSectionInitial{0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
