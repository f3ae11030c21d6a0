/*
 * Checks against real files how kernel objects are named, created, opened and refused. Several
 * tests repeat the same steps for mappings, mutexes and events: MakeObject leaves a valid object
 * called "obj", the test changes its file behind the interface, and OpenObject reports the
 * resulting error. Child processes stand in where a creator has to die or give up its privileges.
 * Tests that need files of another owner skip themselves unless they run as root.
 */
#include "platform/core/Errors.h"
#include "platform/ipc/KernelObject.h"
#include "platform/ipc/NamedEvent.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/ipc/ObjectFile.h"
#include "platform/ipc/SharedMapping.h"

#include "IpcTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace platform {
namespace {

using ipc_test::Join;
using ipc_test::Spawn;
using Kind = KernelObjectKind;

// Also used as the group id in chown and setgid.
constexpr uid_t kNobody = 65534;

class KernelObjectTest : public ipc_test::MachineRoot {};

TEST_F(KernelObjectTest, NamesBecomeFilesUnderTheMachineRoot) {
  struct Case {
    std::u16string name;
    Kind kind;
    const char* file;
  } cases[] = {
      {u"Global\\{258FB4BD-2668-46b7-A0CF-B560D0596985}_map", Kind::kMapping,
       "{258FB4BD-2668-46b7-A0CF-B560D0596985}_map.map"},
      {u"Global\\{C85D6301-4C84-4138-BB0F-AE3050F2C9B9}_mutex", Kind::kMutex,
       "{C85D6301-4C84-4138-BB0F-AE3050F2C9B9}_mutex.mutex"},
      {u"Local\\x", Kind::kEvent, "x.event"},
      {u"gLOBAL\\x", Kind::kEvent, "x.event"},
      {u"x", Kind::kEvent, "x.event"},
      {u"a/../b", Kind::kMapping, "a%2F..%2Fb.map"},
      {u"Global\\..\\..\\etc", Kind::kMapping, "..%5C..%5Cetc.map"},
      {u"sp ace#%", Kind::kMapping, "sp%20ace%23%25.map"},
      {u"\u00c4", Kind::kMutex, "%C3%84.mutex"},
  };
  for (const Case& c : cases) {
    auto path = KernelObjectPath(c.name, c.kind);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, m_root + "/run/keepline/ipc/" + c.file);
  }
  EXPECT_FALSE(KernelObjectPath(u"", Kind::kMapping).has_value());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // A prefix with nothing after it counts as an empty name.
  EXPECT_FALSE(KernelObjectPath(u"Global\\", Kind::kMapping).has_value());
  EXPECT_FALSE(KernelObjectPath(std::u16string(300, u'a'), Kind::kMapping).has_value());
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(KernelObjectTest, UnsetRootMeansTheRealRunFolder) {
  unsetenv("KEEPLINE_ROOT");
  EXPECT_EQ(KernelObjectFolder(), "/run/keepline/ipc");
  // Trailing slashes on the root are dropped, so "//" gives the same folder as the plain root.
  setenv("KEEPLINE_ROOT", (m_root + "//").c_str(), 1);
  EXPECT_EQ(KernelObjectFolder(), m_root + "/run/keepline/ipc");
}

// Creates a valid object of `kind` named "obj" and answers its file.
std::string MakeObject(Kind kind) {
  // The handle is a temporary that closes before the function returns. The file outlives it, which
  // is what lets a later OpenObject find the object.
  switch (kind) {
    case Kind::kMapping: return SharedMapping::Create(u"obj", 20)->Path();
    case Kind::kMutex: return NamedMutex::Create(u"obj", false)->Path();
    case Kind::kEvent: return NamedEvent::Create(u"obj", true, false)->Path();
  }
  return {};
}

// Opens "obj" as `kind`; answers 0 on success, else the last error.
DWORD OpenObject(Kind kind, const OpenOptions& options = {}) {
  bool ok = false;
  switch (kind) {
    case Kind::kMapping: ok = SharedMapping::Open(u"obj", ObjectAccess::kReadWrite, options).has_value(); break;
    case Kind::kMutex: ok = NamedMutex::Open(u"obj", options).has_value(); break;
    case Kind::kEvent: ok = NamedEvent::Open(u"obj", options).has_value(); break;
  }
  return ok ? 0 : GetLastError();
}

// Writes past the object's own interface, straight into its file. It returns void because the
// ASSERT macros need that, and a failed one ends only this helper, not the calling test.
void Overwrite(const std::string& path, off_t offset, const void* bytes, size_t size) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size));
  close(fd);
}

