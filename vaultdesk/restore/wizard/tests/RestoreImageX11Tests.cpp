// Image restores made in the restore page of the real application and run
// by the real services: on a private machine root with the scheduler and
// the backup service started, the image engine makes a whole-disk set of a
// disk image file with two FAT partitions (a disk of the machine's disk
// table); a throw-away ordinary user at the console runs Vaultdesk on the
// shared test desktop, picks image backups, ticks the set (the image set
// panel shows its partitions), then either one partition of it onto a
// partition of a second disk image on the partition page, or the whole
// set onto a third disk image on the disk page, and starts the job now
// (answering Yes to the warning). The restored partition passes
// `fsck.fat -n` and holds the same files with the same bytes; a restored
// disk has the source's partition table. Screenshots of the pages stay in
// <build>/artefacts/gui-restore-wizard/; the image set panel and both
// target pages are compared over their own area with the reference
// pictures in reference/ beside this file.
// Run as root (the service manager starts services as root).
#include "integration/desktop/ConsoleDesktopTest.h"
#include "vaultdesk/backup/image/tests/DiskImageMaker.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::ConsoleDesktopTest;
using keepline::desktop_test::Rect;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

// Two FAT16 partitions of 10 MiB each on a 24 MiB disk.
constexpr std::uint64_t kFirstStart = 2048, kSecondStart = 22528, kSectors = 20480;
const char kTable[] = "label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=20480, type=6\n";

// One row of a list as the test hook describes it.
struct ListRow {
  std::string list, at, cells;
  Rect rect;
};

class RestoreImageWindows : public ConsoleDesktopTest {
 protected:
  RestoreImageWindows() : ConsoleDesktopTest("klimg", "gui-restore-wizard", "vaultdesk-restore-image.log") {}

  void BeforePrepare() override {
    char pattern[] = "/tmp/klimgdisksXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_disks = pattern;
    // Vaultdesk, as the user, reads the disks' layouts; the engine writes them.
    ASSERT_EQ(::chmod(m_disks.c_str(), 0755), 0);
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // The source disk: files on both partitions, the second one's in folders.
    imagetest::MakeSparseFile(SourceDisk(), 24u << 20);
    imagetest::Sfdisk(SourceDisk(), kTable);
    imagetest::MakeFat(SourceDisk(), kFirstStart, kSectors, "SYSTEM");
    imagetest::MakeFat(SourceDisk(), kSecondStart, kSectors, "DATA");
    fs::create_directories(m_disks + "/files/deep");
    WriteWholeFile(m_disks + "/files/notes.txt", std::string(30000, 'n'));
    WriteWholeFile(m_disks + "/files/deep/noise.bin", Noise(300000, 7));
    WriteWholeFile(m_disks + "/first.txt", "on the first partition\n");
    McopyIn(SourceDisk(), kFirstStart, m_disks + "/first.txt");
    McopyIn(SourceDisk(), kSecondStart, m_disks + "/files/notes.txt");
    McopyIn(SourceDisk(), kSecondStart, m_disks + "/files/deep");
    // The partition target: the same table, other volumes with a file of their own.
    imagetest::MakeSparseFile(PartitionTarget(), 24u << 20);
    imagetest::Sfdisk(PartitionTarget(), kTable);
    imagetest::MakeFat(PartitionTarget(), kFirstStart, kSectors, "KEEP");
    imagetest::MakeFat(PartitionTarget(), kSecondStart, kSectors, "OLD");
    WriteWholeFile(m_disks + "/old.txt", "replaced by the restore\n");
    McopyIn(PartitionTarget(), kSecondStart, m_disks + "/old.txt");
    // The whole-disk target: empty, of the source's size.
    imagetest::MakeSparseFile(DiskTarget(), 24u << 20);
    for (const std::string& disk : {SourceDisk(), PartitionTarget(), DiskTarget()}) ::chmod(disk.c_str(), 0644);
    m_road->AddDisk(0, SourceDisk());
    m_road->AddDisk(1, PartitionTarget());
    m_road->AddDisk(2, DiskTarget());
    m_road->AddDrive('F', ";disk=0;partition=1");
    m_road->AddDrive('G', ";disk=0;partition=2");
    m_road->AddDrive('H', ";disk=1;partition=1");
    m_road->AddDrive('I', ";disk=1;partition=2");
  }
  void TearDown() override {
    ConsoleDesktopTest::TearDown();
    std::error_code ignored;
    if (!m_disks.empty()) fs::remove_all(m_disks, ignored);
  }

