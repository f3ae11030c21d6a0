/*
 * Exercises the job XML wrapper through real files: a document is built or loaded, changed through
 * element and list handles and the free attribute functions, then checked as raw saved text or by
 * loading it again. Tests that touch the disk make their own TempMachineRoot and put their files
 * below it. Save and Load return a bool and leave the detailed code in GetLastResult, while the
 * attribute functions return an HRESULT directly. The checks cover both that code and the fate of
 * the output argument, because a missing attribute, an empty handle and a bad name are reported
 * differently.
 */
#include "jobdef/JobDefXml.h"
#include "jobdef/RegularFileRead.h"
#include "jobdef/tests/JobDefTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <filesystem>
#include <sys/stat.h>

using jobdef_test::ReadWholeFile;
using jobdef_test::TempMachineRoot;
using jobdef_test::WriteWholeFile;

namespace {

// Test paths are UTF-8 strings for the POSIX calls, while Save and Load take a CString, so paths
// are converted here.
CString Linux(const std::string& path) { return CString(platform::FromUtf8(path)); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(JobDefXml, SavesUtf8WithDeclarationAndOneRoot) {
  TempMachineRoot root;
  CJobDefXml xml;
  ASSERT_TRUE(xml.GetRoot());
  // Nothing was loaded, so asking for the root is what yields the job_def element.
  EXPECT_EQ(xml.GetRoot().GetTagName(), CString(u"job_def"));
  EXPECT_EQ(xml.SetName(u"Daily \u00e9t\u00e9"), S_OK);
  const std::string path = root.Under("1.bjf");
  ASSERT_TRUE(xml.Save(Linux(path))) << std::hex << xml.GetLastResult();
  const std::string text = ReadWholeFile(path);
  // rfind with position 0 can match only at the start, which makes this a prefix check: nothing
  // may stand before the declaration.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << text;
  // The bytes c3 a9 are the UTF-8 form of U+00E9, so this finds the accented name only if it was
  // saved as raw UTF-8 and not as character references.
  EXPECT_NE(text.find("name=\"Daily \xc3\xa9t\xc3\xa9\""), std::string::npos) << text;
  EXPECT_EQ(CountOf(text, "<?xml"), 1u);
  EXPECT_XMLLINT_ACCEPTS(path);
}

TEST(JobDefXml, NewFilesArePrivateAndReplacedFilesKeepTheirMode) {
  TempMachineRoot root;
  const std::string path = root.Under("2.bjf");
  CJobDefXml xml;
  xml.SetName(u"a");
  ASSERT_TRUE(xml.Save(Linux(path)));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The mode is changed to one that a new file would not get. Finding 0640 after the second save
  // then shows that the mode was carried over, not reset to 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  xml.SetName(u"b");
  ASSERT_TRUE(xml.Save(Linux(path)));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Without this check, a second save that wrote nothing would also pass the mode test.
  EXPECT_NE(ReadWholeFile(path).find("name=\"b\""), std::string::npos);
}

TEST(JobDefXml, FailedSaveReportsAndLeavesNoFile) {
  TempMachineRoot root;
  CJobDefXml xml;
  xml.SetName(u"a");
  EXPECT_FALSE(xml.Save(Linux(root.Under("missing/3.bjf"))));
  EXPECT_TRUE(FAILED(xml.GetLastResult()));
  // The whole root is checked, not just the target name, so a temporary file or a newly created
  // "missing" folder would fail the test as well.
  EXPECT_TRUE(std::filesystem::is_empty(root.Path()));
}

TEST(JobDefXml, SameChildAskedTwiceIsOneElement) {
  TempMachineRoot root;
  CJobDefXml xml;
  CJobXmlElement first = xml.GetSchedule();
  CJobXmlElement second = xml.GetSchedule();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.IsSameNode(second));
  // Written through one handle and read through the other, which works only if both refer to the
  // same element.
  EXPECT_EQ(SetAttributeInt(first, u"hour", 7), S_OK);
  LONG hour = 0;
  EXPECT_EQ(GetAttributeInt(second, u"hour", hour), S_OK);
  EXPECT_EQ(hour, 7);
  const std::string path = root.Under("4.bjf");
  ASSERT_TRUE(xml.Save(Linux(path)));
  EXPECT_EQ(CountOf(ReadWholeFile(path), "<schedule"), 1u);

  // After a load the child is found in the file, not created again.
  CJobDefXml loaded;
  ASSERT_TRUE(loaded.Load(Linux(path)));
  hour = 0;
  EXPECT_EQ(GetAttributeInt(loaded.GetSchedule(), u"hour", hour), S_OK);
  EXPECT_EQ(hour, 7);
  // Saving again after the lookup would expose a second schedule element if the lookup had added
  // one.
  ASSERT_TRUE(loaded.Save(Linux(path)));
  EXPECT_EQ(CountOf(ReadWholeFile(path), "<schedule"), 1u);
}

TEST(JobDefXml, TagSearchCoversAllDescendantsInDocumentOrder) {
  CJobDefXml xml;
  CJobXmlNodeList destinationPaths = xml.GetDestination().GetPathList();
  SetAttributeString(destinationPaths.AppendPath(), u"value", u"D:\\First.QBS");
  CJobXmlNodeList snapshotPaths = xml.GetSnapshotGroup().GetPathList();
  SetAttributeString(snapshotPaths.AppendPath(), u"value", u"C:\\");
  SetAttributeString(destinationPaths.AppendPath(), u"value", u"E:\\Second.QBS");

  auto values = [](CJobXmlNodeList list) {
    std::vector<CString> out;
    for (LONG i = 0; i < list.GetCount(); ++i) {
      CString value;
      GetAttributeString(list.GetItem(i), u"value", value);
      out.push_back(value);
    }
    return out;
  };
  EXPECT_EQ(values(xml.GetDestination().GetPathList()),
            (std::vector<CString>{u"D:\\First.QBS", u"E:\\Second.QBS"}));
  EXPECT_EQ(values(xml.GetSnapshotGroup().GetPathList()), (std::vector<CString>{u"C:\\"}));
  // Started at the root, the search reaches into snapshot_group as well.
  EXPECT_EQ(values(xml.GetRoot().GetPathList()),
            (std::vector<CString>{u"D:\\First.QBS", u"E:\\Second.QBS", u"C:\\"}));

  // A child of that tag deeper down is found before a new one is made.
  CJobXmlElement nested;
  EXPECT_EQ(GetOrCreateChildElement(xml.GetRoot(), u"path", nested), S_OK);
  CString value;
  GetAttributeString(nested, u"value", value);
  EXPECT_EQ(value, CString(u"D:\\First.QBS"));
}

TEST(JobDefXml, ListsFollowAppendsAndRefuseOutOfRangeItems) {
  CJobDefXml xml;
  // The list is fetched while it is still empty. The count of 1 after the append shows that the
  // same list object follows the document.
  CJobXmlNodeList hosts = xml.GetSource().GetHostList();
  EXPECT_EQ(hosts.GetCount(), 0);
  CJobXmlElement host = hosts.AppendHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(hosts.GetCount(), 1);
  CJobXmlNodeList nodes = host.GetFilesystem().GetNodeList();
  nodes.AppendNode();
  nodes.AppendNode();
  EXPECT_EQ(nodes.GetCount(), 2);
  // The nodes sit below host and filesystem, so the source finds both of them only by searching
  // deeper than its direct children.
  EXPECT_EQ(xml.GetSource().GetNodeList().GetCount(), 2);
  EXPECT_TRUE(hosts.GetItem(0).IsSameNode(host));
  // With one host the only valid index is 0. Index 1, just past the end, gives an empty element
  // and leaves E_INVALIDARG in the list itself; a negative index gives an empty element too.
  EXPECT_FALSE(hosts.GetItem(1));
  EXPECT_EQ(hosts.GetLastResult(), E_INVALIDARG);
  EXPECT_FALSE(hosts.GetItem(-1));
  EXPECT_TRUE(host.GetFilesystem().IsSameNode(host.GetFilesystem()));
}

TEST(JobDefXml, UnknownEnumNumberWritesEmptyValueThatReadsZero) {
  // The entry with a null text ends the table.
  static const JobEnumEntry table[] = {{u"one", 1}, {u"two", 2}, {nullptr, 0}};
  CJobDefXml xml;
  CJobXmlElement root = xml.GetRoot();
  // 9 is not in the table, yet the write succeeds and stores an empty value. Reading that back
  // gives S_OK and 0, and number starts at 5 so that the 0 must really have been written.
  EXPECT_EQ(SetAttributeEnum(table, root, u"kind", 9), S_OK);
  CString text = u"x";
  EXPECT_EQ(GetAttributeString(root, u"kind", text), S_OK);
  EXPECT_EQ(text, CString());
  LONG number = 5;
  EXPECT_EQ(GetAttributeEnum(table, root, u"kind", number), S_OK);
  EXPECT_EQ(number, 0);

  SetAttributeEnum(table, root, u"kind", 2);
  EXPECT_EQ(GetAttributeEnum(table, root, u"kind", number), S_OK);
  EXPECT_EQ(number, 2);
  // Texts are matched without regard to case, so "TwO" still reads as 2.
  SetAttributeString(root, u"kind", u"TwO");
  EXPECT_EQ(GetAttributeEnum(table, root, u"kind", number), S_OK);
  EXPECT_EQ(number, 2);

  // An absent attribute is an error here and leaves the number alone, whereas GetAttributeInt
  // answers S_FALSE in the same situation.
  number = 5;
  EXPECT_EQ(GetAttributeEnum(table, root, u"absent", number), E_INVALIDARG);
  EXPECT_EQ(number, 5);
}

TEST(JobDefXml, IntegerTextConversions) {
  struct Case {
    const char16_t* text;
    LONG expected;
  };
  // Leading blanks and one sign are accepted, and reading stops at the first character that is not
  // a digit: "12abc" gives 12, and "0x1F" gives 0 because it stops at the x. Text without digits
  // gives 0, and values out of range are clamped to INT_MAX or INT_MIN.
  const Case cases[] = {
      {u"12", 12},          {u"12abc", 12},        {u"-7", -7},    {u"+5", 5},
      {u"  42", 42},        {u"abc", 0},           {u"", 0},       {u"-", 0},
      {u"0x1F", 0},         {u"99999999999", INT_MAX}, {u"-99999999999", INT_MIN},
      {u"-2147483648", INT_MIN}, {u"3 4", 3},
  };
  CJobDefXml xml;
  CJobXmlElement root = xml.GetRoot();
  for (const Case& c : cases) {
    SetAttributeString(root, u"n", c.text);
    // 1234 is none of the expected results, so an output left unwritten shows up as a failure.
    LONG value = 1234;
    EXPECT_EQ(GetAttributeInt(root, u"n", value), S_OK);
    EXPECT_EQ(value, c.expected) << CStringA(CString(c.text)).GetString();
  }
  LONG untouched = 77;
  EXPECT_EQ(GetAttributeInt(root, u"absent", untouched), S_FALSE);
  EXPECT_EQ(untouched, 77);

  struct Case64 {
    const char16_t* text;
    ULONGLONG expected;
  };
  // The unsigned read also clamps on overflow, but a minus sign is accepted and wraps, so "-1"
  // becomes ULLONG_MAX. 5000000000 does not fit 32 bits and would expose a narrower conversion.
  const Case64 cases64[] = {
      {u"18446744073709551615", ULLONG_MAX}, {u"5000000000 bytes", 5000000000ull},
      {u"99999999999999999999", ULLONG_MAX}, {u"x", 0},
      {u"-1", ULLONG_MAX},
  };
  for (const Case64& c : cases64) {
    SetAttributeString(root, u"n", c.text);
    ULONGLONG value = 1;
    EXPECT_EQ(GetAttributeUInt64(root, u"n", value), S_OK);
    EXPECT_EQ(value, c.expected) << CStringA(CString(c.text)).GetString();
  }
  ULONGLONG untouched64 = 9;
  EXPECT_EQ(GetAttributeUInt64(root, u"absent", untouched64), S_FALSE);
  EXPECT_EQ(untouched64, 9u);

  // 10000000000 needs more than 32 bits, and the byte 127 must come out as the digits "127", not
  // as a single character.
  SetAttributeInt(root, u"i", -1);
  SetAttributeUInt64(root, u"u", 10000000000ull);
  SetAttributeByte(root, u"b", 127);
  CString text;
  GetAttributeString(root, u"i", text);
  EXPECT_EQ(text, CString(u"-1"));
  GetAttributeString(root, u"u", text);
  EXPECT_EQ(text, CString(u"10000000000"));
  GetAttributeString(root, u"b", text);
  EXPECT_EQ(text, CString(u"127"));
}

TEST(JobDefXml, MissingStringReadsEmpty) {
  CJobDefXml xml;
  // Unlike the numeric reads, a string read of an absent attribute clears the output, so the old
  // text must not survive.
  CString text = u"left over";
  EXPECT_EQ(GetAttributeString(xml.GetRoot(), u"description", text), S_FALSE);
  EXPECT_TRUE(text.IsEmpty());
}

TEST(JobDefXml, TextThatXmlCannotCarryStillGivesALoadableFile) {
  TempMachineRoot root;
  CJobDefXml xml;
  // U+0001 and U+001F are not allowed in XML 1.0 even as character references, so each comes back
  // as U+FFFD. A conforming parser turns literal line breaks and tabs in an attribute value into
  // spaces, so those survive the round trip only as character references.
  const CString description(u"line one\r\nline two\ttab & <b> \"q\" \x0001\x001f end");
  SetAttributeString(xml.GetRoot(), u"description", description);
  const std::string path = root.Under("5.bjf");
  ASSERT_TRUE(xml.Save(Linux(path)));
  EXPECT_XMLLINT_ACCEPTS(path);
  CJobDefXml loaded;
  ASSERT_TRUE(loaded.Load(Linux(path)));
  CString text;
  GetAttributeString(loaded.GetRoot(), u"description", text);
  EXPECT_EQ(text, CString(u"line one\r\nline two\ttab & <b> \"q\" \xfffd\xfffd end"));
}

TEST(JobDefXml, FilesThatCannotBeLoaded) {
  TempMachineRoot root;
  struct Case {
    const char* name;
    std::string content;
    bool present;
    HRESULT expected;
  };
  const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // Content that is not well formed gives ERROR_INVALID_DATA, whatever the fault. The binary row
  // passes its length explicitly because the string holds a zero byte: 4 bytes, the zero and 7
  // letters make 12. The empty and missing rows have the same content and differ only in the
  // present flag.
  const Case cases[] = {
      {"truncated", "<?xml version=\"1.0\"?>\n<job_def name=\"a\"><schedule", true, invalid},
      {"mismatched", "<job_def><source></schedule></job_def>", true, invalid},
      {"empty", "", true, invalid},
      {"declaration only", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", true, invalid},
      {"two roots", "<job_def/><job_def/>", true, invalid},
      {"text outside", "<job_def/>trailing", true, invalid},
      {"attribute twice", "<job_def id=\"1\" id=\"2\"/>", true, invalid},
      {"unquoted", "<job_def id=1/>", true, invalid},
      {"binary", std::string("\x01\x02\xff\xfe\x00garbage", 12), true, invalid},
      {"missing", "", false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    const std::string path = root.Under(std::string(c.name) + ".bjf");
    if (c.present) WriteWholeFile(path, c.content);
    CJobDefXml xml;
    EXPECT_FALSE(xml.Load(Linux(path))) << c.name;
    EXPECT_EQ(xml.GetLastResult(), c.expected) << c.name;
    // The document is empty afterwards: a root asked for is a new job_def.
    CJobXmlElement fresh = xml.GetRoot();
    EXPECT_EQ(fresh.GetTagName(), CString(u"job_def")) << c.name;
    CString name;
    // The truncated row carries name="a" before it breaks off, so a half-read document left behind
    // would be caught here.
    EXPECT_EQ(GetAttributeString(fresh, u"name", name), S_FALSE) << c.name;
  }
  // A folder is told apart from a damaged file by its own error code.
  CJobDefXml folder;
  EXPECT_FALSE(folder.Load(Linux(root.Path())));
  EXPECT_EQ(folder.GetLastResult(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

// A FIFO, a link to a device or a file beyond the limit in a job file's
// place is refused at once: the open does not wait for a FIFO's writer.
TEST(JobDefXml, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  TempMachineRoot root;
  const std::string fifo = root.Under("waiting.bjf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = root.Under("zero.bjf");
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  const std::string large = root.Under("large.bjf");
  WriteWholeFile(large, "<job_def/>");
  // One byte over the limit is the smallest size that must be refused.
  ASSERT_EQ(::truncate(large.c_str(), jobdef::kMaxJobFileBytes + 1), 0);  // sparse
  const struct {
    std::string path;
    HRESULT expected;
  } cases[] = {{fifo, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {device, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
               {large, E_OUTOFMEMORY}};
  for (const auto& c : cases) {
    // The load runs on its own thread, so one that blocks is reported after 10 seconds and does
    // not hang the whole run.
    auto load = std::async(std::launch::async, [&] {
      CJobDefXml xml;
      return xml.Load(Linux(c.path)) ? S_OK : xml.GetLastResult();
    });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a read held by the FIFO go (its writer comes and leaves) and fail.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << c.path << " held the load for 10 s";
    }
    EXPECT_EQ(load.get(), c.expected) << c.path;
  }
  std::string bytes, reason;
  // Called directly because the reason text is not available through CJobDefXml. Only its
  // beginning is compared, so more text may follow.
  EXPECT_EQ(jobdef::ReadRegularFile(fifo, bytes, jobdef::kMaxJobFileBytes, &reason),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(reason.rfind(fifo + " is a FIFO, not a regular file", 0), 0u) << reason;
}

TEST(JobDefXml, RootOfAnotherNameIsTheRoot) {
  TempMachineRoot root;
  const std::string path = root.Under("6.bjf");
  WriteWholeFile(path, "<shadow name=\"x\"/>");
  CJobDefXml xml;
  ASSERT_TRUE(xml.Load(Linux(path)));
  // A loaded root is kept whatever its tag; job_def is created only when the document has no root.
  EXPECT_EQ(xml.GetRoot().GetTagName(), CString(u"shadow"));
  LONG major = 0;
  EXPECT_EQ(GetAttributeInt(xml.GetRoot(), u"major_type", major), S_FALSE);
}

TEST(JobDefXml, ElementsOutliveTheirDocumentAndLaterLoads) {
  TempMachineRoot root;
  const std::string path = root.Under("7.bjf");
  WriteWholeFile(path, "<job_def name=\"from file\"><schedule hour=\"3\"/></job_def>");
  CJobXmlElement schedule;
  {
    CJobDefXml xml;
    // This handle belongs to the document as it was before the load. The load brings in a new tree
    // with hour 3, while the handle keeps the old one with hour 9.
    schedule = xml.GetSchedule();
    SetAttributeInt(schedule, u"hour", 9);
    ASSERT_TRUE(xml.Load(Linux(path)));
    LONG hour = 0;
    GetAttributeInt(xml.GetSchedule(), u"hour", hour);
    EXPECT_EQ(hour, 3);
  }
  // The document object is gone by now, yet the element can still be read and changed, so a handle
  // keeps its own tree alive.
  LONG hour = 0;
  EXPECT_EQ(GetAttributeInt(schedule, u"hour", hour), S_OK);
  EXPECT_EQ(hour, 9);
  EXPECT_EQ(SetAttributeInt(schedule, u"minute", 1), S_OK);
}

TEST(JobDefXml, CopiesShareTheDocument) {
  CJobDefXml xml;
  xml.GetRoot();
  CJobDefXml copy(xml);
  // The change is made through the copy and read through the original: copying duplicates the
  // handle, not the tree.
  copy.SetName(u"shared");
  CString name;
  GetAttributeString(xml.GetRoot(), u"name", name);
  EXPECT_EQ(name, CString(u"shared"));
  EXPECT_TRUE(copy.GetSchedule().IsSameNode(xml.GetSchedule()));
}

TEST(JobDefXml, EmptyWrappersFailWithoutTouchingAnything) {
  CJobXmlElement empty;
  CJobXmlElement child;
  // An empty element gives E_POINTER, while a valid element with a null name gives E_INVALIDARG.
  EXPECT_EQ(GetOrCreateChildElement(empty, u"schedule", child), E_POINTER);
  EXPECT_FALSE(child);
  CJobDefXml xml;
  EXPECT_EQ(GetOrCreateChildElement(xml.GetRoot(), nullptr, child), E_INVALIDARG);
  EXPECT_EQ(SetAttributeInt(empty, u"a", 1), E_POINTER);
  EXPECT_EQ(SetAttributeInt(xml.GetRoot(), nullptr, 1), E_INVALIDARG);
  // None of these is a valid XML name: empty, containing a space, starting with a digit, or
  // holding a quote or an angle bracket. Written as they are, they would spoil the saved markup.
  for (const char16_t* bad : {u"", u"two words", u"1st", u"a\"b", u"x>"}) {
    EXPECT_EQ(SetAttributeInt(xml.GetRoot(), bad, 1), E_INVALIDARG);
    EXPECT_EQ(GetOrCreateChildElement(xml.GetRoot(), bad, child), E_INVALIDARG);
  }
  // With an empty element the output text stays as it was, unlike the read of an absent attribute,
  // which clears it.
  CString text = u"kept";
  EXPECT_EQ(GetAttributeString(empty, u"a", text), E_POINTER);
  EXPECT_EQ(text, CString(u"kept"));
  LONG number = 3;
  EXPECT_EQ(GetAttributeEnum(nullptr, empty, u"a", number), E_POINTER);
  EXPECT_EQ(number, 3);

  // An element built from a failure code passes that code on, so later calls return the first
  // cause and not a plain E_POINTER.
  const CJobXmlElement failed(E_OUTOFMEMORY);
  EXPECT_EQ(SetAttributeString(failed, u"a", u"b"), E_OUTOFMEMORY);
  EXPECT_FALSE(failed.IsSameNode(empty));
  EXPECT_EQ(empty.GetHdNumber(), -1);
  // Calls can be chained on an empty element: it yields an empty list, and appending to that
  // yields an empty element again.
  EXPECT_EQ(empty.GetHostList().GetCount(), 0);
  EXPECT_FALSE(empty.GetHostList().AppendHost());
}

TEST(JobDefXml, HResultTexts) {
  struct Case {
    HRESULT hr;
    const char16_t* text;
  };
  // The IDispatch number is the distance from 0x80040200: 0x80040250 is 0x50 above it, giving #80.
  // The base value itself has no number and falls back to the unknown form, which prints hex
  // digits without leading zeros, as 0xABCD shows.
  const Case cases[] = {
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified."},
      {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u"The data is invalid."},
      {E_FAIL, u"Unspecified error"},
      {static_cast<HRESULT>(0x80040201), u"IDispatch error #1"},
      {static_cast<HRESULT>(0x80040250), u"IDispatch error #80"},
      {static_cast<HRESULT>(0x80040200), u"Unknown error 0x80040200"},
      {static_cast<HRESULT>(0x800C0005), u"Unknown error 0x800C0005"},
      {static_cast<HRESULT>(0x0000ABCD), u"Unknown error 0xABCD"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetHResultText(c.hr), CString(c.text)) << std::hex << c.hr;
}

TEST(JobDefXml, WindowsFormNamesGoThroughTheDriveTable) {
  TempMachineRoot root;
  // C: maps to "/" unless the table says otherwise.
  std::string windows = "C:" + root.Under("Jobs.bjf");
  // A path such as /tmp/r/Jobs.bjf becomes C:\tmp\r\Jobs.bjf. Reading the result back under its
  // Linux name shows that both forms reach the same file.
  for (char& ch : windows) if (ch == '/') ch = '\\';
  CJobDefXml xml;
  xml.SetName(u"windows");
  ASSERT_TRUE(xml.Save(CString(platform::FromUtf8(windows)))) << std::hex << xml.GetLastResult();
  EXPECT_NE(ReadWholeFile(root.Under("Jobs.bjf")).find("windows"), std::string::npos);
  CJobDefXml loaded;
  EXPECT_TRUE(loaded.Load(CString(platform::FromUtf8(windows))));
}

}  // namespace