// Wrong contents or a wrong length give ERROR_INVALID_DATA; a name that leads to something other
// than a regular file gives ERROR_ACCESS_DENIED.
TEST_F(KernelObjectTest, DamagedObjectsAreRefusedNotTrusted) {
  using Damage = std::function<void(const std::string&)>;
  struct Case {
    const char* what;
    Damage damage;
    DWORD error;
  };
  // The two-byte fields take only the first half of their 32-bit value, which on a little-endian
  // machine holds the whole number. bigSize replaces the low half of the 64-bit data size, so a
  // mapping's 20 becomes 4096.
  const std::uint32_t zero = 0, badVersion = 7, badKind = 9, bigSize = 4096;
  // A mapping of 20 bytes has a file of 84, so cutting it to 10 ends inside the header and cutting
  // it to 70 leaves 6 data bytes.
  Case cases[] = {
      {"bad magic", [&](const std::string& p) { Overwrite(p, 0, &zero, 4); }, ERROR_INVALID_DATA},
      {"other layout version", [&](const std::string& p) { Overwrite(p, 4, &badVersion, 2); }, ERROR_INVALID_DATA},
      {"unknown kind", [&](const std::string& p) { Overwrite(p, 6, &badKind, 2); }, ERROR_INVALID_DATA},
      {"never finished", [&](const std::string& p) { Overwrite(p, 8, &zero, 4); }, ERROR_INVALID_DATA},
      {"size larger than the file", [&](const std::string& p) { Overwrite(p, 16, &bigSize, 4); },
       ERROR_INVALID_DATA},
      {"truncated into the header", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 10), 0); },
       ERROR_INVALID_DATA},
      {"truncated into the data", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 70), 0); },
       ERROR_INVALID_DATA},
      {"extended", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 4096), 0); }, ERROR_INVALID_DATA},
      {"empty", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, ERROR_INVALID_DATA},
      {"a folder", [](const std::string& p) { unlink(p.c_str()); mkdir(p.c_str(), 0700); }, ERROR_ACCESS_DENIED},
      {"a fifo", [](const std::string& p) { unlink(p.c_str()); mkfifo(p.c_str(), 0600); }, ERROR_ACCESS_DENIED},
      {"a symbolic link to a valid object",
       [](const std::string& p) {
         // The object stays valid under its new name, so only the link itself can be the reason
         // for the refusal.
         ASSERT_EQ(rename(p.c_str(), (p + ".real").c_str()), 0);
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       ERROR_ACCESS_DENIED},
  };
  for (Kind kind : {Kind::kMapping, Kind::kMutex, Kind::kEvent}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / kind " + std::to_string(static_cast<int>(kind)));
      std::string path = MakeObject(kind);
      // Opening works before the damage, so the refusal below comes from the damage alone.
      ASSERT_EQ(OpenObject(kind), 0u);
      c.damage(path);
      EXPECT_EQ(OpenObject(kind), c.error);
      // Some cases leave a folder, a fifo or a link under the name. Removing everything lets the
      // next round start without an "obj".
      std::filesystem::remove_all(KernelObjectFolder());
    }
  }
}

// The maker of an object keeps its handle; it must be able to tell that the
// header under it was overwritten, since every later open refuses the object.
TEST_F(KernelObjectTest, AHeldObjectTellsWhenItsHeaderWasOverwritten) {
  struct Case {
    const char* what;
    off_t offset;
    std::uint32_t value;
    size_t size;
  };
  // Each row spoils one header field and leaves the others valid, so a check that skipped a field
  // would show up by name. The header size becomes 65 where 64 is right.
  const Case cases[] = {
      {"magic", 0, 0, 4}, {"layout version", 4, 7, 2}, {"kind", 6, 9, 2},
      {"state", 8, 0, 4}, {"header size", 12, 65, 4},  {"data size", 16, 4096, 4},
  };
  for (Kind kind : {Kind::kMapping, Kind::kMutex, Kind::kEvent}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / kind " + std::to_string(static_cast<int>(kind)));
      // Declared outside the switch because `intact` refers to them and the handle has to stay
      // open while its file is overwritten.
      std::optional<SharedMapping> mapping;
      std::optional<NamedMutex> mutex;
      std::optional<NamedEvent> event;
      std::function<bool()> intact;
      std::string path;
      switch (kind) {
        case Kind::kMapping:
          mapping = SharedMapping::Create(u"obj", 20);
          ASSERT_TRUE(mapping);
          intact = [&] { return mapping->IsIntact(); };
          path = mapping->Path();
          break;
        case Kind::kMutex:
          mutex = NamedMutex::Create(u"obj", false);
          ASSERT_TRUE(mutex);
          intact = [&] { return mutex->IsIntact(); };
          path = mutex->Path();
          break;
        case Kind::kEvent:
          event = NamedEvent::Create(u"obj", false, false);
          ASSERT_TRUE(event);
          intact = [&] { return event->IsIntact(); };
          path = event->Path();
          break;
      }
      EXPECT_TRUE(intact());
      // The write goes through a separate descriptor; the held handle has to notice it without
      // being reopened.
      Overwrite(path, c.offset, &c.value, c.size);
      EXPECT_FALSE(intact());
      EXPECT_EQ(OpenObject(kind), static_cast<DWORD>(ERROR_INVALID_DATA));
      std::filesystem::remove_all(KernelObjectFolder());
    }
  }
}

