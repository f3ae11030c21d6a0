// The image set panel over a stand-in of the image engine library loaded by
// path: a partition chain with passwords, a whole-disk set, the selection
// and the document's facts, and the hostile records an image can carry.
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "testing/TestSupport.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/restore/image/ImageSetPanel.h"
#include "vaultdesk/shell/DisplayFormat.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace vaultdesk::restore {
namespace {

std::string PanelU8(const CString& s) { return platform::ToUtf8(s.GetString()); }
CString PanelU16(const std::string& s) { return CString(platform::FromUtf8(s).c_str()); }

// The tests fill this by position, so the order of the members matters: {3, 3, 0x80, 0, 5000,
// 1234} gives a total of 5000 and 1234 used. A shorter list, such as {c.fs, c.drive}, leaves the
// rest at these defaults.
struct Record {
  BYTE fs = 2, drive = 3, boot = 0x80, type = 0;
  ULONGLONG total = 100 << 20, used = 10 << 20;
  // Counts 100-nanosecond steps from 1601: 13300000000 seconds, less the 11644473600 between 1601
  // and 1970, gives 1655526400, the Unix time that the chain test expects in the row's text.
  ULONGLONG time = 133000000000000000ULL;  // 2022
};

// Stores the low byte first whatever the machine's own byte order: 5000 is 0x1388, so p[0] becomes
// 0x88, p[1] becomes 0x13 and the other six are 0.
void Put64(BYTE* p, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Bytes that are not set below are zero, because the array initialiser clears what follows the
// four letters. The streams are temporaries that close at the end of their statement, so the file
// is complete before a panel opens it. A password goes into a second file named path plus ".pw";
// an empty one writes no such file and leaves an earlier one in place.
void WriteImage(const std::string& path, const Record& r, const std::string& password = "") {
  BYTE b[107] = {'D', 'I', 'M', 'G'};
  b[4] = r.fs;
  b[5] = r.drive;
  // Total fills bytes 18 to 25 and used follows directly at 26. The offsets of the 64-bit values
  // are not multiples of eight, so they are written bytewise and not through a wider pointer.
  Put64(b + 18, r.total);
  Put64(b + 26, r.used);
  b[66] = r.boot;
  b[94] = r.type;
  Put64(b + 95, r.time);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b), sizeof b);
  if (!password.empty()) std::ofstream(path + ".pw") << password;
}

class ImageSetPanelTest : public keepline::testing::MachineRootTest {
 protected:
  // Replaces the fixture's panel and destroys the previous one, so a reference from an earlier
  // call dangles once this runs again. The document, ui, asked and chain carry over, and a test
  // with several rounds has to clear what it compares.
  CImageSetPanel& Panel(const std::string& folder = STUB_FULL_FOLDER) {
    ImageSetPanelEnvironment env;
    env.document = &doc;
    env.ui = &ui;
    env.programFolder = folder;
    // Both callbacks read the fixture's fields when they are called, so passwordAnswer and chain
    // may still change after the panel is built, up to SetImage.
    env.verifyPassword = [this](const CString& stored) {
      asked.push_back(PanelU8(stored));
      return passwordAnswer;
    };
    env.findImageFiles = [this](const CString&, std::vector<CString>& out) {
      out = chain;
      // The result tells only whether there are files, 1 or -1; how many there are is read from
      // out.
      return out.empty() ? -1 : 1;
    };
    panel = std::make_unique<CImageSetPanel>(env);
    return *panel;
  }
  std::string File(const std::string& name) { return Root().Under(name); }
  // Lists the rows under the first root of the first map. A panel that shows nothing has no map,
  // so this is tested before front() and comes back as an empty list.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    if (panel->Maps().empty()) return out;
    for (const auto& row : panel->Maps().front()->Roots().front()->children) out.push_back(PanelU8(row->node->Name()));
    return out;
  }
  // Adds to the ticks already there: Tick({1}) followed by Tick({0}) leaves two rows ticked.
  // Neither the map nor the row number is checked, so call it after a SetImage that showed the
  // rows.
  void Tick(std::initializer_list<int> rows) {
    auto& map = *panel->Maps().front();
    for (int i : rows) map.SelectNode(map.Roots().front()->children[static_cast<std::size_t>(i)]->node, true);
  }

  CTarvik32Doc doc;
  FakeUiServices ui;
  std::vector<std::string> asked;
  int passwordAnswer = kIdOk;
  std::vector<CString> chain;
  // Declared last so that it is destroyed first, while the document and the UI fake that it was
  // given by pointer still exist.
  std::unique_ptr<CImageSetPanel> panel;
};