  std::string SourceDisk() const { return m_disks + "/source.img"; }
  std::string PartitionTarget() const { return m_disks + "/partition-target.img"; }
  std::string DiskTarget() const { return m_disks + "/disk-target.img"; }

  static std::string Noise(size_t bytes, std::uint64_t seed) {
    std::string out(bytes, '\0');
    std::uint64_t x = 88172645463325252ull ^ seed;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return out;
  }
  static std::string At(const std::string& disk, std::uint64_t start) {
    return disk + "@@" + std::to_string(start * 512);
  }
  static void McopyIn(const std::string& disk, std::uint64_t start, const std::string& from) {
    const auto r = RunProgram({"/usr/bin/mcopy", "-s", "-i", At(disk, start), from, "::/"}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // The volume at `start` of the disk checked and its files copied out
  // into `into`.
  static void CheckAndCopyOut(const std::string& disk, std::uint64_t start, const std::string& into) {
    const std::string volume = into + ".vol";
    imagetest::CopyRange(disk, start * 512, kSectors * 512, volume);
    const auto fsck = RunProgram({"/usr/sbin/fsck.fat", "-n", volume}, 60);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    fs::create_directories(into);
    const auto copy = RunProgram({"/usr/bin/mcopy", "-s", "-n", "-i", volume, "::/*", into + "/"}, 60);
    EXPECT_EQ(copy.exitCode, 0) << copy.output;
    fs::remove(volume);
  }

  // The whole-disk set of the source disk, made by the engine through the
  // scheduler as the user's job.
  void MakeDiskSet() {
    RoadBackupJob backup;
    backup.id = 41;
    backup.name = "DiskSet";
    backup.source = Source();  // not used by a disk job, but a drive's folder
    backup.destination = Sets();
    backup.disk = 0;
    ASSERT_TRUE(m_road->WriteBackupJob(backup)) << m_road->Failure();
    ASSERT_TRUE(m_road->HandOver(backup.id)) << m_road->Failure();
    const std::string folder = m_road->DataFolder() + "/Reports/Backup/Image/DiskSet_41_report";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder); }, 60)) << ReadUtf16File(m_road->ServiceLog());
    const auto report = m_road->WaitForReport(folder, 120);
    ASSERT_TRUE(report) << m_road->Failure();
    ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
    ASSERT_TRUE(fs::exists(Sets() + "/DiskSet.QPS"));
  }

  // The rows of the lists on show.
  std::vector<ListRow> Rows() {
    std::vector<ListRow> rows;
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("row list=", 0) != 0) continue;
      const size_t at = line.find(" at="), rect = line.find(" rect=", at), cells = line.find(" cells=", rect);
      if (at == std::string::npos || rect == std::string::npos || cells == std::string::npos) continue;
      ListRow row;
      row.list = line.substr(9, at - 9);
      row.at = line.substr(at + 4, rect - at - 4);
      row.cells = line.substr(cells + 7);
      std::sscanf(line.c_str() + rect + 6, "%d,%d,%d,%d", &row.rect.x, &row.rect.y, &row.rect.w, &row.rect.h);
      rows.push_back(row);
    }
    return rows;
  }
  std::optional<ListRow> FindRow(const std::string& list, const std::string& at) {
    for (const ListRow& row : Rows())
      if (row.list == list && row.at == at) return row;
    return std::nullopt;
  }
  // "list:cells" of each row on show, for messages and layout checks.
  std::string RowsText(const std::string& listPrefix = {}) {
    std::string out;
    for (const ListRow& row : Rows())
      if (row.list.rfind(listPrefix, 0) == 0) out += row.list + " " + row.at + ":" + row.cells + "\n";
    return out;
  }
  // A click on the row's mark once its list has laid it out.
  void ClickRow(const std::string& list, const std::string& at) {
    std::optional<ListRow> row;
    ASSERT_TRUE(WaitUntil([&] { return (row = FindRow(list, at)) && row->rect.h > 0; }, 15))
        << list << " " << at << "\n" << RowsText();
    ClickAt(*row);
  }
  void ClickAt(const ListRow& row) { ConsoleDesktopTest::ClickAt(Rect{row.rect.x, row.rect.y, row.rect.w, row.rect.h}); }
  bool Ticked(const std::string& list, const std::string& at) {
    const std::optional<ListRow> row = FindRow(list, at);
    return row && row->cells.rfind("[x]", 0) == 0;
  }

  // Vaultdesk on the restore page with image backups chosen and the set
  // ticked: the panel shows the set's partitions.
  std::string OpenSetInThePanel() {
    Start();
    const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
    EXPECT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-restore-image.log");
    if (frame.empty()) return {};
    EXPECT_TRUE(m_desktop->WaitDrawn(frame));
    EXPECT_EQ("OK", Hook("COMMAND 32772"));
    Click("5781");
    EXPECT_TRUE(WaitUntil([&] { return ShownLine("1455").find("items=1|[ ]DiskSet") != std::string::npos; }, 20))
        << Hook("TREE");
    ClickRow("1455", "0");
    EXPECT_TRUE(WaitUntil([&] { return Ticked("1455", "0") && !PanelRows().empty(); }, 20)) << RowsText();
    EXPECT_TRUE(m_desktop->WaitDrawn(frame));
    return frame;
  }
  // The panel's rows: those of the lists that are not the set list.
  std::vector<ListRow> PanelRows() {
    std::vector<ListRow> rows;
    for (const ListRow& row : Rows())
      if (row.list != "1455") rows.push_back(row);
    return rows;
  }

  // Start Now on the start page, Yes to the warning; the restore job the
  // scheduler took and its report's end line.
  std::string StartAndWait(const std::string& frame, const std::string& shot) {
    Click("step3");
    EXPECT_TRUE(m_desktop->WaitDrawn(frame));
    Click("step4");
    EXPECT_TRUE(WaitUntil([&] { return Shown("5887").has_value(); }, 15)) << Hook("TREE");
    EXPECT_TRUE(m_desktop->WaitDrawn(frame));
    Click("5887");
    // The warning that the target is overwritten: Enter answers Yes.
    EXPECT_TRUE(WaitUntil([&] {
      std::istringstream in(Hook("TREE"));
      for (std::string line; std::getline(in, line);)
        if (line.rfind("dialog ", 0) == 0) return true;
      return false;
    }, 15)) << Hook("TREE");
    m_desktop->Screenshot(shot + "-confirm");
    Key("Return");
    int id = 0;
    std::string name;
    EXPECT_TRUE(WaitUntil([&] {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error)) {
        if (entry.path().extension() != ".bjf") continue;
        const std::string text = ReadWholeFile(entry.path().string());
        if (text.find("\"restore\"") == std::string::npos) continue;
        id = std::atoi(entry.path().stem().c_str());
        const size_t at = text.find(" name=\"");
        if (at != std::string::npos) name = text.substr(at + 7, text.find('"', at + 7) - at - 7);
      }
      return id > 0 && id != 41;
    }, 20)) << Hook("TREE");
    const std::string folder = m_road->DataFolder() + "/Reports/Restore/Image/" + name + "_" + std::to_string(id) + "_report";
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(folder); }, 60))
        << folder << "\n" << ReadUtf16File(m_road->ServiceLog()) << ReadWholeFile(m_road->SchedulerLog());
    const auto report = m_road->WaitForReport(folder, 120);
    EXPECT_TRUE(report) << m_road->Failure();
    if (!report) return {};
    EXPECT_TRUE(m_desktop->WaitDrawn(frame));
    m_desktop->Screenshot(shot);
    return report->endLine + "\n" + ::testing::PrintToString(report->kplLines);
  }

  // Run by scripts/gui-e2e: what the flow made stays in the folder it names.
  void KeepForGuiE2e(const std::vector<std::string>& names) {
    const char* keep = std::getenv("KEEPLINE_GUI_E2E_FOLDER");
    if (!keep || !*keep) return;
    const fs::path out(keep);
    fs::create_directories(out);
    for (const std::string& name : names) {
      const fs::path from = fs::exists(m_disks + "/" + name) ? fs::path(m_disks + "/" + name)
                                                              : fs::path(m_desktop->ArtefactFolder() + "/" + name);
      fs::remove_all(out / name);
      fs::copy(from, out / name, fs::copy_options::recursive);
    }
  }

  void ShotOfPage(const std::string& name, const std::string& page, const std::vector<Rect>& blanks = {}) {
    CompareShotOfPage(KEEPLINE_SOURCE_DIR "/vaultdesk/restore/wizard/tests/reference", name, page, {}, blanks);
  }


  std::string m_disks;
};

