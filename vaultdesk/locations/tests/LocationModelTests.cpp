// The location items: their kinds and names from paths, agent records and
// catalogue entries, their texts, the orders of the lists and the time
// comparison of catalogue items.
#include "vaultdesk/locations/tests/LocationTestSupport.h"
#include "vaultdesk/shell/DriveNames.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/locations/LocationFileTypes.h"
#include "vaultdesk/locations/LocationNode.h"

#include "platform/core/FileTime.h"
#include "platform/files/FindFile.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// GIO keeps its content-type database for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgio-2.0.so\n"; }

namespace {

using locations_test::U8;

// Runs a Python program that writes binary records with `struct` into a file
// and answers the file's bytes: the layout is checked against an independent
// writer, not against our own structures.
std::string PythonRecords(const std::string& program, const std::string& folder) {
  const std::string out = folder + "/records.bin";
  const std::string script = folder + "/write.py";
  {
    // The inner block ends the stream's life, which flushes and closes the script before Python is
    // started on it.
    std::ofstream f(script);
    f << "import struct, sys\nout = open(sys.argv[1], 'wb')\n" << program << "\nout.close()\n";
  }
  const auto run = keepline::testing::RunProgram({"python3", script, out});
  // GoogleTest's fatal assertions cannot be used in a function that returns a value, so a failed
  // run is only recorded here. It is the caller's ASSERT on the size that stops the test when
  // records are missing.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return keepline::testing::ReadWholeFile(out);
}

// Python packs two file records and then two drive records back to back. The `<` in each format
// means little-endian with no implicit padding, so the gap after the drive letter is spelled out
// as `3x`. The nodes are then built from the copied structures and asked for their fields.
TEST(LocationModelTest, AgentRecordsWrittenByAnotherProgramKeepTheirFields) {
  keepline::testing::TempMachineRoot dir(keepline::testing::TempMachineRoot::Layout::Empty);
  const std::string bytes = PythonRecords(
      "name = 'Daten \u00e4 x.txt'.encode('utf-16-le').ljust(520, b'\\0')\n"
      "out.write(name + struct.pack('<IHHHHHHQ', 0x10, 2026, 12, 19, 13, 5, 59, (5 << 32) + 7))\n"
      // A name that fills all 260 characters with no terminator.
      "out.write(('n' * 260).encode('utf-16-le') + struct.pack('<IHHHHHHQ', 0, 1, 1, 1, 0, 0, 0, 0))\n"
      "fs = 'NTFS'.encode('utf-16-le').ljust(128, b'\\0')\n"
      "label = 'Work'.encode('utf-16-le').ljust(72, b'\\0')\n"
      "out.write(struct.pack('<c3xIII', b'd', 3, 0xCAFE, 0x2FF) + fs + struct.pack('<QQ', 5 << 30, 1 << 30) + label)\n"
      "out.write(struct.pack('<c3xIII', b'e', 4, 0, 0) + fs + struct.pack('<QQ', 0, 0) + ('L' * 36).encode('utf-16-le'))\n",
      dir.Path());
  // A file record takes 520 + 4 + 6 * 2 + 8 = 544 bytes and a drive record 4 + 12 + 128 + 16 + 72
  // = 232, so 1552 bytes are expected. The assertion must come before the copies below, which
  // would otherwise read past the end of a short string.
  ASSERT_EQ(bytes.size(), 2 * sizeof(KPL::File_Entry) + 2 * sizeof(KPL::Drive_Entry));
  KPL::File_Entry files[2];
  KPL::Drive_Entry drives[2];
  // Copied rather than cast in place, since a string's buffer promises no alignment for the 64-bit
  // fields.
  std::memcpy(files, bytes.data(), sizeof files);
  std::memcpy(drives, bytes.data() + sizeof files, sizeof drives);

  CFileSystemNode file(files[0]);
  EXPECT_EQ(U8(file.Name()), "Daten \u00e4 x.txt");
  EXPECT_EQ(file.GetKind(), CLocationNode::kKindFile) << "the listing, not the entry, makes a folder";
  EXPECT_EQ(file.GetAttributes(), 0x10u);
  // The size needs more than 32 bits: a reader that took only the low half would answer 7.
  EXPECT_EQ(file.GetSize(), (5ull << 32) + 7);
  EXPECT_EQ(U8(file.GetDateText()), "12/19/26 13:05:59");
  SYSTEMTIME st{};
  const FILETIME ft = file.GetFileTime();
  ASSERT_TRUE(platform::FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wYear, 2026);
  EXPECT_EQ(st.wSecond, 59);
  EXPECT_EQ(st.wMilliseconds, 0);

  CFileSystemNode full(files[1]);
  EXPECT_EQ(full.Name().GetLength(), 260) << "an unterminated name is read to the end of its array only";

  CFileSystemNode drive(drives[0]);
  EXPECT_EQ(U8(drive.Name()), "Work") << "a drive with a label is named by it";
  EXPECT_EQ(U8(drive.GetPath()), "d:");
  EXPECT_EQ(drive.GetKind(), CLocationNode::kKindLocalDrive);
  EXPECT_EQ(drive.GetDrive().serial, 0xCAFEu);
  // The same record through CDriveNode: the label is followed by the capacity, the free space and
  // the file system. 5 << 30 bytes give 5.0 GB and 1 << 30 give 1.0 GB, so swapping the two fields
  // would show.
  CDriveNode sized(drives[0]);
  EXPECT_EQ(U8(sized.Name()), "Work 5.0 GB (1.0 GB free) NTFS");
  EXPECT_EQ(U8(sized.GetPath()), "d:");
  CFileSystemNode remote(drives[1]);
  EXPECT_EQ(remote.GetKind(), CLocationNode::kKindNetworkDrive);
  EXPECT_EQ(U8(remote.Name()), std::string(36, 'L')) << "a full label array is read to its end";
}

TEST(LocationModelTest, EdgeCasesOfPathsDrivesAndCatalogueEntries) {
  struct PathCase {
    const char16_t* path;
    DWORD kind;
  };
  // A bare root is a drive, even with spaces around it. Below the root, the trailing backslash
  // alone separates a folder from a file: `D:\Data\` is a folder and `D:\Data` a file, though it
  // has no extension.
  const PathCase paths[] = {
      {u"D:\\", CLocationNode::kKindLocalDrive},
      {u" D:\\ ", CLocationNode::kKindLocalDrive},
      {u"D:\\Data\\", CLocationNode::kKindFolder},
      {u"D:\\Data", CLocationNode::kKindFile},
  };
  for (const PathCase& c : paths) EXPECT_EQ(CFileSystemNode(CString(c.path)).GetKind(), c.kind) << U8(c.path);

  struct DriveCase {
    std::uint32_t type;
    DWORD kind;
  };
  // Types 2 to 5 each have a kind of their own; the values just outside that range and 0 must end
  // as kKindUnknown rather than as some default drive.
  const DriveCase drives[] = {
      {2, CLocationNode::kKindRemovableDrive}, {3, CLocationNode::kKindLocalDrive},
      {4, CLocationNode::kKindNetworkDrive},   {5, CLocationNode::kKindOpticalDrive},
      {6, CLocationNode::kKindUnknown},        {0, CLocationNode::kKindUnknown},
  };
  for (const DriveCase& c : drives) {
    // Zeroed, so the label is empty and the name has to come from the drive table.
    KPL::Drive_Entry record{};
    record.letter = 'c';
    record.type = c.type;
    CFileSystemNode node(record);
    EXPECT_EQ(node.GetKind(), c.kind) << c.type;
    const auto drive = platform::FindDrive(u'C');
    // Fatal, because the optional is dereferenced on the next line. The record holds a lower-case
    // letter and the lookup an upper-case one, so the node has to match letters without regard to
    // case.
    ASSERT_TRUE(drive.has_value());
    EXPECT_EQ(U8(node.Name()), U8(vaultdesk::FolderShownName(drive->folder)))
        << "without a label: the name of the folder the drive maps to";
  }
  // A label names the drive; a letter the table does not map is a disk.
  KPL::Drive_Entry labelled{};
  labelled.letter = 'c';
  labelled.type = 3;
  // `copy` writes the seven characters and no terminator; the zeroed record supplies it.
  std::u16string(u"Backups").copy(labelled.label, 7);
  EXPECT_EQ(U8(CFileSystemNode(labelled).Name()), "Backups");
  KPL::Drive_Entry unmapped{};
  unmapped.letter = 'q';
  unmapped.type = 3;
  // The letter is stored as `q` but shown in upper case.
  EXPECT_EQ(U8(CFileSystemNode(unmapped).Name()), "Disk (Q:)");

  struct CatalogCase {
    int type;
    const char16_t* path;
    int code;
    DWORD kind;
    const char* name;
    const char* nodePath;
  };
  // Type 101 is a folder unless its path is just a drive, with or without the backslash; the node
  // then changes its type code to 0x14000 and its kind to a local drive. A trailing backslash is
  // dropped from name and path alike. A type 100 entry keeps its text as the name and has an empty
  // path.
  const CatalogCase catalog[] = {
      {101, u"C:", 0x14000, CLocationNode::kKindLocalDrive, "C:", "C:"},
      {101, u"C:\\", 0x14000, CLocationNode::kKindLocalDrive, "C:", "C:"},
      {101, u"C:\\Windows\\", 101, CLocationNode::kKindFolder, "Windows", "C:\\Windows"},
      {100, u"notes.txt", 100, CLocationNode::kKindFile, "notes.txt", ""},
      {102, u"PC7", 102, CLocationNode::kKindComputer, "PC7", "PC7"},
  };
  for (const CatalogCase& c : catalog) {
    CatalogNodeEntry entry;
    entry.type = c.type;
    entry.path = c.path;
    // Filled in for every row, so a node that took its name or path from the second text would
    // fail here.
    entry.secondText = u"10.1.2.3";
    CCatalogNode node(entry);
    EXPECT_EQ(node.GetTypeCode(), c.code) << U8(c.path);
    EXPECT_EQ(node.GetKind(), c.kind) << U8(c.path);
    EXPECT_EQ(U8(node.GetDisplayName()), c.name) << U8(c.path);
    EXPECT_EQ(U8(node.GetPath()), c.nodePath) << U8(c.path);
    EXPECT_EQ(node.GetCheckState(), CLocationNode::kUnchecked);
  }

  CatalogNodeEntry pc;
  pc.type = 102;
  pc.path = u"PC7";
  pc.secondText = u"10.1.2.3";
  // The braces matter: with parentheses this line would declare a function taking a CCatalogNode
  // instead of an object. The entry's path becomes the host name and its second text the address.
  CHostNode fromCatalog{CCatalogNode(pc)};
  EXPECT_EQ(U8(fromCatalog.GetHostName()), "PC7");
  EXPECT_EQ(U8(fromCatalog.GetAddress()), "10.1.2.3");

  // 0xC0A8000A splits into C0 = 192, A8 = 168, 00 = 0 and 0A = 10; read in the opposite byte order
  // it would give 10.0.168.192.
  CHostNode numeric(CString(u"PC8"), static_cast<std::uint32_t>(0xC0A8000Au));
  CString text;
  numeric.GetAddressText(text);
  EXPECT_EQ(U8(text), "192.168.0.10") << "the first octet is the highest byte";
}

TEST(LocationModelTest, SizeAndDateTexts) {
  struct SizeCase {
    std::uint64_t size;
    const char* text;
  };
  // The rows sit on the edges of the units. 1047552 is 1023 * 1024 and is shown without a decimal,
  // while 1.0 and 5.0 keep one. 1073741823 is one byte short of 1 << 30 and must move up to `1.0
  // GB` rather than read as 1024 MB.
  const SizeCase sizes[] = {
      {0, "0 bytes"},         {1, "1 byte"},             {1023, "1023 bytes"},    {1024, "1.0 KB"},
      {1047552, "1023 KB"},   {1048576, "1.0 MB"},       {1073741823, "1.0 GB"},  {5ull << 30, "5.0 GB"},
      {(4ull << 30) + 1, "4.0 GB"},
  };
  for (const SizeCase& c : sizes) EXPECT_EQ(U8(FormatNodeSize(c.size)), c.text) << c.size;

  struct DateCase {
    WORD hour, minute;
    const char* text;
  };
  // The locale's clock (the C locale's 24 hours here).
  const DateCase dates[] = {
      {12, 30, "03/04/25 12:30:00"}, {0, 5, "03/04/25 00:05:00"}, {11, 59, "03/04/25 11:59:00"},
      {13, 0, "03/04/25 13:00:00"},  {23, 9, "03/04/25 23:09:00"},
  };
  for (const DateCase& c : dates) {
    CFileSystemNode node(CString(u"a.txt"), CLocationNode::kKindFile);
    // Zeroed, so the seconds are 0 and each text ends in `:00`. Month 3 and day 4 differ, which
    // pins the month-first order of `03/04/25`.
    SYSTEMTIME st{};
    st.wYear = 2025;
    st.wMonth = 3;
    st.wDay = 4;
    st.wHour = c.hour;
    st.wMinute = c.minute;
    node.SetDate(st);
    EXPECT_EQ(U8(node.GetDateText()), c.text);
  }

  // Only the part after the last dot counts, put into upper case: `x.TAR.gz` gives GZ, not TAR.GZ.
  EXPECT_EQ(U8(CFileSystemNode(CString(u"x.TAR.gz"), CLocationNode::kKindFile).GetTypeText()), "GZ File");
  EXPECT_EQ(U8(CFileSystemNode(CString(u"Docs"), CLocationNode::kKindFolder).GetTypeText()), "Folder");
  EXPECT_EQ(U8(CFileSystemNode(CString(u"c:"), CLocationNode::kKindLocalDrive).GetTypeText()), "");
}

// The items' file types come from the desktop's databases once joined:
// asked once per extension (any letter case), folders alike, and the
// built-in texts again once the provider is taken away.
TEST(LocationFileTypesTest, TypesAndIconsAreAskedOncePerExtensionAndReachTheItems) {
  struct Describer : vaultdesk::ITypeDescriber {
    // Points at a map owned by the test, since the describer itself is moved into the file types
    // and can no longer be reached afterwards.
    std::map<std::string, int>* asked;
    CString Describe(const CString& name, bool directory) override {
      // All folders are counted under `/`, a key that no file name can equal.
      ++(*asked)[directory ? "/" : U8(name)];
      return directory ? CString(u"Folder") : CString(u"Type of ") + name;
    }
  };
  struct Types : vaultdesk::IShellTypes {
    int* asked;
    std::string TypeOfName(const std::string& name) override {
      ++*asked;
      // The length is checked first because `size() - 4` wraps round for a shorter name and
      // `substr` would then throw. The comparison is case-sensitive on purpose for the checks
      // below: asked directly about `Y.Txt`, this would answer with no type.
      return name.size() > 4 && name.substr(name.size() - 4) == ".txt" ? "text/plain" : "";
    }
    std::vector<std::string> IconNames(const std::string& type) override {
      return type == "text/plain" ? std::vector<std::string>{"text-plain", "text-x-generic"}
                                  : std::vector<std::string>{"folder"};
    }
  };
  // The counters are declared before the objects that point at them, so they are destroyed after
  // `fileTypes`.
  std::map<std::string, int> described;
  int typed = 0;
  auto describer = std::make_unique<Describer>();
  describer->asked = &described;
  auto types = std::make_unique<Types>();
  types->asked = &typed;
  auto fileTypes = std::make_shared<CLocationFileTypes>(std::move(describer), std::move(types));
  // The provider is state shared by the whole process: nodes take no provider of their own, yet
  // their type texts change from here on. It has to be taken away again at the end of the test, or
  // later tests would not see the built-in texts.
  InstallLocationFileTypes(fileTypes);
  struct Case {
    const char16_t* name;
    DWORD kind;
    const char* text;
  };
  // `B.TXT` answers `Type of a.txt` because the text fetched for the first name with that
  // extension is reused. `Makefile` has no extension and is described by its whole name. Both
  // folders share one answer, and the drive has no type text.
  for (const Case& c : {Case{u"a.txt", CLocationNode::kKindFile, "Type of a.txt"},
                        Case{u"B.TXT", CLocationNode::kKindFile, "Type of a.txt"},
                        Case{u"Makefile", CLocationNode::kKindFile, "Type of Makefile"},
                        Case{u"Docs", CLocationNode::kKindFolder, "Folder"},
                        Case{u"Other", CLocationNode::kKindFolder, "Folder"},
                        Case{u"c:", CLocationNode::kKindLocalDrive, ""}})
    EXPECT_EQ(U8(CFileSystemNode(CString(c.name), c.kind).GetTypeText()), c.text) << U8(CString(c.name));
  // Comparing the whole map also proves what was not asked: there is no entry for `B.TXT` or for
  // the drive `c:`.
  EXPECT_EQ(described, (std::map<std::string, int>{{"/", 1}, {"Makefile", 1}, {"a.txt", 1}}));
  EXPECT_EQ(fileTypes->IconNames(u"x.txt", false), (std::vector<std::string>{"text-plain", "text-x-generic"}));
  EXPECT_EQ(fileTypes->IconNames(u"Y.Txt", false), (std::vector<std::string>{"text-plain", "text-x-generic"}));
  // The provider knows no type for this name, and the result must be the generic file icon, not
  // the `folder` that the provider's IconNames would give for an empty type.
  EXPECT_EQ(fileTypes->IconNames(u"z.unknown-kind", false), std::vector<std::string>{vaultdesk::kGenericFileIcon});
  // `x.txt` is the first question and `z.unknown-kind` the second. `Y.Txt` is answered from what
  // was kept for `x.txt`.
  EXPECT_EQ(typed, 2) << "once per extension";

  // The desktop's own database answers with real texts.
  std::shared_ptr<CLocationFileTypes> desktop = UseDesktopFileTypes();
  const CString text = CFileSystemNode(CString(u"notes.txt"), CLocationNode::kKindFile).GetTypeText();
  EXPECT_FALSE(text.IsEmpty());
  // `TXT File` is the built-in text, so any other non-empty answer shows that the desktop's
  // provider was used.
  EXPECT_NE(U8(text), "TXT File");
  EXPECT_FALSE(desktop->IconNames(u"notes.txt", false).empty());

  // With no provider the built-in text returns at once, so the nodes do not hold on to an earlier
  // provider's answers.
  InstallLocationFileTypes(nullptr);
  EXPECT_EQ(U8(CFileSystemNode(CString(u"notes.txt"), CLocationNode::kKindFile).GetTypeText()), "TXT File");
}

// FILETIME counts steps of 100 ns, so one second is 10000000. CompareTime answers 0 below that
// distance and -1 or 1 from exactly that distance on.
TEST(LocationModelTest, CatalogueTimesLessThanASecondApartAreEqualAcrossAHighWordBoundary) {
  struct Case {
    std::uint64_t a, b;
    int expected;
  };
  const std::uint64_t boundary = 0x01DC000000000000ull;  // the low word wraps here
  // In the first row the times have the high words 0x01DBFFFF and 0x01DC0000, so comparing high
  // words first would answer -1 for times only 9000000 steps apart. The last row guards the
  // subtraction: 0 minus the largest value wraps round to 1 in 64 bits, which would look like
  // equal times.
  const Case cases[] = {
      {boundary - 4000000, boundary + 5000000, 0},   // 0.9 s apart, low words far apart
      {boundary + 5000000, boundary - 4000000, 0},
      {boundary - 5000000, boundary + 5000000, -1},  // exactly 1.0 s
      {boundary + 5000000, boundary - 5000000, 1},
      {boundary, boundary, 0},
      {boundary, boundary + 9999999, 0},
      {0, ~0ull, -1},
  };
  for (const Case& c : cases) {
    auto make = [](std::uint64_t ticks) {
      CatalogNodeEntry e;
      e.type = 100;
      e.path = u"f";
      // The cast keeps the low 32 bits; the shift below supplies the high ones.
      e.fileTime.dwLowDateTime = static_cast<DWORD>(ticks);
      e.fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
      return CCatalogNode(e);
    };
    EXPECT_EQ(make(c.a).CompareTime(make(c.b)), c.expected) << std::hex << c.a << " " << c.b;
  }
}

TEST(LocationModelTest, ChildListsAreBoundsCheckedAndComputersAnswerNull) {
  CFileSystemNode folder{CString(u"D:\\Data\\")};
  // The folder takes ownership, and the returned pointer stays usable while the folder keeps the
  // child.
  CLocationNode* child = folder.AddChild(std::make_unique<CFileSystemNode>(CString(u"a"), CLocationNode::kKindFile));
  folder.AddChild(std::make_unique<CFileSystemNode>(CString(u"b"), CLocationNode::kKindFile));
  EXPECT_EQ(folder.GetChild(0), child);
  EXPECT_THROW(folder.GetChild(2), std::out_of_range);
  EXPECT_THROW(folder.GetChild(-1), std::out_of_range);
  EXPECT_EQ(folder.Children()[1]->GetIndexInParent(), 1);
  EXPECT_EQ(folder.GetIndexInParent(), -1);
  // The folder's path already ends in a backslash and the join adds its own, hence the two before
  // `a`.
  child->UpdatePath();
  EXPECT_EQ(U8(child->GetPath()), "D:\\Data\\\\a") << "the parent's path is joined as it is";

  CHostNode host(CString(u"PC1"), CString());
  // Unlike the folder above, a computer answers an index it does not have with null instead of
  // throwing, so callers have to check the pointer.
  EXPECT_EQ(host.GetChild(0), nullptr);
  EXPECT_FALSE(host.HasCheckBox());
  EXPECT_EQ(host.AddSelectedRef(nullptr), -1);
  host.AddSelectedRef(child);
  host.AddSelectedRef(&folder);
  host.AddSelectedRef(child);
  // The references added were child, folder and child again. One removal must leave no entry for
  // the child, so only the folder remains.
  host.RemoveSelected(child);
  ASSERT_EQ(host.GetSelected().size(), 1u);
  EXPECT_EQ(host.GetSelected()[0], &folder);

  CFtpSiteNode site;
  site.SetConnection(u"127.0.0.1", 2121, u"anna", u"pw");
  auto ftpFolder = CFileSystemNode::FromFtpFolder(u"daily");
  // The raw pointer is taken before the move, which leaves the unique_ptr null.
  CFileSystemNode* f = ftpFolder.get();
  site.AddChild(std::move(ftpFolder));
  // Called only after the node is added, because the path is built from the parent's: `/` and
  // `daily` give `/daily`, and one level deeper the space in `x y` is kept as it is.
  f->UpdateFtpPath();
  EXPECT_EQ(U8(f->GetPath()), "/daily");
  auto deeper = CFileSystemNode::FromFtpFolder(u"x y");
  CFileSystemNode* d = deeper.get();
  f->AddChild(std::move(deeper));
  d->UpdateFtpPath();
  EXPECT_EQ(U8(d->GetPath()), "/daily/x y");
  // The site owned `f`, and `f` owned `d`; neither pointer may be used after this.
  site.ClearChildList();
  EXPECT_EQ(site.GetChildCount(), 0);

  struct NetCase {
    const char16_t* path;
    const char* name;
  };
  // The name is what follows the last backslash, or the whole text where there is none.
  const NetCase nets[] = {{u"\\\\SERVER\\SHARE", "SHARE"}, {u"\\\\SERVER", "SERVER"}, {u"WORKGROUP", "WORKGROUP"}};
  for (const NetCase& c : nets)
    EXPECT_EQ(U8(CFileSystemNode::FromNetworkPath(c.path, CLocationNode::kKindShare)->Name()), c.name);
}

// Folders first, then by the key; equal keys keep their order, and the
// descending order is the exact reverse.
TEST(LocationModelTest, FourStableOrdersOverEqualKeys) {
  // Owns the nodes for the whole test; the lists that are sorted hold plain pointers into it.
  std::vector<std::unique_ptr<CFileSystemNode>> owned;
  auto add = [&](const char16_t* name, DWORD kind, std::uint64_t size, WORD day) {
    auto node = std::make_unique<CFileSystemNode>(CString(name), kind);
    node->SetSize(size);
    SYSTEMTIME st{};
    st.wYear = 2024;
    st.wMonth = 1;
    st.wDay = day;
    node->SetDate(st);
    owned.push_back(std::move(node));
  };
  // The order of adding is part of the test. `b.txt`, `A.TXT` and `d.txt` tie on size, day and
  // extension and are not in alphabetical order, so breaking ties by name would show.
  add(u"b.txt", CLocationNode::kKindFile, 10, 2);
  add(u"Zeta", CLocationNode::kKindFolder, 0, 3);
  add(u"A.TXT", CLocationNode::kKindFile, 10, 2);
  add(u"c.doc", CLocationNode::kKindFile, 5, 1);
  add(u"alpha", CLocationNode::kKindFolder, 0, 9);
  add(u"d.txt", CLocationNode::kKindFile, 10, 2);
  std::vector<CLocationNode*> input;
  for (auto& n : owned) input.push_back(n.get());

  struct Case {
    NodeSortKey key;
    std::vector<const char*> order;
  };
  // Names compare without regard to case: by character code `Zeta` would come before `alpha`. For
  // the other keys `c.doc` leads the files with size 5, day 1 and DOC before TXT, and the tied
  // files follow in the order they were added.
  const Case cases[] = {
      {NodeSortKey::kName, {"alpha", "Zeta", "A.TXT", "b.txt", "c.doc", "d.txt"}},
      {NodeSortKey::kSize, {"Zeta", "alpha", "c.doc", "b.txt", "A.TXT", "d.txt"}},
      {NodeSortKey::kDate, {"Zeta", "alpha", "c.doc", "b.txt", "A.TXT", "d.txt"}},
      {NodeSortKey::kType, {"Zeta", "alpha", "c.doc", "b.txt", "A.TXT", "d.txt"}},
  };
  for (const Case& c : cases) {
    for (bool descending : {false, true}) {
      // A fresh copy for each run, as SortNodes reorders the list it is given and ties depend on
      // the starting order.
      std::vector<CLocationNode*> nodes = input;
      SortNodes(nodes, c.key, descending);
      std::vector<std::string> got;
      for (CLocationNode* n : nodes) got.push_back(U8(n->Name()));
      std::vector<std::string> want(c.order.begin(), c.order.end());
      // The reversal covers ties and folders too: by size, descending gives d.txt, A.TXT, b.txt,
      // c.doc, alpha, Zeta. A stable sort with its comparison turned round would leave the tied
      // files in their added order and fail.
      if (descending) std::reverse(want.begin(), want.end());
      EXPECT_EQ(got, want) << static_cast<int>(c.key) << (descending ? " descending" : " ascending");
    }
  }

  // Many equal keys: nothing lost, nothing doubled.
  std::vector<std::unique_ptr<CFileSystemNode>> same;
  std::vector<CLocationNode*> many;
  // Large on purpose: common implementations of std::sort handle short ranges by insertion, which
  // can hide an unstable sort.
  for (int i = 0; i < 2000; ++i) {
    same.push_back(std::make_unique<CFileSystemNode>(CString(u"same"), CLocationNode::kKindFile));
    many.push_back(same.back().get());
  }
  for (NodeSortKey key : {NodeSortKey::kName, NodeSortKey::kSize, NodeSortKey::kDate, NodeSortKey::kType}) {
    std::vector<CLocationNode*> nodes = many;
    SortNodes(nodes, key, false);
    // Compares pointers, not names, so two nodes that changed places are noticed although they
    // look the same.
    EXPECT_EQ(nodes, many) << "equal keys keep their order";
  }
}

}  // namespace