TEST_F(ImageSetPanelTest, ChainShowsOneRowPerFileAndAsksThePasswordOncePerFile) {
  const std::string full = File("set.QPF"), inc1 = File("set_2.QPF"), inc2 = File("set_3.QPF");
  WriteImage(full, {2, 3, 0x80, 0, 100 << 20, 10 << 20}, "secret");
  WriteImage(inc1, {2, 3, 0x80, 3, 100 << 20, 11 << 20}, "secret");
  WriteImage(inc2, {2, 3, 0x80, 3, 100 << 20, 12 << 20}, "secret");
  chain = {PanelU16(full), PanelU16(inc1), PanelU16(inc2)};
  auto& p = Panel();
  p.SetImage(PanelU16(full), kImageSetPartitions);
  // One password guards the three files, yet three questions are expected: the answer given for
  // one file is not carried over to the next.
  EXPECT_EQ(asked, (std::vector<std::string>{"secret", "secret", "secret"}));
  const auto names = Names();
  // Stops the test on a wrong count, since the checks below index the first row.
  ASSERT_EQ(names.size(), 3u);
  // The partition by its file system and sizes, without the letter the
  // imaged machine gave it.
  EXPECT_EQ(names[0], "Partition (FAT32, " + PanelU8(FormatSizeString(100 << 20)) + ")  Used: " +
                          PanelU8(FormatSizeString(10 << 20)))
      << names[0];
  EXPECT_TRUE(p.IsLoaded());
  EXPECT_TRUE(ui.messages.empty());
  const auto& root = *p.Maps().front()->Roots().front();
  EXPECT_EQ(PanelU8(root.text1), PanelU8(ImageRestoreString(kIdsImageSetRoot)));
  // The set's time in the desktop's one date style, as the set list beside it shows it.
  EXPECT_EQ(PanelU8(root.children[0]->text1),
            PanelU8(ImageRestoreString(kIdsBackupTime)) + ": " +
                PanelU8(vaultdesk::FormatDateTime(static_cast<std::time_t>(1655526400))) + " ");
  EXPECT_EQ(p.Maps().front()->Top(), 200);
  EXPECT_EQ(p.Maps().front()->Width(), 760);
}

// Neither answer is kIdOk, so both leave the set unshown. They differ in the report: a cancel is
// the user's own choice and passes silently, while -1 means that the dialog failed and yields one
// message.
TEST_F(ImageSetPanelTest, PasswordDialogCancelShowsNothingAndAFailureShowsMessage475) {
  const std::string full = File("set.QPF");
  WriteImage(full, {}, "secret");
  chain = {PanelU16(full)};
  struct Case {
    int answer;
    std::vector<UINT> messages;
  } cases[] = {{kIdCancel, {}}, {-1, {kMsgPasswordDialogFailed}}};
  for (const auto& c : cases) {
    // The UI fake outlives the panel of a round, so its messages are cleared to keep one case from
    // counting in the next.
    ui.messages.clear();
    passwordAnswer = c.answer;
    auto& p = Panel();
    p.SetImage(PanelU16(full), kImageSetPartitions);
    EXPECT_TRUE(Names().empty()) << c.answer;
    EXPECT_EQ(ui.MessageIds(), c.messages) << c.answer;
  }
}