TEST_F(RestoreImageWindows, OnePartitionOfADiskSetIsRestoredOntoAPartitionOfAnotherDisk) {
  MakeDiskSet();
  if (HasFatalFailure()) return;
  const std::string before = ReadWholeFile(PartitionTarget());
  const std::string frame = OpenSetInThePanel();
  ASSERT_FALSE(frame.empty());
  // The panel: the set's disk with its two partitions below it.
  const std::vector<ListRow> panel = PanelRows();
  ASSERT_EQ(panel.size(), 3u) << RowsText();
  const std::string panelList = panel[0].list;
  // Each partition by its place on the imaged disk, its file system and
  // size: the letters the set stores (F:, G:) are the imaged machine's.
  EXPECT_NE(panel[1].cells.find("|Partition 1 (FAT16, "), std::string::npos) << RowsText();
  EXPECT_NE(panel[2].cells.find("|Partition 2 (FAT16, "), std::string::npos) << RowsText();
  for (const ListRow& row : panel) EXPECT_EQ(row.cells.find(":\\"), std::string::npos) << RowsText();
  EXPECT_EQ(RowsText(panelList).find("F:"), std::string::npos) << RowsText();
  EXPECT_EQ(RowsText(panelList).find("G:"), std::string::npos) << RowsText();
  // The second partition alone.
  ClickRow(panelList, "0.1");
  ASSERT_TRUE(WaitUntil([&] { return Ticked(panelList, "0.1") && !Ticked(panelList, "0.0"); }, 10)) << RowsText();
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ShotOfPage("restore-image-source", "imagesetpanel");

  // Step 2: the partition page with the machine's disks and their partitions.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("143").has_value() && FindRow("Disk 2", "0.1").has_value(); }, 15))
      << Hook("TREE");
  const std::string layout = RowsText("Disk ");
  // Each disk's summary names its volumes as a Linux user knows them: by
  // label or folder, not by drive letter.
  for (const char* volume : {"SYSTEM, DATA", "KEEP, OLD"}) EXPECT_NE(layout.find(volume), std::string::npos) << volume << layout;
  EXPECT_EQ(layout.find(":\\"), std::string::npos) << layout;
  ClickRow("Disk 2", "0.1");
  ASSERT_TRUE(WaitUntil([&] { return Ticked("Disk 2", "0.1"); }, 10)) << RowsText();
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ShotOfPage("restore-image-partition", "143");

  const std::string end = StartAndWait(frame, "restore-partition");
  ASSERT_EQ(end.substr(0, 6), "KPL040") << end << ReadUtf16File(m_road->ServiceLog());
  EXPECT_NE(ReadUtf16File(m_road->ServiceLog()).find("Get a image restore job."), std::string::npos)
      << "a partition restore, not a disk restore";

  // The second partition of the target holds the source's files, and
  // nothing else on that disk changed.
  CheckAndCopyOut(PartitionTarget(), kSecondStart, m_disks + "/restored");
  const auto diff = RunProgram({"diff", "-r", m_disks + "/files", m_disks + "/restored"});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  const std::string after = ReadWholeFile(PartitionTarget());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, kSecondStart * 512), before.substr(0, kSecondStart * 512))
      << "the table and the first partition stay";
  EXPECT_EQ(imagetest::SfdiskJson(PartitionTarget()), imagetest::SfdiskJson(SourceDisk()));
  if (const char* keep = std::getenv("KEEPLINE_GUI_E2E_FOLDER"); keep && *keep) {
    fs::copy_file(PartitionTarget(), m_disks + "/restored.img");
    WriteWholeFile(m_disks + "/partition", "2\n");
    KeepForGuiE2e({"files", "source.img", "restored.img", "restored", "partition", "restore-partition.png"});
  }
}

