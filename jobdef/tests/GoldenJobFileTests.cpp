// One job file per job kind, written through the access layer in the
// writers' order, compared byte for byte with the stored golden file, checked
// by xmllint, then loaded and read back field by field. Set
// KEEPLINE_UPDATE_GOLDEN=1 to rewrite the golden files after a deliberate
// change of the format.
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobPassword.h"
#include "jobdef/tests/JobDefTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <variant>

using jobdef_test::ReadWholeFile;
using jobdef_test::TempMachineRoot;

namespace {

// A number together with the word table it is stored through: the file holds the word, and reading
// has to give the number back.
struct Enum {
  const JobEnumEntry* table;
  LONG number;
};
// Clear text of a password. WriteAttrs stores it encoded and CheckAttrs decodes it again, both
// with the key the machine setting gives, so the expected bytes hold just for the key the golden
// files were written with.
struct Password {
  const char16_t* clear;
};
// Selects SetAttributeByte when writing. It is read back through GetAttributeInt, because the file
// holds a plain decimal number either way.
struct Byte {
  BYTE value;
};
using Value = std::variant<LONG, ULONGLONG, Byte, const char16_t*, Enum, Password>;

// One attribute to write and to expect back. The type of the initialiser picks the variant
// alternative, and with it the setter and getter, so LONG{1} and ULONGLONG{1} test different
// functions. Strings are held by pointer and must outlive the tables; here they are literals and
// constants.
struct Attr {
  const char16_t* name;
  Value value;
};

// An element of the job file: root children are asked for on demand, `host`,
// `node` and `path` are appended to their parent's list, `filesystem` is the
// host's child.
struct Element {
  const char16_t* tag;
  // Set in this order. The saved file is compared byte for byte, so keep the order of the writers
  // when adding an attribute.
  std::vector<Attr> attrs;
  std::vector<Element> children;
};

// One row of the test. `file` names the saved file, the golden file and, up to its dot, the test
// instance.
struct JobKind {
  const char* file;
  std::vector<Attr> rootAttrs;
  std::vector<Element> children;
};

// Finds or makes the element that a shape describes below `parent`. `index` counts among siblings
// of the same tag and matters just for reading from a list; when writing, list items are appended
// and the index is ignored.
CJobXmlElement ChildFor(CJobXmlElement& parent, const Element& shape, bool reading, size_t index) {
  // Copied into a string so that the comparisons below look at the text and not at the address of
  // the literal.
  const std::u16string tag = shape.tag;
  if (tag == kTagHost || tag == kTagNode || tag == kTagPath) {
    CJobXmlNodeList list;
    // The list must be bound to its parent before it can hand out or append an item.
    if (tag == kTagHost) list.InitHosts(parent);
    else if (tag == kTagNode) list.InitNodes(parent);
    else list.InitPaths(parent);
    if (reading) return list.GetItem(static_cast<LONG>(index));
    // Appending makes a new item on each call, which is how the two hosts of the file backup
    // become two elements. A get-or-create call would return the first one twice.
    if (tag == kTagHost) return list.AppendHost();
    if (tag == kTagNode) return list.AppendNode();
    return list.AppendPath();
  }
  if (tag == kTagFilesystem) return parent.GetFilesystem();
  CJobXmlElement child;
  // The result code is not looked at here; the callers assert on the returned wrapper instead.
  GetOrCreateChildElement(parent, shape.tag, child);
  return child;
}

// Writes the attributes through the typed setter that belongs to each alternative, in the order
// given.
void WriteAttrs(const CJobXmlElement& element, const std::vector<Attr>& attrs) {
  for (const Attr& attr : attrs) {
    // Stays E_FAIL when no branch matches, so an alternative added to Value without a setter here
    // fails the expectation below.
    HRESULT hr = E_FAIL;
    if (auto* v = std::get_if<LONG>(&attr.value)) hr = SetAttributeInt(element, attr.name, *v);
    else if (auto* v = std::get_if<ULONGLONG>(&attr.value)) hr = SetAttributeUInt64(element, attr.name, *v);
    else if (auto* v = std::get_if<Byte>(&attr.value)) hr = SetAttributeByte(element, attr.name, v->value);
    else if (auto* v = std::get_if<const char16_t*>(&attr.value)) hr = SetAttributeString(element, attr.name, *v);
    else if (auto* v = std::get_if<Enum>(&attr.value)) hr = SetAttributeEnum(v->table, element, attr.name, v->number);
    else if (auto* v = std::get_if<Password>(&attr.value)) hr = SetAttributeString(element, attr.name, EncodePassword(v->clear));
    // An expectation and not an assertion, so the remaining attributes are still written and one
    // run reports each failure. The name is UTF-16 and is converted to narrow text for the
    // message.
    EXPECT_EQ(hr, S_OK) << CStringA(CString(attr.name)).GetString();
  }
}

// Reads the attributes back with the getter that fits each alternative. The variables start with a
// value that differs from the expected one, so a getter that reports S_OK without storing anything
// is noticed.
void CheckAttrs(const CJobXmlElement& element, const std::vector<Attr>& attrs) {
  for (const Attr& attr : attrs) {
    SCOPED_TRACE(CStringA(CString(attr.name)).GetString());
    if (auto* v = std::get_if<LONG>(&attr.value)) {
      // For a stored 256 the variable starts at 257, so the second expectation can pass only if
      // the getter wrote to it.
      LONG read = *v + 1;
      EXPECT_EQ(GetAttributeInt(element, attr.name, read), S_OK);
      EXPECT_EQ(read, *v);
    } else if (auto* v = std::get_if<ULONGLONG>(&attr.value)) {
      // The span size 4700000000 does not fit in 32 bits. A read cut to 32 bits would give
      // 405032704 and fail here.
      ULONGLONG read = *v + 1;
      EXPECT_EQ(GetAttributeUInt64(element, attr.name, read), S_OK);
      EXPECT_EQ(read, *v);
    } else if (auto* v = std::get_if<Byte>(&attr.value)) {
      // Starts at -1, which no BYTE can equal; 0 would not do, since a weekday mask of 0 is one of
      // the expected values.
      LONG read = -1;
      EXPECT_EQ(GetAttributeInt(element, attr.name, read), S_OK);
      EXPECT_EQ(read, v->value);
    } else if (auto* v = std::get_if<const char16_t*>(&attr.value)) {
      CString read;
      EXPECT_EQ(GetAttributeString(element, attr.name, read), S_OK);
      EXPECT_EQ(read, CString(*v));
    } else if (auto* v = std::get_if<Enum>(&attr.value)) {
      // No table entry used here has the number -1, so an untouched variable cannot pass for a
      // word that was read.
      LONG read = -1;
      EXPECT_EQ(GetAttributeEnum(v->table, element, attr.name, read), S_OK);
      EXPECT_EQ(read, v->number);
    } else if (auto* v = std::get_if<Password>(&attr.value)) {
      CString read;
      EXPECT_EQ(GetAttributeString(element, attr.name, read), S_OK);
      // The length is fixed whatever the password, so the three-character one of the image backup
      // fills as much of the file as the 33-character one of the file backup.
      EXPECT_EQ(read.GetLength(), kStoredPasswordChars);
      EXPECT_EQ(DecodePassword(read), CString(v->clear));
    }
  }
}

// Writes a subtree depth first: an element gets its attributes, then its children. Children of one
// parent are made in the order of the vector, which fixes their order in the file.
void WriteTree(CJobXmlElement& parent, const std::vector<Element>& children) {
  for (const Element& shape : children) {
    CJobXmlElement child = ChildFor(parent, shape, false, 0);
    // A failed assertion leaves just this call. The levels above carry on with their next sibling,
    // so look at the first failure reported.
    ASSERT_TRUE(child) << CStringA(CString(shape.tag)).GetString();
    WriteAttrs(child, shape.attrs);
    WriteTree(child, shape.children);
  }
}

// Walks the loaded tree along the same shapes that WriteTree used, checking tag, attributes and
// children, and then the length of the lists.
void CheckTree(CJobXmlElement& parent, const std::vector<Element>& children) {
  // Number of items seen so far for each tag. The first use of a tag creates its counter at 0, so
  // the three paths of the image restore's destination are asked for as items 0, 1 and 2.
  std::map<std::u16string, size_t> listIndex;
  for (const Element& shape : children) {
    SCOPED_TRACE(CStringA(CString(shape.tag)).GetString());
    // The counter is raised after its value is taken, so once the loop ends it holds how many
    // items of that tag were expected.
    CJobXmlElement child = ChildFor(parent, shape, true, listIndex[shape.tag]++);
    ASSERT_TRUE(child);
    EXPECT_EQ(child.GetTagName(), CString(shape.tag));
    CheckAttrs(child, shape.attrs);
    CheckTree(child, shape.children);
  }
  // Lists hold no more items than were written.
  for (const auto& [tag, count] : listIndex) {
    // Compares the final counters with the real list lengths, as the loop above would not notice
    // an extra item at the end. Tags that are not kept in lists are skipped.
    CJobXmlNodeList list;
    if (tag == kTagHost) list.InitHosts(parent);
    else if (tag == kTagNode) list.InitNodes(parent);
    else if (tag == kTagPath) list.InitPaths(parent);
    else continue;
    EXPECT_EQ(static_cast<size_t>(list.GetCount()), count) << CStringA(CString(tag)).GetString();
  }
}

// Host name and address that most of the job kinds share.
const char16_t kMachine[] = u"WORKSTATION7";
const char16_t kAddress[] = u"192.168.10.21";
// The image restore stores this text where the other kinds have a machine: as name and ip of the
// source host and as ip of the destination.
const char16_t kText488[] = u"Image File";

// Builds the table anew on each call. The position of a kind is its test parameter, so the number
// of entries must agree with the range in the instantiation below.
std::vector<JobKind> JobKinds() {
  std::vector<JobKind> kinds;
  // The widest kind: two hosts, a filter, an FTP target and two passwords. Name and description
  // hold <, >, & and quotes, which have to be escaped in the file and come back unchanged. Weekday
  // 65 is 1 + 64, the bits for days 0 and 6.
  kinds.push_back(JobKind{
      "file_backup.bjf",
      {{kAttrState, LONG{1}},
       {kAttrMajorType, Enum{JobMajorType, kMajorTypeStandard}},
       {kAttrMinorType, Enum{JobMinorType, kMinorTypeIncrementalBackup}},
       {kAttrAvScan, Enum{AvScanAction, kAvScanRepair}},
       {kAttrOpenFile, LONG{1}},
       {kAttrCoverForge, LONG{0}},
       {kAttrPreJobScript, u"C:\\Scripts\\before.cmd \"quoted arg\""},
       {kAttrPostJobScript, u"C:\\Scripts\\after.cmd"},
       {kAttrSpanSize, ULONGLONG{4700000000ull}},
       {kAttrTone, LONG{1}},
       {kAttrCompare, LONG{1}},
       {kAttrCompression, LONG{1}},
       {kAttrOutlook, LONG{1}},
       {kAttrPassword, Password{u"Correct horse battery staple 1234"}},
       {kAttrKeySize, LONG{256}},
       {kAttrName, u"Daily <Docs> & Mail"},
       {kAttrDescription, u"Documents and mail, \"every day\""},
       {kAttrId, LONG{12}}},
      {{kTagSource,
        {},
        {{kTagHost,
          {{kAttrName, kMachine}, {kAttrIp, kAddress}},
          {{kTagFilesystem,
            {},
            {{kTagNode, {{kAttrPath, u"C:\\Users\\Ann\\Documents\\"}}, {}},
             {kTagNode, {{kAttrPath, u"D:\\Projects\\plan.xlsx"}}, {}}}}}},
         {kTagHost,
          {{kAttrName, u"FILESERVER"}, {kAttrIp, u"192.168.10.2"}},
          {{kTagFilesystem, {}, {{kTagNode, {{kAttrPath, u"\\\\FILESERVER\\Shared\\Team\\"}}, {}}}}}}}},
       {kTagNotification, {{kAttrEmail, u"ann@example.com;ops@example.com"}, {kAttrFrom, u"backup@example.com"}}, {}},
       {kTagSnapshotGroup, {}, {{kTagPath, {{kAttrValue, u"C:\\"}}, {}}, {kTagPath, {{kAttrValue, u"D:\\"}}, {}}}},
       {kTagSchedule,
        {{kAttrCategory, Enum{JobCategory, kCategoryWeekly}},
         {kAttrYear, LONG{2024}},
         {kAttrMonth, LONG{3}},
         {kAttrDay, LONG{15}},
         {kAttrHour, LONG{21}},
         {kAttrMinute, LONG{30}},
         {kAttrSecond, LONG{0}},
         {kAttrEveryHour, LONG{12}},
         {kAttrEveryMinute, LONG{0}},
         {kAttrWeekday, Byte{65}}},
        {}},
       {kTagDestination,
        {{kAttrHost, kMachine}, {kAttrIp, kAddress}},
        {{kTagPath, {{kAttrValue, u"/backups/ann\\Daily <Docs> & Mail.QBS"}}, {}}}},
       {kTagFilter, {{kAttrTypes, u"*.tmp;*.bak;"}, {kAttrAction, LONG{1}}}, {}},
       {kTagFtp,
        {{kAttrHost, u"ftp.example.com"},
         {kAttrUser, u"ann"},
         {kAttrPassword, Password{u"ftp-pass"}},
         {kAttrPort, LONG{21}}},
        {}}}});
  // Covers empty and zero values: an empty description is still written and read as present, a
  // span size and a weekday mask of 0 are stored, and the snapshot group has no paths. Disk number
  // 0 is stored explicitly too, since a node without the attribute reads as -1.
  kinds.push_back(JobKind{
      "image_backup.bjf",
      {{kAttrMajorType, Enum{JobMajorType, kMajorTypeImage}},
       {kAttrMinorType, Enum{JobMinorType, kMinorTypeCompletedBackup}},
       {kAttrState, LONG{1}},
       {kAttrSpanSize, ULONGLONG{0}},
       {kAttrVerification, LONG{1}},
       {kAttrCompression, LONG{1}},
       {kAttrTone, LONG{0}},
       {kAttrDeviceInterface, kDeviceInterfaceScsi},
       {kAttrImageType, kImageTypeDrive},
       {kAttrPassword, Password{u"img"}},
       {kAttrKeySize, LONG{128}},
       {kAttrPreJobScript, u"C:\\Scripts\\stop-db.cmd"},
       {kAttrPostJobScript, u"C:\\Scripts\\start-db.cmd"},
       {kAttrOpenFile, LONG{1}},
       {kAttrCoverForge, LONG{1}},
       {kAttrName, u"System disk"},
       {kAttrDescription, u""},
       {kAttrId, LONG{3}}},
      {{kTagSource,
        {},
        {{kTagHost,
          {{kAttrName, kMachine}, {kAttrIp, kAddress}},
          {{kTagFilesystem,
            {},
            {{kTagNode, {{kAttrPath, u"C:\\"}, {kAttrHdNumber, LONG{0}}}, {}},
             {kTagNode, {{kAttrPath, u"\\Device\\Harddisk1\\Partition2"}, {kAttrHdNumber, LONG{1}}}, {}}}}}}}},
       {kTagSchedule,
        {{kAttrCategory, Enum{JobCategory, kCategoryMonthly}},
         {kAttrYear, LONG{2025}},
         {kAttrMonth, LONG{1}},
         {kAttrDay, LONG{31}},
         {kAttrHour, LONG{2}},
         {kAttrMinute, LONG{0}},
         {kAttrSecond, LONG{0}},
         {kAttrEveryHour, LONG{12}},
         {kAttrEveryMinute, LONG{0}},
         {kAttrWeekday, Byte{0}}},
        {}},
       {kTagDestination,
        {{kAttrIp, kLocalHostIp},
         {kAttrMedia, kMediaDvdrw},
         {kAttrCdMapFile, u"C:\\var\\lib\\Morvane Holdwerks\\Qvr Keepline 5\\Reports\\Backup\\Image\\System disk_map.QPF"}},
        {{kTagPath, {{kAttrValue, u"E:\\System disk.QPF"}}, {}}}},
       {kTagOpticalDisk,
        {{kAttrEject, LONG{1}},
         {kAttrContainData, kContainDataWordPrompt},
         {kAttrMethod, kMethodPacketWriting},
         {kAttrName, u"SYSTEM_2025"}},
        {}},
       {kTagSnapshotGroup, {}, {}}}});
  // Has neither password nor key_size, and its host has no filesystem; the rules test at the end
  // depends on both gaps. Weekday 127 sets the seven bits 0 to 6. The host's ip is written as an
  // empty string.
  kinds.push_back(JobKind{
      "boot_disc.bjf",
      {{kAttrMajorType, Enum{JobMajorType, kMajorTypeImage}},
       {kAttrMinorType, Enum{JobMinorType, kMinorTypeCompletedBackup}},
       {kAttrState, LONG{1}},
       {kAttrSpanSize, ULONGLONG{700000000ull}},
       {kAttrVerification, LONG{0}},
       {kAttrCompression, LONG{1}},
       {kAttrTone, LONG{1}},
       {kAttrDeviceInterface, kDeviceInterfaceIde},
       {kAttrImageType, kImageTypeEmergency},
       {kAttrAvScan, Enum{AvScanAction, kAvScanSkip}},
       {kAttrOpenFile, LONG{0}},
       {kAttrCoverForge, LONG{0}},
       {kAttrName, u"Rescue disc"},
       {kAttrDescription, u"Boot disc of the workstation"},
       {kAttrId, LONG{7}}},
      {{kTagSource, {}, {{kTagHost, {{kAttrName, kMachine}, {kAttrIp, u""}}, {}}}},
       {kTagSchedule,
        {{kAttrCategory, Enum{JobCategory, kCategoryNow}},
         {kAttrYear, LONG{2024}},
         {kAttrMonth, LONG{12}},
         {kAttrDay, LONG{1}},
         {kAttrHour, LONG{10}},
         {kAttrMinute, LONG{5}},
         {kAttrSecond, LONG{59}},
         {kAttrEveryHour, LONG{12}},
         {kAttrEveryMinute, LONG{0}},
         {kAttrWeekday, Byte{127}}},
        {}},
       {kTagDestination,
        {{kAttrIp, kLocalHostIp}, {kAttrMedia, kMediaCdrw}},
        {{kTagPath, {{kAttrValue, u"F:\\"}}, {}}}},
       {kTagOpticalDisk,
        {{kAttrEject, LONG{1}},
         {kAttrContainData, kContainDataWordOverwrite},
         {kAttrMethod, kMethodTrackAtOnce},
         {kAttrName, u"RESCUE"},
         {kAttrSpeed, u"16x"}},
        {}}}});
  // The schedule stops at the seconds: a restore stores no interval and no weekday mask, as the
  // schedule parts test in JobDefFormatTests.cpp also expects. The destination comes before the
  // schedule here, unlike in the backups.
  kinds.push_back(JobKind{
      "file_restore.bjf",
      {{kAttrMajorType, Enum{JobMajorType, kMajorTypeStandard}},
       {kAttrMinorType, Enum{JobMinorType, kMinorTypeRestore}},
       {kAttrState, LONG{1}},
       {kAttrAccumulativeRestore, LONG{1}},
       {kAttrReplace, LONG{2}},
       {kAttrName, u"Restore Documents"},
       {kAttrId, LONG{13}}},
      {{kTagSource,
        {},
        {{kTagHost,
          {{kAttrName, kMachine}, {kAttrIp, kAddress}},
          {{kTagFilesystem, {}, {{kTagNode, {{kAttrPath, u"C:\\Users\\Ann\\Documents\\Letters\\"}}, {}}}}}}}},
       {kTagDestination,
        {{kAttrHost, u"LAPTOP2"}, {kAttrIp, u"192.168.10.40"}},
        {{kTagPath, {{kAttrValue, u"D:\\Restored"}}, {}}}},
       {kTagSchedule,
        {{kAttrCategory, Enum{JobCategory, kCategoryOnce}},
         {kAttrYear, LONG{2024}},
         {kAttrMonth, LONG{6}},
         {kAttrDay, LONG{30}},
         {kAttrHour, LONG{8}},
         {kAttrMinute, LONG{15}},
         {kAttrSecond, LONG{0}}},
        {}},
       {kTagBackupFile,
        {{kAttrPath, u"E:\\Backups\\Daily.QBS"}, {kAttrHost, kMachine}, {kAttrIp, kAddress}},
        {}}}});
  // The first destination path carries only a disk number and the other two only a value. The
  // rules test picks them by position, so keep this order.
  kinds.push_back(JobKind{
      "image_restore.bjf",
      {{kAttrMajorType, Enum{JobMajorType, kMajorTypeImage}},
       {kAttrMinorType, Enum{JobMinorType, kMinorTypeRestore}},
       {kAttrState, LONG{1}},
       {kAttrId, LONG{14}},
       {kAttrName, u"Restore whole disk"}},
      {{kTagSource,
        {},
        {{kTagHost,
          {{kAttrName, kText488}, {kAttrIp, kText488}},
          {{kTagFilesystem, {}, {{kTagNode, {{kAttrPath, u"E:\\Images\\Disk0.QPS"}}, {}}}}}}}},
       {kTagSchedule,
        {{kAttrCategory, Enum{JobCategory, kCategoryNow}},
         {kAttrYear, LONG{2024}},
         {kAttrMonth, LONG{7}},
         {kAttrDay, LONG{4}},
         {kAttrHour, LONG{12}},
         {kAttrMinute, LONG{0}},
         {kAttrSecond, LONG{0}},
         {kAttrEveryHour, LONG{0}},
         {kAttrEveryMinute, LONG{30}},
         {kAttrWeekday, Byte{0}}},
        {}},
       {kTagDestination,
        {{kAttrIp, kText488}},
        {{kTagPath, {{kAttrHdNumber, LONG{2}}}, {}},
         {kTagPath, {{kAttrValue, u"\\Device\\Harddisk0\\Partition1"}}, {}},
         {kTagPath, {{kAttrValue, u"\\Device\\Harddisk0\\Partition2"}}, {}}}}}});
  // No minor_type is written, which the rules test relies on. Weekday 62 is 2 + 4 + 8 + 16 + 32,
  // so bits 1 to 5 are set and days 0 and 6 are off.
  kinds.push_back(JobKind{
      "migration.bjf",
      {{kAttrMajorType, Enum{JobMajorType, kMajorTypeMigrate}},
       {kAttrState, LONG{1}},
       {kAttrTone, LONG{0}},
       {kAttrCompare, LONG{1}},
       {kAttrName, u"Move old sets"},
       {kAttrId, LONG{21}}},
      {{kTagSource,
        {},
        {{kTagHost,
          {{kAttrName, kMachine}, {kAttrIp, kLocalHostIp}},
          {{kTagFilesystem, {}, {{kTagNode, {{kAttrPath, u"E:\\Backups\\Daily.QBS"}}, {}}}}}}}},
       {kTagSchedule,
        {{kAttrCategory, Enum{JobCategory, kCategoryDaily}},
         {kAttrYear, LONG{2024}},
         {kAttrMonth, LONG{1}},
         {kAttrDay, LONG{2}},
         {kAttrHour, LONG{3}},
         {kAttrMinute, LONG{4}},
         {kAttrSecond, LONG{5}},
         {kAttrEveryHour, LONG{1}},
         {kAttrEveryMinute, LONG{15}},
         {kAttrWeekday, Byte{62}}},
        {}},
       {kTagDestination, {{kAttrIp, kLocalHostIp}}, {{kTagPath, {{kAttrValue, u"G:\\"}}, {}}}},
       {kTagMigration,
        {{kAttrAction, Enum{MigrationAction, kMigrationActionMove}},
         {kAttrMode, Enum{MigrationMode, kMigrationModeLow}},
         {kAttrIdleTime, LONG{10}},
         {kAttrRetryTime, LONG{30}},
         {kAttrPriority, LONG{2}}},
        {}},
       {kTagOpticalDisk,
        {{kAttrEject, LONG{0}}, {kAttrContainData, kContainDataWordAppend}, {kAttrName, u"ARCHIVE"}},
        {}}}});
  return kinds;
}

// The parameter is an index into JobKinds().
class GoldenJobFile : public ::testing::TestWithParam<size_t> {};

// Writes one kind into the temporary root, compares the file with the golden one, then reads the
// golden file back against the same shapes. Byte differences do not stop the test, so the reading
// side is still checked.
TEST_P(GoldenJobFile, WrittenMatchesGoldenAndReadsBack) {
  TempMachineRoot root;  // no key setting: the default key
  // Taken by value: the vector is a temporary, and a reference to its element would dangle after
  // this statement.
  const JobKind kind = JobKinds()[GetParam()];
  SCOPED_TRACE(kind.file);

  CJobDefXml writer;
  CJobXmlElement writeRoot = writer.GetRoot();
  // Name, description and id are set after the children, the other root attributes before them.
  // Both halves keep the order they have in the table.
  std::vector<Attr> beforeSave, atSave;
  for (const Attr& attr : kind.rootAttrs) {
    const std::u16string name = attr.name;
    (name == kAttrName || name == kAttrDescription || name == kAttrId ? atSave : beforeSave).push_back(attr);
  }
  WriteAttrs(writeRoot, beforeSave);
  WriteTree(writeRoot, kind.children);
  // By now the children exist, yet these attributes still belong to the root's start tag, behind
  // those set earlier.
  WriteAttrs(writeRoot, atSave);
  const std::string path = root.Under(kind.file);
  ASSERT_TRUE(writer.Save(CString(platform::FromUtf8(path)))) << std::hex << writer.GetLastResult();

  const std::string golden = std::string(JOBDEF_GOLDEN_DIR) + "/" + kind.file;
  // The variable only has to exist: an empty value or 0 switches updating on as well. In that mode
  // the golden file is replaced before the comparison, which then compares the new file with its
  // own copy; check the difference in version control.
  if (std::getenv("KEEPLINE_UPDATE_GOLDEN")) jobdef_test::WriteWholeFile(golden, ReadWholeFile(path));
  EXPECT_EQ(ReadWholeFile(path), ReadWholeFile(golden));

  CJobDefXml reader;
  // Loads the golden file and not the one just saved, so the readers are tested against the stored
  // format even when the writer has drifted from it.
  ASSERT_TRUE(reader.Load(CString(platform::FromUtf8(golden)))) << std::hex << reader.GetLastResult();
  CJobXmlElement readRoot = reader.GetRoot();
  EXPECT_EQ(readRoot.GetTagName(), CString(kTagJobDef));
  CheckAttrs(readRoot, kind.rootAttrs);
  CheckTree(readRoot, kind.children);

  // Must stay last: without xmllint the macro skips, which returns from the test and would drop
  // the checks that followed.
  EXPECT_XMLLINT_ACCEPTS(path);
}

// The upper end is exclusive, so this runs kinds 0 to 5. Raise it when JobKinds() gets another
// entry, or the new kind is not tested.
INSTANTIATE_TEST_SUITE_P(JobKinds, GoldenJobFile, ::testing::Range<size_t>(0, 6),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = JobKinds()[info.param].file;
                           // The name is cut at the dot and loses its underscores, as googletest
                           // does not accept a dot in a parameter name: file_backup.bjf becomes
                           // filebackup. The results must stay unique.
                           name = name.substr(0, name.find('.'));
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

// Reads the golden files the way the programs do and checks values that follow from a rule rather
// than from one stored attribute. It depends on details of the tables above, so a change there can
// fail here.
TEST(GoldenJobFileRules, ReadersOfEachKindSeeTheRulesDefaults) {
  TempMachineRoot root;
  const std::string folder = JOBDEF_GOLDEN_DIR;
  // Migration: no minor_type reads as 0.
  CJobDefXml migration;
  ASSERT_TRUE(migration.Load(CString(platform::FromUtf8(folder + "/migration.bjf"))));
  LONG minor = 0;
  EXPECT_EQ(GetAttributeEnum(JobMinorType, migration.GetRoot(), kAttrMinorType, minor), E_INVALIDARG);
  EXPECT_EQ(minor, 0);
  // The stored mask is 62, whose bit 0 is clear.
  EXPECT_EQ(ReadJobSchedule(migration.GetSchedule()).weekdays[0], false);

  // Image restore: the whole-disk target comes first, with no value.
  CJobDefXml imageRestore;
  ASSERT_TRUE(imageRestore.Load(CString(platform::FromUtf8(folder + "/image_restore.bjf"))));
  CJobXmlNodeList targets = imageRestore.GetDestination().GetPathList();
  ASSERT_EQ(targets.GetCount(), 3);
  EXPECT_EQ(targets.GetItem(0).GetHdNumber(), 2);
  // A path without a disk number reads as -1, so it cannot be mistaken for disk 0.
  EXPECT_EQ(targets.GetItem(1).GetHdNumber(), -1);
  // Filled beforehand to show that a missing attribute empties the string besides returning
  // S_FALSE.
  CString value = u"x";
  EXPECT_EQ(GetAttributeString(targets.GetItem(0), kAttrValue, value), S_FALSE);
  EXPECT_TRUE(value.IsEmpty());

  // Boot disc: the host has no filesystem; without key_size the engines
  // read a 128-bit key and the desktop application no encryption.
  CJobDefXml bootDisc;
  ASSERT_TRUE(bootDisc.Load(CString(platform::FromUtf8(folder + "/boot_disc.bjf"))));
  EXPECT_EQ(bootDisc.GetSource().GetNodeList().GetCount(), 0);
  EXPECT_EQ(ReadEngineKeySize(bootDisc.GetRoot()), 128);
  // Only there to receive a result; the return value is what counts.
  LONG bits = 0;
  EXPECT_FALSE(ReadDesktopKeySize(bootDisc.GetRoot(), bits));

  // File backup: the monthly day rule does not touch a weekly job, and the
  // snapshot paths stay out of the destination's list.
  CJobDefXml fileBackup;
  ASSERT_TRUE(fileBackup.Load(CString(platform::FromUtf8(folder + "/file_backup.bjf"))));
  const JobScheduleValues schedule = ReadJobSchedule(fileBackup.GetSchedule());
  EXPECT_EQ(schedule.category, kCategoryWeekly);
  EXPECT_EQ(schedule.day, 15);
  // Only one day is stored. Both fields are filled from it, whatever the category.
  EXPECT_EQ(schedule.monthlyDay, 15);
  EXPECT_TRUE(schedule.weekdays[0] && schedule.weekdays[6] && !schedule.weekdays[1]);
  EXPECT_EQ(fileBackup.GetDestination().GetPathList().GetCount(), 1);
  // Lists reach through all levels below their element: the root sees the two snapshot paths and
  // the one destination path, 2 + 1 = 3. Asking the destination itself gives just its own.
  EXPECT_EQ(fileBackup.GetRoot().GetPathList().GetCount(), 3);
  EXPECT_EQ(fileBackup.GetRoot().GetHostList().GetCount(), 2);
}

}  // namespace