// Takes one panel from no tick to one and then two. The two records differ in file system, sizes
// and boot byte, so a fact taken from the wrong row would show.
TEST_F(ImageSetPanelTest, SelectedImagePathAndTheDocumentsFacts) {
  const std::string a = File("a.QPF"), b = File("b.QPF");
  WriteImage(a, {3, 3, 0x80, 0, 5000, 1234});
  WriteImage(b, {2, 4, 0xFF, 3, 9000, 4321});
  chain = {PanelU16(a), PanelU16(b)};
  auto& p = Panel();
  p.SetImage(PanelU16(a), kImageSetPartitions);
  CString out;
  p.GetSelectedImagePath(out);
  EXPECT_EQ(PanelU8(out), "");
  EXPECT_EQ(doc.m_imageUsedBytes, 0u);

  Tick({1});
  // Keep this query ahead of the document checks: the test reads the facts after a tick and a path
  // query, and does not show the tick alone filling them.
  p.GetSelectedImagePath(out);
  EXPECT_EQ(PanelU8(out), b);
  EXPECT_EQ(doc.m_imageFileSystem, 2u);
  EXPECT_EQ(doc.m_imageTotalBytes, 9000u);
  EXPECT_EQ(doc.m_imageUsedBytes, 4321u);
  EXPECT_EQ(doc.m_imageBootIndicator, 0xFF);
  EXPECT_EQ(p.UsedBytes(), 4321u);

  // Row 1 is still ticked, so this completes the set. The path then expected is the one given to
  // SetImage, which here is also row 0's own file.
  Tick({0});
  p.GetSelectedImagePath(out);
  EXPECT_EQ(PanelU8(out), a);  // the set path when two rows are ticked
  EXPECT_TRUE(p.IsWholeSetSelected());
  std::vector<CString> parts;
  EXPECT_EQ(p.GetSelectedPartitions(parts), 2);
}

TEST_F(ImageSetPanelTest, WholeDiskSetListsPresentPartitionsAndSumsTheirUsedBytes) {
  const std::string set = File("disk.QPS");
  // A line holds the present flag, drive letter, total bytes, used bytes, file system and image
  // path. The middle line has flag 0 and gets no row, but it still takes the second place, which
  // makes D the third partition.
  std::ofstream(set) << "1 C 1000 100 2 C:\\img\\c.QPF\n0 E 1000 555 2 E:\\img\\e.QPF\n1 D 2000 200 3 D:\\img\\d.QPF\n";
  auto& p = Panel();
  p.SetImage(PanelU16(set), kImageSetWholeDisk);
  // Each by its place on the imaged disk (the second was not imaged), its
  // file system and size; the set's letters are not shown.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Partition 1 (FAT32, " + PanelU8(FormatSizeString(1000)) + ")",
                                               "Partition 3 (NTFS, " + PanelU8(FormatSizeString(2000)) + ")"}));
  const auto& root = *p.Maps().front()->Roots().front();
  EXPECT_EQ(PanelU8(root.text1), "Hard Drive");
  EXPECT_EQ(PanelU8(root.text2), "Partitions( 1, 3 )");
  // 100 + 200; counting the partition that was not imaged would give 855. The test has ticked
  // nothing yet, so the sum covers the listed partitions and not a selection.
  EXPECT_EQ(p.UsedBytes(), 300u);
  std::vector<CLocationNode*> nodes;
  EXPECT_EQ(p.GetPartitionNodes(nodes), 2);
  EXPECT_EQ(PanelU8(nodes[1]->GetPath()), "D:\\img\\d.QPF");
  // With one of two rows selected the panel gives that row's image path; after SelectAll below it
  // gives the path of the set file.
  p.SelectByPath(u"D:\\img\\d.QPF");
  CString out;
  p.GetSelectedImagePath(out);
  EXPECT_EQ(PanelU8(out), "D:\\img\\d.QPF");
  p.SelectAll();
  EXPECT_TRUE(p.IsWholeSetSelected());
  p.GetSelectedImagePath(out);
  EXPECT_EQ(PanelU8(out), PanelU8(PanelU16(set)));
}