TEST_F(RestoreImageWindows, AWholeDiskSetIsRestoredOntoAnotherDisk) {
  MakeDiskSet();
  if (HasFatalFailure()) return;
  const std::string frame = OpenSetInThePanel();
  ASSERT_FALSE(frame.empty());
  const std::vector<ListRow> panel = PanelRows();
  ASSERT_EQ(panel.size(), 3u) << RowsText();
  const std::string panelList = panel[0].list;
  // The disk's row ticks the whole set.
  ClickRow(panelList, "0");
  ASSERT_TRUE(WaitUntil([&] { return Ticked(panelList, "0.0") && Ticked(panelList, "0.1"); }, 10)) << RowsText();

  // Step 2: the disk page lists the disks that may take the set.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("1412").has_value() && FindRow("All Hard Discs", "0").has_value(); }, 15))
      << Hook("TREE");
  std::optional<ListRow> target;
  ASSERT_TRUE(WaitUntil([&] {
    for (const ListRow& row : Rows())
      if (row.list == "All Hard Discs" && row.cells.find("Hard Disk 3") != std::string::npos) target = row;
    return target && target->rect.h > 0;
  }, 15)) << RowsText();
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-image-disk-page");
  ClickAt(*target);
  ASSERT_TRUE(WaitUntil([&] { return Ticked("All Hard Discs", target->at); }, 10)) << RowsText();
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ShotOfPage("restore-image-disk", "1412");

  const std::string end = StartAndWait(frame, "restore-disk");
  ASSERT_EQ(end.substr(0, 6), "KPL040") << end << ReadUtf16File(m_road->ServiceLog());
  EXPECT_NE(ReadUtf16File(m_road->ServiceLog()).find("Get a restore hd job."), std::string::npos)
      << "a disk restore, not a partition restore";
  EXPECT_EQ(imagetest::SfdiskJson(DiskTarget()), imagetest::SfdiskJson(SourceDisk()));
  for (const auto& [start, name] : std::vector<std::pair<std::uint64_t, std::string>>{{kFirstStart, "first"},
                                                                                      {kSecondStart, "second"}}) {
    CheckAndCopyOut(SourceDisk(), start, m_disks + "/" + name + "-source");
    CheckAndCopyOut(DiskTarget(), start, m_disks + "/" + name + "-restored");
    const auto diff = RunProgram({"diff", "-r", m_disks + "/" + name + "-source", m_disks + "/" + name + "-restored"});
    EXPECT_EQ(diff.exitCode, 0) << name << ": " << diff.output;
  }
}