TEST_F(KernelObjectTest, AnObjectOfAnotherKindUnderTheNameIsRefused) {
  // The kind is part of the file name, so opening by name alone never meets the wrong one. Copying
  // the mutex file to the event's path makes the header's kind disagree with the extension.
  std::string mutexFile = MakeObject(Kind::kMutex);
  std::string eventFile = *KernelObjectPath(u"obj", Kind::kEvent);
  std::filesystem::copy_file(mutexFile, eventFile);
  EXPECT_EQ(OpenObject(Kind::kEvent), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(KernelObjectTest, ACreatorThatDiedMidwayLeavesNothingToOpen) {
  // A creator killed while building leaves only its temporary file.
  pid_t pid = Spawn([] {
    bool reused = false;
    // `init` runs before publishing, so leaving from inside it stops the creator before the name
    // exists. Exit code 0 proves that `init` was reached; 1 would mean the call came back.
    ipc_detail::CreateObjectFile(u"obj", Kind::kMapping, 20, {}, [](void*) -> bool { _exit(0); }, nullptr, reused);
    return 1;
  });
  ASSERT_EQ(Join(pid), 0);
  EXPECT_EQ(OpenObject(Kind::kMapping), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The dead creator's temporary file must not stand in the way of a new object of the same name.
  EXPECT_TRUE(SharedMapping::Create(u"obj", 20).has_value());
  EXPECT_EQ(OpenObject(Kind::kMapping), 0u);
}

TEST_F(KernelObjectTest, CreateAppliesTheModeExactlyAndTheGroup) {
  // This mask would cut 0660 down to 0600, so finding 0660 below shows that the requested mode
  // does not depend on the umask.
  mode_t old = umask(0077);
  // Root may give a file to a foreign group; another user is sure only of its own.
  gid_t group = geteuid() == 0 ? 65534 : getegid();
  auto shared = SharedMapping::Create(u"shared", 16, {CreateDisposition::kCreateNew, 0660, group});
  auto mutex = NamedMutex::Create(u"private", false);
  // Restored before the first assertion, since a failing one leaves the test and would carry the
  // mask into later tests.
  umask(old);
  ASSERT_TRUE(shared && mutex);
  struct stat st {};
  ASSERT_EQ(stat(shared->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
  ASSERT_EQ(stat(mutex->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(KernelObjectTest, OpenRefusesAnObjectOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  for (Kind kind : {Kind::kMapping, Kind::kMutex, Kind::kEvent}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string path = MakeObject(kind);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    // The test runs as root, so both the default options and an explicit uid 0 refuse the foreign
    // file; only naming its real owner opens it.
    EXPECT_EQ(OpenObject(kind), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenObject(kind, {uid_t{0}}), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenObject(kind, {kNobody}), 0u);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(OpenObject(kind, {uid_t{0}}), 0u);
    // The named owner replaces the default instead of adding to it: even the caller's own file is
    // refused when another owner is expected.
    EXPECT_EQ(OpenObject(kind, {kNobody}), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(KernelObjectTest, AnObjectPlantedByAnotherUserIsNeitherOpenedNorReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // A folder where anyone may create files, as a careless set-up might leave.
  std::string folder = KernelObjectFolder();
  std::filesystem::create_directories(folder);
  // The sticky bit lets anyone add files here but keeps ordinary users from removing or renaming
  // those of others.
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  // Gives other users search permission on the root, which the child needs once it is no longer
  // root.
  ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
  pid_t pid = Spawn([] {
    // The order matters: changing the groups needs root, and setuid gives that up for good. Exit
    // code 10 marks a failed switch, 11 a failed creation.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
    // Mode 0666 admits everyone, so the refusals below rest on the file's owner and not on its
    // permissions.
    auto planted = SharedMapping::Create(u"Global\\channel", 20, {CreateDisposition::kCreateNew, 0666});
    auto mutex = NamedMutex::Create(u"Global\\channel", false, {CreateDisposition::kCreateNew, 0666});
    return planted && mutex ? 0 : 11;
  });
  ASSERT_EQ(Join(pid), 0);

  EXPECT_FALSE(SharedMapping::Open(u"Global\\channel", ObjectAccess::kReadWrite));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SharedMapping::Open(u"Global\\channel", ObjectAccess::kRead, {uid_t{0}}));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(NamedMutex::Open(u"Global\\channel"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The two dispositions that could replace or adopt the planted object fail on its owner.
  // kCreateNew further down reports only that the name is taken.
  EXPECT_FALSE(SharedMapping::Create(u"Global\\channel", 20, {CreateDisposition::kCreateAlways}));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SharedMapping::Create(u"Global\\channel", 20, {CreateDisposition::kOpenOrCreate}));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(NamedMutex::Create(u"Global\\channel", false, {CreateDisposition::kCreateNew}));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(KernelObjectTest, CreateRefusesAFolderOthersCanWriteInto) {
  std::string folder = KernelObjectFolder();
  std::filesystem::create_directories(folder);
  // Without the sticky bit any user could swap the files of others, so creation is refused here,
  // although the same folder with 01777 was accepted in the test above.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_FALSE(NamedEvent::Create(u"e", false, false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_TRUE(NamedEvent::Create(u"e", false, false));
}

}  // namespace
}  // namespace platform