// Drives 0, 27 and 255 lie outside 1 to 26, and 1 and 26 are the ends of that range; file systems
// 9 and 255 fall back to UNKNOWN. The letter check wants a capital or a question mark before a
// colon, so the "d:" in "Used:" does not trip it.
TEST_F(ImageSetPanelTest, HostilePartitionImageRecords) {
  struct Case {
    BYTE drive, fs;
    const char* name;
  } cases[] = {{0, 2, "Partition (FAT32, "},  {27, 1, "Partition (FAT16, "}, {255, 4, "Partition (NTFS5, "},
               {26, 9, "Partition (UNKNOWN, "}, {1, 255, "Partition (UNKNOWN, "}};
  for (const auto& c : cases) {
    const std::string path = File("h.QPF");
    // The case lists the drive first but Record starts with the file system, hence the swapped
    // order.
    WriteImage(path, {c.fs, c.drive});
    chain = {PanelU16(path)};
    auto& p = Panel();
    p.SetImage(PanelU16(path), kImageSetPartitions);
    const auto names = Names();
    ASSERT_EQ(names.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(names[0].rfind(c.name, 0), 0u) << names[0];
    // Whatever drive the record names, no letter shows.
    EXPECT_FALSE(std::regex_search(names[0], std::regex("[A-Z?]:"))) << names[0];
  }
  // A file the engine cannot read, and a short one, are left out.
  const std::string bad = File("x.bad"), shortFile = File("short.QPF"), good = File("good.QPF");
  WriteImage(bad, {});
  std::ofstream(shortFile) << "DIMG";
  WriteImage(good, {});
  // The good file stands behind two unreadable ones and before one that does not exist: a failure
  // drops its own row and does not end the walk along the chain.
  chain = {PanelU16(bad), PanelU16(shortFile), PanelU16(good), PanelU16(File("missing.QPF"))};
  auto& p = Panel();
  p.SetImage(PanelU16(good), kImageSetPartitions);
  EXPECT_EQ(Names().size(), 1u);
}

// Rows, byte sum and first path must come out as listed, with no message even when the engine
// fails. In that case a good record comes before the failure and still no row is kept, so a partly
// read set counts as empty.
TEST_F(ImageSetPanelTest, HostileWholeDiskRecords) {
  // Adding 5 to 18446744073709551615 would wrap to 4 in 64 bits; the expected ~0ULL means that the
  // sum stays at the largest value. The character '@' comes just before 'A', yet the row still
  // reads Partition 1, because it is named by its place.
  struct Case {
    const char* name;
    std::string lines;
    std::size_t rows;
    ULONGLONG used;
    std::string firstPath;
  } cases[] = {
      {"no partitions", "count 0 C\n", 0, 0, ""},
      {"ten thousand", "count 10000 C\n", 10000, 10000, ""},
      {"path of 260 units, no terminator", "1 C 1 1 2 FULL260\n", 1, 1, std::string(260, 'x')},
      {"used bytes do not wrap", "1 C 1 18446744073709551615 2 a\n1 D 1 5 2 b\n", 2, ~0ULL, "a"},
      {"a letter that is none", "1 @ 1 1 2 a\n", 1, 1, "a"},
      {"engine failure after records were made", "1 C 1 1 2 a\nfail\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string set = File("hostile.QPS");
    std::ofstream(set) << c.lines;
    auto& p = Panel();
    p.SetImage(PanelU16(set), kImageSetWholeDisk);
    std::vector<CLocationNode*> nodes;
    // A negative result would turn into a huge number in this cast and fail the comparison.
    EXPECT_EQ(static_cast<std::size_t>(p.GetPartitionNodes(nodes)), c.rows) << c.name;
    EXPECT_EQ(p.UsedBytes(), c.used) << c.name;
    // EXPECT_EQ lets the test run on after a wrong count, so nodes is checked before it is
    // indexed.
    if (!c.firstPath.empty() && !nodes.empty()) {
      EXPECT_EQ(PanelU8(nodes[0]->GetPath()), c.firstPath) << c.name;
    }
    if (std::string(c.name) == "a letter that is none") {
      EXPECT_EQ(PanelU8(nodes.at(0)->Name()).rfind("Partition 1 (FAT32, ", 0), 0u) << PanelU8(nodes.at(0)->Name());
    }
    EXPECT_TRUE(ui.messages.empty()) << c.name;
  }
}

TEST_F(ImageSetPanelTest, MissingExportAndALibraryThatDoesNotLoad) {
  const std::string set = File("disk.QPS"), image = File("p.QPF"), second = File("p_2.QPF");
  std::ofstream(set) << "1 C 1 1 2 a\n";
  WriteImage(image, {});
  WriteImage(second, {});
  // A chain of two: the library's failure is told once.
  chain = {PanelU16(image), PanelU16(second)};
  // Both kinds of set need the library, so each must report the missing export, once and with no
  // rows.
  for (int mode : {kImageSetWholeDisk, kImageSetPartitions}) {
    ui.messages.clear();
    auto& p = Panel(STUB_PARTIAL_FOLDER);
    p.SetImage(PanelU16(mode == kImageSetWholeDisk ? set : image), mode);
    EXPECT_EQ(ui.MessageIds(), (std::vector<UINT>{kMsgImgcoreExportMissing})) << mode;
    EXPECT_NE(PanelU8(ui.messages.at(0).text).find("Imgcore"), std::string::npos);
    EXPECT_TRUE(Names().empty()) << mode;
  }
  // A file that is no library.
  const std::string folder = File("broken");
  std::filesystem::create_directories(folder);
  // The file bears the library's name, so it is found but cannot be loaded as a shared object.
  std::ofstream(folder + "/libImgcore.so") << "not a library";
  ui.messages.clear();
  auto& p = Panel(folder);
  p.SetImage(PanelU16(set), kImageSetWholeDisk);
  ASSERT_EQ(ui.MessageIds(), (std::vector<UINT>{kMsgImgcoreNotLoaded}));
  const std::string text = PanelU8(ui.messages[0].text);
  EXPECT_NE(text.find("Imgcore"), std::string::npos) << text;
  EXPECT_NE(text.find("error "), std::string::npos) << text;
  ui.messages.clear();
  // This builds another panel and destroys the one p refers to, so p must not be used from here
  // on.
  Panel(folder).SetImage(PanelU16(image), kImageSetPartitions);
  EXPECT_EQ(ui.MessageIds(), (std::vector<UINT>{kMsgImgcoreNotLoaded})) << "once for the chain of two";
  // A missing file shows nothing and asks nothing.
  ui.messages.clear();
  // The folder still holds the broken library, so silence here means that the absent set file ends
  // the call before a load failure is reported.
  auto& q = Panel(folder);
  q.SetImage(PanelU16(File("nothing.QPS")), kImageSetWholeDisk);
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace vaultdesk::restore


namespace vaultdesk::restore {
namespace {

// A set the image engine made: a FAT volume image (filled with mcopy) is
// imaged by the engine's backup entry through its stand-in host; the panel
// finds the set's file through the shell's finder, shows its partition and
// copies the image's facts into the document.
TEST(ImageSetPanelOnEngineSets, AVolumeImagedByTheEngine) {
  keepline::testing::TempMachineRoot root;
  const std::string ini = "[drives]\nC=c\nD=var/lib\n";
  const std::string image = root.Under("fat.img");
  { std::ofstream file(image, std::ios::binary); }
  std::filesystem::resize_file(image, 4u << 20);
  // 4 MiB is 8192 sectors of 512 bytes. One sector a cluster keeps the cluster count above the
  // 4085 that FAT16 needs; at four sectors a cluster there would be about 2000, too few.
  auto tool = keepline::testing::RunProgram({"/usr/sbin/mkfs.fat", "-F", "16", "-s", "1", image});
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  keepline::testing::WriteWholeFile(root.Under("hello.txt"), std::string(30000, 'h'));
  keepline::testing::ScopedEnvVar skip("MTOOLS_SKIP_CHECK", "1");
  tool = keepline::testing::RunProgram({"/usr/bin/mcopy", "-i", image, root.Under("hello.txt"), "::/hello.txt"});
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  // F has no folder and stands for the image file. The table has to be complete before the engine
  // starts, since the engine reads it once.
  root.WritePlatformIni(ini + "F=;image=" + image + "\n");
  std::filesystem::create_directories(root.OnC("Images"));
  std::filesystem::create_directories(root.OnC("Programs/Logs"));
  const std::string host = root.OnC("Programs/imgcore_test_host");
  std::filesystem::copy_file(IMGCORE_TEST_HOST, host);
  const std::string jobs = root.Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/jobs");
  std::filesystem::create_directories(jobs);
  // The number ties three things together: the file name, the id inside it and the "12" passed to
  // StartBackup. The source drive enters the result's name, so raw.qpf with source f: is looked
  // for as raw_f.QPF.
  keepline::testing::WriteWholeFile(jobs + "/12.bjf",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"12\" name=\"Raw\" major_type=\"image\" compression=\"1\">"
      "<destination><path value=\"C:\\Images\\raw.qpf\"/></destination>"
      "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source></job_def>\n");
  // Nobody is at the console of the test's machine: the engine writes the
  // set as the machine's default job user, here the test's own (root).
  if (::geteuid() == 0) {
    const std::string users = root.Under("etc/keepline/jobusers.ini");
    keepline::testing::WriteWholeFile(users, "[job_user]\ndefault=root\n");
    ::chmod(users.c_str(), 0644);
  }
  tool = keepline::testing::RunProgram({host, IMGCORE_FOLDER "/libImgcore.so", "StartBackup", "12", "0"}, 60);
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  ASSERT_TRUE(std::filesystem::exists(root.OnC("Images/raw_f.QPF")));

  CTarvik32Doc doc;
  FakeUiServices ui;
  ImageSetPanelEnvironment env;
  env.document = &doc;
  env.ui = &ui;
  env.programFolder = IMGCORE_FOLDER;
  int asked = 0;
  // Counts the call and then yields kIdOk through the comma, so a needless question would show up
  // in asked without blocking the set.
  env.verifyPassword = [&](const CString&) { return ++asked, kIdOk; };
  CImageSetPanel panel(env);
  panel.SetImage(u"C:\\Images\\raw_f.QPF", kImageSetPartitions);
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(asked, 0);  // a set without a password
  ASSERT_EQ(panel.Maps().size(), 1u);
  const auto& rows = panel.Maps().front()->Roots().front()->children;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(PanelU8(rows[0]->node->Name()).rfind("Partition (FAT16, ", 0), 0u) << PanelU8(rows[0]->node->Name());
  panel.SelectAll();
  CString chosen;
  panel.GetSelectedImagePath(chosen);
  EXPECT_EQ(PanelU8(chosen), "C:\\Images\\raw_f.QPF");
  EXPECT_EQ(doc.m_imageFileSystem, 1u);
  // The sizes are bounded, not fixed: the used bytes must cover the 30000-byte file, and the
  // volume must fit in the 4194304 bytes of its image.
  EXPECT_GT(doc.m_imageUsedBytes, 30000u);
  EXPECT_LE(doc.m_imageTotalBytes, 4u << 20);
  EXPECT_GT(doc.m_imageTotalBytes, doc.m_imageUsedBytes);

  // Files that are no images show nothing, without a message. (One machine root per program: the
  // engine reads its drive table once.)
  keepline::testing::WriteWholeFile(root.OnC("Images/fake.QPF"), std::string(4096, 'x'));
  keepline::testing::WriteWholeFile(root.OnC("Images/fake.QPS"), std::string(4096, 'y'));
  // The panel still shows the real set here, so empty maps also prove that SetImage drops the
  // previous one. The reference rows points into that old map and must not be used after this
  // call.
  panel.SetImage(u"C:\\Images\\fake.QPF", kImageSetPartitions);
  EXPECT_TRUE(panel.Maps().empty());  // the finder knows it for no segment
  panel.SetImage(u"C:\\Images\\fake.QPS", kImageSetWholeDisk);
  EXPECT_TRUE(panel.Maps().empty());
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace vaultdesk::restore