// A saved whole-disk restore job opened to be edited (the open-job command
// past its file dialog): the restore page opens the job's set in the image
// set panel with every partition of it ticked again, as the job restores
// them.
TEST_F(RestoreImageWindows, AnEditedWholeDiskRestoreJobOpensWithItsPartitionsTicked) {
  MakeDiskSet();
  if (HasFatalFailure()) return;
  const std::string job = Home() + "/edited.bjf";
  WriteWholeFile(job,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"77\" name=\"Edited\" major_type=\"image\" "
                 "minor_type=\"restore\"><source><host name=\"local\"><filesystem><node path=\"C:\\sets\\DiskSet.QPS\"/>"
                 "</filesystem></host></source><destination><path hd_number=\"2\"/></destination></job_def>\n");
  ASSERT_EQ(::chmod(job.c_str(), 0644), 0);
  Start();
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-restore-image.log");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ASSERT_EQ("OK", Hook("OPEN " + job));
  // The set's disk and its two partitions, both ticked.
  std::vector<ListRow> panel;
  ASSERT_TRUE(WaitUntil([&] {
    panel = PanelRows();
    return panel.size() == 3u && Ticked(panel[0].list, "0.0") && Ticked(panel[0].list, "0.1");
  }, 30)) << RowsText() << Hook("TREE");
  EXPECT_NE(panel[1].cells.find("|Partition 1 (FAT16, "), std::string::npos) << RowsText();
  EXPECT_NE(panel[2].cells.find("|Partition 2 (FAT16, "), std::string::npos) << RowsText();
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-image-edited-job");
}

}  // namespace
