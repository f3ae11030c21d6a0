// The destination page of file and image jobs over a drive table of
// temporary folders and a simulated optical drive: the types each job kind
// offers and the document flags they set, choices dropped with a change of
// tree, the emergency image, a changed job's stored destinations put back,
// the properties panel and the disc count.
#include "vaultdesk/backup/destination/tests/DestinationTestSupport.h"

#include "vaultdesk/backup/destination/DestinationStrings.h"
#include "vaultdesk/backup/destination/WhereToPage.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/jobs/LoadedJobItems.h"

#include "jobdef/document/OptionFiles.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/UserFolders.h"
#include "platform/optical/Drive.h"
#include "platform/optical/SimulatedDrive.h"

#include "testing/SpawnLogged.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace vaultdesk::backup;
using destination_test::U8;
using vaultdesk::options::FakeOptionPageControls;
using vaultdesk::options::kChecked;
using vaultdesk::options::kNotifyChanged;
using vaultdesk::options::kNotifyClicked;
using vaultdesk::options::kNotifySelChange;

namespace {

// Depth-first search that tests the node itself before its children and ignores case, so "o:" also
// finds "O:". It walks only children already listed and opens nothing: a folder below an unopened
// drive gives null. A null node gives null too. The tree keeps ownership of what is returned.
CLocationNode* FindPath(CLocationNode* node, const char16_t* path) {
  if (!node) return nullptr;
  if (platform::EqualsNoCase(node->GetPath().str(), path)) return node;
  for (const auto& child : node->Children())
    if (CLocationNode* found = FindPath(child.get(), path)) return found;
  return nullptr;
}

// UTF-8 strings let a failed comparison print readable text.
std::vector<std::string> Texts(const std::vector<CString>& items) {
  std::vector<std::string> out;
  for (const CString& s : items) out.push_back(U8(s));
  return out;
}

// Asks through the same question the document puts to the page and keeps the order and spelling of
// the answer, so the comparisons made with it are sensitive to order and case.
std::vector<std::string> Chosen(CBackupWhereToPage& page) {
  std::vector<CLocationNode*> nodes;
  page.GetChosenDestinations(nodes);
  std::vector<std::string> out;
  for (CLocationNode* n : nodes) out.push_back(U8(n->GetPath()));
  return out;
}

// One document, one host and one set of fake controls serve each page a test makes, so state left
// by an earlier page is still there for the next. The page keeps references to these members;
// tests hold it in a local, which is destroyed before the fixture.
class DestinationPageTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Parents are created too: "d/Backup/Old" gives drive D both a Backup folder and a second
    // level below it, which the stored destination test needs.
    for (const char* dir : {"c", "d/Data", "d/Backup/Old", "e/Copies", "opt"}) fs::create_directories(Root().Under(dir));
    // The letters stand for the folders just made, and O is the optical drive. The simulated drive
    // and the drive object below must use the same opt/o folder as this entry.
    Root().WritePlatformIni("[drives]\nC=c\nD=d\nE=e\nO=;optical=opt/o\n");
    // A skip or a failed assertion in SetUp keeps the test body from running, so no body meets the
    // null drive or document.
    if (platform::GetDriveTypeW(u"C:\\") != DRIVE_FIXED) GTEST_SKIP() << "the temporary folder is no fixed disk here";
    m_sim = std::make_unique<platform::SimulatedDrive>(Root().Under("opt/o"));
    ASSERT_EQ(m_sim->Create(), platform::kOptOk);
    m_drive = std::make_unique<platform::CDriveEx>(u'O', Root().Under("opt/o"));
    m_doc = destination_test::MakeDocument(m_ui);
    m_doc->m_jobKind = kJobKindFileBackup;
  }

  // The page as the backup page makes it, its window initialised.
  std::unique_ptr<CBackupWhereToPage> MakePage() {
    BackupStepContext context{m_doc.get(), &m_host, &m_ui, {}};
    WhereToEnvironment environment;
    // Counts each look for drives and hands out a raw pointer; the fixture keeps the drive, which
    // has to outlive the page's trees.
    environment.opticalDrives = [this] {
      ++m_driveLooks;
      return std::vector<platform::CDrive*>{m_drive.get()};
    };
    // Two attempts, one millisecond apart, keep the probing of the optical drive from holding the
    // tests up.
    environment.probe.retryInterval = std::chrono::milliseconds(1);
    environment.probe.maxAttempts = 2;
    // Fixed facts replace ReadComputerFacts, which a null function would select, so the panel's
    // texts don't depend on the machine. The blanks around PC1 are deliberate: the panel test
    // expects them trimmed.
    environment.computerFacts = [] {
      ComputerFacts f;
      f.name = u" PC1 ";
      f.workgroup = u"HOME";
      f.owner = u"Linux 6.1";
      f.system = u"Debian";
      f.processor = u"Test CPU";
      f.memory = u"2048 MB";
      return f;
    };
    auto page = std::make_unique<CBackupWhereToPage>(context, m_controls, m_panel, m_trees, std::move(environment));
    // The page joins the document's views before its first events run, so a lookup of the
    // destination view during them can find it.
    m_doc->AddView(page.get());
    page->OnInitDialog();
    page->OnShowWindow();  // the first show after the window was made
    return page;
  }

  // The user picks the combo entry of `text`.
  void ChooseType(CBackupWhereToPage& page, UINT text) {
    // The entry is found by its text because its row depends on the job: "Optical drive" is row 2
    // of a file job's four entries but row 0 when an emergency image leaves only that one. If the
    // text isn't offered, the selection stays as it was and the command below is still sent.
    const std::vector<CString> items = m_controls.GetItems(kIdDestinationType);
    for (int i = 0; i < static_cast<int>(items.size()); ++i)
      if (items[static_cast<std::size_t>(i)] == DestinationText(text)) m_controls.SetSelection(kIdDestinationType, i);
    page.OnCommand(kIdDestinationType, kNotifySelChange);
  }

  // Works on the tree now shown. A path not yet listed makes it open each drive once and search
  // again from the root, so it reaches "d:\Backup" but not a folder one level deeper unless that
  // was listed before. A failed ASSERT_NE leaves only this helper; the calling test goes on.
  void Toggle(CBackupWhereToPage& page, const char16_t* path) {
    CLocationNode* root = page.SelectionOf(page.GetDestinationType()).GetRoot();
    CLocationNode* node = FindPath(root, path);
    if (!node) {
      // A folder: its drive opened first, as the view does.
      for (const auto& drive : root->Children()) page.DestModelOf(page.GetDestinationType())->Expand(drive.get());
      node = FindPath(root, path);
    }
    ASSERT_NE(node, nullptr) << U8(CString(path));
    EXPECT_TRUE(page.ToggleItem(node));
  }

  // Members are destroyed in reverse order, so the document made with m_ui goes before it, and the
  // drive goes before the simulation behind it.
  FakeUiServices m_ui;
  destination_test::FakeHost m_host;
  destination_test::RecordingTrees m_trees;
  // The page takes its own controls and the panel's as two separate sets. A check must ask the
  // right one: the type combo, name and description are in m_controls, the captions, values, usage
  // bar and emergency box in m_panel.
  FakeOptionPageControls m_controls, m_panel;
  std::unique_ptr<platform::SimulatedDrive> m_sim;
  std::unique_ptr<platform::CDriveEx> m_drive;
  std::unique_ptr<CTarvik32Doc> m_doc;
  int m_driveLooks = 0;
};

// An image type of 1 narrows the list for an image job only: the second case sets it on a file job
// and still expects four entries. The combo is shared by the pages, so each page has to replace
// the entries of the one before rather than add to them.
TEST_F(DestinationPageTest, EachJobKindOffersItsTypesAndEachTypeSetsTheDocumentFlags) {
  struct Case {
    DWORD kind;
    DWORD imageType;
    std::vector<std::string> items;
    int tree;
  };
  const Case cases[] = {
      {kJobKindFileBackup, 0, {"Local folder", "Network", "Optical drive", "FTP server"}, kDestinationLocal},
      {kJobKindFileBackup, 1, {"Local folder", "Network", "Optical drive", "FTP server"}, kDestinationLocal},
      {kJobKindImage, 0, {"Local folder", "Network", "Optical drive"}, kDestinationLocal},
      {kJobKindImage, 1, {"Optical drive"}, kDestinationOptical},
  };
  for (const Case& c : cases) {
    m_doc->m_jobKind = c.kind;
    m_doc->m_imageType = c.imageType;
    auto page = MakePage();
    const std::string what = "kind " + std::to_string(c.kind) + " emergency " + std::to_string(c.imageType);
    EXPECT_EQ(Texts(m_controls.GetItems(kIdDestinationType)), c.items) << what;
    EXPECT_EQ(page->GetDestinationType(), c.tree) << what;
    EXPECT_EQ(m_trees.shown.back(), c.tree) << what;
    EXPECT_EQ(m_panel.IsEnabled(kIdEmergencyImage), c.kind == kJobKindImage) << what;
    EXPECT_EQ(m_doc->m_options.opticalDestination, c.tree == kDestinationOptical ? 1u : 0u) << what;
    // The page is destroyed at the end of this pass while the document lives on, so it leaves the
    // document's views first.
    m_doc->RemoveView(page.get());
  }

  // Every type of a file job: its tree and flags.
  m_doc->m_jobKind = kJobKindFileBackup;
  // The last case above left an emergency image in the document.
  m_doc->m_imageType = 0;
  auto page = MakePage();
  // The order matters: each flag is first set and then expected to be cleared by the next choice.
  // Optical sets its flag, FTP must clear it and set its own, and the local folder at the end must
  // bring both back to 0.
  const struct {
    UINT text;
    int type;
    DWORD optical, ftp;
  } types[] = {{481, kDestinationNetwork, 0, 0}, {482, kDestinationOptical, 1, 0}, {483, kDestinationFtp, 0, 1},
               {480, kDestinationLocal, 0, 0}};
  for (const auto& t : types) {
    ChooseType(*page, t.text);
    EXPECT_EQ(page->GetDestinationType(), t.type) << t.text;
    EXPECT_EQ(m_trees.shown.back(), t.type) << t.text;
    EXPECT_EQ(m_doc->m_options.opticalDestination, t.optical) << t.text;
    EXPECT_EQ(m_doc->m_options.ftpDestination, t.ftp) << t.text;
  }
  // The document's writers find the page as its destination view.
  EXPECT_EQ(m_doc->GetBackupWhereToView(), page.get());
}

TEST_F(DestinationPageTest, ChoicesStayInTheTreeShownAndGoWithAChangeOfTree) {
  auto page = MakePage();
  EXPECT_TRUE(Chosen(*page).empty()) << "nothing checked, nothing chosen";
  // Drive E is checked before a folder of D although D comes first in the drive table, so the
  // result below shows the order of checking and not that of the tree. The folder also needs its
  // drive opened, which Toggle does.
  Toggle(*page, u"e:");
  Toggle(*page, u"d:\\Backup");
  EXPECT_EQ(Chosen(*page), (std::vector<std::string>{"e:", "d:\\Backup"})) << "in the order checked";
  // The list's rows move with the panel's buttons.
  EXPECT_EQ(page->OnMoveDown(0), 1);
  // Reading the order back through the page shows that the buttons move the selection itself,
  // which is what the document gets, and not just the rows of the list.
  EXPECT_EQ(Chosen(*page), (std::vector<std::string>{"d:\\Backup", "e:"}));
  EXPECT_EQ(page->OnMoveDown(1), -1) << "past the end";
  // With two rows, row 1 was the last, so the refused move above must have left the order alone.
  // Moving row 1 up then restores the first order.
  EXPECT_EQ(page->OnMoveUp(1), 0);
  EXPECT_EQ(Chosen(*page), (std::vector<std::string>{"e:", "d:\\Backup"}));

  ChooseType(*page, 483);
  EXPECT_TRUE(Chosen(*page).empty()) << "the FTP tree has its own choice";
  ChooseType(*page, 480);
  EXPECT_TRUE(Chosen(*page).empty()) << "the local tree filled anew: what was chosen before is dropped";
}

TEST_F(DestinationPageTest, TheOpticalDrivesAreLookedForEachTimeTheTypeIsChosen) {
  auto page = MakePage();
  EXPECT_EQ(m_driveLooks, 0);
  ChooseType(*page, 482);
  // The same entry is picked twice on purpose: choosing the type already shown must look for the
  // drives again, which gives 2 and not 1.
  ChooseType(*page, 482);
  EXPECT_EQ(m_driveLooks, 2);
  EXPECT_NE(FindPath(page->SelectionOf(kDestinationOptical).GetRoot(), u"o:"), nullptr) << "the drive is listed";
}

TEST_F(DestinationPageTest, FtpEntryFollowsTheJobKindAndTheEmergencyBoxLeavesOnlyTheOpticalDrive) {
  auto page = MakePage();
  ASSERT_EQ(m_controls.GetItems(kIdDestinationType).size(), 4u);
  // The FTP tree is on show when the job kind changes, so the page has to leave a type that its
  // new list no longer offers.
  ChooseType(*page, 483);
  // The job becomes an image job; the page is shown again.
  m_doc->m_jobKind = kJobKindImage;
  page->OnShowWindow();
  EXPECT_EQ(Texts(m_controls.GetItems(kIdDestinationType)),
            (std::vector<std::string>{"Local folder", "Network", "Optical drive"}));
  EXPECT_NE(page->GetDestinationType(), kDestinationFtp);
  EXPECT_EQ(m_host.destinationKindSeen, static_cast<int>(kJobKindImage));

  // The emergency box checked; back on the page later: the optical drive only.
  m_panel.SetCheck(kIdEmergencyImage, kChecked);
  // SetCheck only changes the fake's state; this command is what tells the page of the click. The
  // document's image type follows at once, while the list is checked only after the page is shown
  // again.
  page->OnPanelCommand(kIdEmergencyImage, kNotifyClicked);
  EXPECT_EQ(m_doc->m_imageType, 1u);
  page->OnShowWindow();
  EXPECT_EQ(Texts(m_controls.GetItems(kIdDestinationType)), (std::vector<std::string>{"Optical drive"}));
  EXPECT_EQ(page->GetDestinationType(), kDestinationOptical);
  EXPECT_EQ(m_doc->m_options.opticalDestination, 1u);

  // Back to a file job: the four entries again.
  m_doc->m_jobKind = kJobKindFileBackup;
  // The test changes the job kind alone and leaves m_imageType as it is: a file job offers its
  // four entries whatever the image type.
  page->OnShowWindow();
  EXPECT_EQ(m_controls.GetItems(kIdDestinationType).size(), 4u);
  EXPECT_EQ(page->GetDestinationType(), kDestinationLocal);
}

TEST_F(DestinationPageTest, NameAndDescriptionOfNewAndChangedJobs) {
  // Texts from an earlier job are put in first, so the checks below prove that a new job replaces
  // the name and empties the description.
  m_doc->m_backupJobName = u"left over";
  m_doc->m_description = u"left over";
  auto page = MakePage();
  EXPECT_EQ(U8(m_controls.GetText(kIdWhereJobName)), U8(m_doc->MakeDefaultJobName())) << "a new job: a new name";
  EXPECT_TRUE(m_controls.GetText(kIdJobDescription).IsEmpty());
  // The two limits are written out as numbers, so a change of kWhereJobNameLimit or
  // kDescriptionLimit has to be made here as well.
  EXPECT_EQ(m_controls.limits[kIdWhereJobName], 130);
  EXPECT_EQ(m_controls.limits[kIdJobDescription], 256);
  EXPECT_TRUE(m_controls.hidden.count(kIdWhereFileName)) << "the file name button is hidden";
  // The blanks stay in the document exactly as typed; only the preset of the file name dialog is
  // trimmed.
  m_controls.SetText(kIdWhereJobName, u" Nightly ");
  page->OnCommand(kIdWhereJobName, kNotifyChanged);
  m_controls.SetText(kIdJobDescription, u" all of D ");
  page->OnCommand(kIdJobDescription, kNotifyChanged);
  EXPECT_EQ(U8(m_doc->m_backupJobName), " Nightly ");
  EXPECT_EQ(U8(m_doc->m_description), " all of D ");

  // The file name dialog: OK puts its name in, Cancel leaves the field.
  m_ui.fileNameAnswers = {CString(u"PC1_Nightly"), CString()};
  page->OnCommand(kIdWhereFileName, kNotifyClicked);
  EXPECT_EQ(U8(m_ui.fileNamePresets.at(0)), "Nightly") << "the dialog gets the trimmed name";
  EXPECT_EQ(U8(m_doc->m_backupJobName), "PC1_Nightly");
  page->OnCommand(kIdWhereFileName, kNotifyClicked);
  EXPECT_EQ(U8(m_controls.GetText(kIdWhereJobName)), "PC1_Nightly");

  // A changed job keeps the loaded name.
  m_doc->GetLoadedJobItems()->m_jobName = u"Weekly";
  // The wizard mode decides where the name comes from: with a job being changed, loading takes the
  // name of the loaded items in place of the one typed above.
  m_host.wizardMode = kModeChangeFile;
  page->LoadFromDocument();
  EXPECT_EQ(U8(m_controls.GetText(kIdWhereJobName)), "Weekly");
}

TEST_F(DestinationPageTest, RefreshTakesTheNameOfTheJobBeingChangedOrANewOne) {
  const struct {
    int mode;
    DWORD kind;
    bool emergencyEnabled;
    bool nameOfTheFile;
  } cases[] = {
      {kModeChangeFile, kJobKindFileBackup, false, true},
      {kModeChangeImage, kJobKindImage, true, true},
      {kModeNewImage, kJobKindImage, true, false},
  };
  for (const auto& c : cases) {
    m_doc->m_jobKind = c.kind;
    m_doc->m_imageType = 1;
    m_doc->m_description = u"kept?";
    // The loaded name is set for the new image job as well, so finding the default name there
    // shows that it was passed over.
    m_doc->GetLoadedJobItems()->m_jobName = u"From the job file";
    m_host.wizardMode = c.mode;
    auto page = MakePage();
    // Checked by hand after the page is made, so that the unchecked box expected of a changed
    // image job can only come from OnRefresh.
    m_panel.SetCheck(kIdEmergencyImage, kChecked);
    page->OnRefresh();
    const std::string what = "mode " + std::to_string(c.mode);
    EXPECT_EQ(m_panel.IsEnabled(kIdEmergencyImage), c.emergencyEnabled) << what;
    if (c.mode == kModeChangeImage) {
      EXPECT_EQ(m_doc->m_imageType, 0u) << "a changed image job starts as a drive image";
      EXPECT_EQ(m_panel.GetCheck(kIdEmergencyImage), vaultdesk::options::kUnchecked);
    }
    // MakePage leaves jobNameById null, so the name of a job being changed comes from the loaded
    // items.
    EXPECT_EQ(U8(m_controls.GetText(kIdWhereJobName)),
              c.nameOfTheFile ? "From the job file" : U8(m_doc->MakeDefaultJobName()))
        << what;
    if (!c.nameOfTheFile) {
      EXPECT_TRUE(m_doc->m_description.IsEmpty()) << what;
    }
  }
}

TEST_F(DestinationPageTest, AChangedJobOpensWithItsStoredDestinationsChecked) {
  struct Case {
    std::vector<std::pair<const char16_t*, DWORD>> stored;
    DWORD kind;
    int tree;
    std::vector<std::string> chosen;
  };
  // Chosen paths carry the tree's spelling, not the stored one: "E:\" comes back as "e:" and
  // "D:\Backup\Old" as "d:\Backup\Old", while the optical tree keeps "O:". The folder lies two
  // levels down, so the page must open the drive and Backup by itself to find it.
  const Case cases[] = {
      {{{u"O:", CLocationNode::kKindOpticalDrive}}, kJobKindFileBackup, kDestinationOptical, {"O:"}},
      {{{u"D:\\Backup\\Old", CLocationNode::kKindLocalDrive}, {u"E:\\", CLocationNode::kKindLocalDrive}},
       kJobKindImage,
       kDestinationLocal,
       {"d:\\Backup\\Old", "e:"}},
  };
  for (const Case& c : cases) {
    m_doc->m_jobKind = c.kind;
    LocationItemList nodes;
    for (const auto& [path, kind] : c.stored) {
      auto node = std::make_unique<CFileSystemNode>(CString(path));
      // The stored kind goes with the path and decides the tree: the optical kind has to open the
      // optical tree. A folder carries the kind of the drive it is on.
      node->SetKind(kind);
      nodes.push_back(std::move(node));
    }
    // Ownership of the nodes passes to the loaded items. This and the wizard mode have to be set
    // before MakePage, whose first events put the stored destinations back.
    m_doc->GetLoadedJobItems()->SetBackupDestinations(std::move(nodes));
    m_doc->GetLoadedJobItems()->m_jobName = u"Stored";
    m_host.wizardMode = c.kind == kJobKindImage ? kModeChangeImage : kModeChangeFile;
    auto page = MakePage();
    EXPECT_EQ(page->GetDestinationType(), c.tree);
    EXPECT_EQ(Chosen(*page), c.chosen);
    EXPECT_TRUE(m_ui.messages.empty()) << "every stored place was found";
    EXPECT_EQ(U8(m_doc->m_backupJobName), "Stored");
    // The combo must agree with the tree, since the page switched type without a choice by the
    // user.
    if (c.tree == kDestinationOptical) {
      EXPECT_EQ(Texts(m_controls.GetItems(kIdDestinationType))[static_cast<std::size_t>(
                    m_controls.GetSelection(kIdDestinationType))],
                "Optical drive");
    }
    m_doc->RemoveView(page.get());
  }
}

TEST_F(DestinationPageTest, ThePanelTellsOfThisComputerAndOfTheSelectedDrive) {
  auto page = MakePage();
  CBackupWhereProperties& panel = page->Properties();
  // With no item selected the panel shows the computer in the wide layout; selecting a drive below
  // switches it to the compact one and brings the usage bar and legend out.
  EXPECT_EQ(panel.GetLayout(), CBackupWhereProperties::Layout::kWide);
  EXPECT_EQ(U8(m_panel.GetText(kIdCaptionFirst)), "Computer name");
  EXPECT_EQ(U8(m_panel.GetText(kIdValueFirst)), "PC1") << "values trimmed";
  // The fifth row joins two facts: the processor, a tab and line break, then the memory with "
  // RAM" added.
  EXPECT_EQ(U8(m_panel.GetText(kIdValueFirst + 4)), "Test CPU\t\r\n2048 MB RAM");
  EXPECT_TRUE(m_panel.hidden.count(kIdUsageBar));

  CLocationNode* d = FindPath(page->SelectionOf(kDestinationLocal).GetRoot(), u"d:");
  ASSERT_NE(d, nullptr);
  page->OnTreeSelection(d);
  EXPECT_EQ(panel.GetLayout(), CBackupWhereProperties::Layout::kCompact);
  EXPECT_EQ(U8(m_panel.GetText(kIdCaptionFirst)), "Capacity");
  // The size is that of the disk the tests run on, so only its presence can be checked.
  EXPECT_FALSE(m_panel.GetText(kIdValueFirst).IsEmpty()) << "the drive's size";
  EXPECT_FALSE(m_panel.hidden.count(kIdUsageBar));
  EXPECT_FALSE(m_panel.hidden.count(kIdLegendFree));

  // The FTP tree: server, user and port; no bar, no legend.
  ChooseType(*page, 483);
  EXPECT_EQ(U8(m_panel.GetText(kIdCaptionFirst + 2)), "Port");
  // The bar and legend were visible for drive D just before, so this shows that the change to the
  // FTP tree hides them again.
  EXPECT_TRUE(m_panel.hidden.count(kIdUsageBar));
  EXPECT_TRUE(m_panel.hidden.count(kIdLegendUsed));
}

// The machine's own facts: "Owner" is the user who owns the home folder,
// not the kernel's version; the second caption is the network the machine
// is in.
TEST_F(DestinationPageTest, TheComputersOwnerIsTheHomeFoldersOwnerNotTheKernel) {
  // The process id in the name keeps test runs at the same time apart.
  const fs::path folder = fs::temp_directory_path() / ("owner-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // A new folder belongs to the effective user of the process, hence geteuid and not getuid.
  struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(U8(OwnerOfFolder(folder.string())), me->pw_name);
  EXPECT_TRUE(OwnerOfFolder((folder / "none").string()).IsEmpty());
  fs::remove_all(folder);

  // Called directly, so these are the machine's real facts and not the fixed ones MakePage gives
  // the page.
  const ComputerFacts facts = ReadComputerFacts();
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(U8(facts.owner), U8(OwnerOfFolder(platform::UserHomeFolder())));
  EXPECT_EQ(U8(facts.owner).find(names.release), std::string::npos) << "not the kernel's version";
  EXPECT_EQ(U8(facts.system).find(names.release), std::string::npos) << "the distribution, not the kernel";
  EXPECT_EQ(U8(DestinationText(611)), "Network");
}

// The FTP tree's menu: a new site through the site editor (caption 850)
// lands in the tree and the site file; the panel tells of the site selected
// after a change and of nothing once the site is deleted.
TEST_F(DestinationPageTest, TheFtpMenuAddsASiteAndAfterADeleteThePanelKeepsNoneOfIt) {
  // HOME points into the temporary root before the page is made, so the site file read and written
  // here is not the user's own. Being declared first, it also outlasts the page.
  keepline::testing::ScopedEnvVar home("HOME", Root().Under("home").c_str());
  auto page = MakePage();
  ChooseType(*page, 483);
  CLocationNode* root = page->SelectionOf(kDestinationFtp).GetRoot();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetChildCount(), 0);
  m_ui.siteEditorAnswer = kIdOk;
  // Plays the user filling in the site editor; the OK answer set above makes the model accept the
  // entry.
  m_ui.siteEdit = [](CFtpSiteNode& site) { site.SetConnection(u"192.0.2.9", 2121, u"keeper", u"pw-9"); };
  ASSERT_EQ(page->FtpModel().RunMenuCommand(kFtpMenuNewSite, root), 0);
  EXPECT_EQ(m_ui.siteEditorCaptions, (std::vector<UINT>{850}));
  ASSERT_EQ(root->GetChildCount(), 1);
  CLocationNode* site = root->GetChild(0);
  page->OnFtpSitesChanged(site);
  EXPECT_EQ(U8(m_panel.GetText(kIdValueFirst)), "192.0.2.9");
  EXPECT_EQ(U8(m_panel.GetText(kIdValueFirst + 1)), "keeper");
  EXPECT_EQ(U8(m_panel.GetText(kIdValueFirst + 2)), "2121");
  // The password was given to the site but must not appear in a row of the panel.
  for (int row = 0; row < kPanelRows; ++row) EXPECT_NE(U8(m_panel.GetText(kIdValueFirst + row)), "pw-9");
  FtpSiteList saved;
  LoadFtpSites(saved);
  ASSERT_EQ(saved.size(), 1u);

  ASSERT_EQ(page->FtpModel().RunMenuCommand(kFtpMenuDeleteSite, site), 0);
  // The deleted site must not be used again, so the root is passed as the selected item, for which
  // the panel shows nothing.
  page->OnFtpSitesChanged(root);
  for (int row = 0; row < kPanelRows; ++row)
    EXPECT_EQ(U8(m_panel.GetText(kIdValueFirst + row)), "") << "row " << row;
  // Emptied first, so that the check below depends on the site file alone and not on the entry
  // loaded before.
  saved.clear();
  LoadFtpSites(saved);
  EXPECT_TRUE(saved.empty());
}

// A changed file job that went to a folder of an FTP site: the FTP tree
// opens on the real server on loopback with the stored folder chosen, and
// the site's connection goes with the job.
TEST_F(DestinationPageTest, AChangedFtpJobOpensWithItsStoredFolderChosenOnTheServer) {
  const fs::path work = Root().Under("ftp");
  // The weekly folder has a subfolder and a sibling, so the check of the chosen paths also shows
  // that neither is chosen along with it.
  fs::create_directories(work / "served/weekly/sub");
  fs::create_directories(work / "served/daily");
  keepline::testing::ScopedEnvVar home("HOME", Root().Under("home").c_str());
  pid_t server = -1;
  ASSERT_TRUE(testing_support::SpawnLogged({"/usr/bin/python3", FTP_TEST_SERVER, "--root", (work / "served").string(),
                                            "--user", "backup", "--password", "pw-123456", "--port-file",
                                            (work / "port").string(), "--log", (work / "commands").string(),
                                            "--connections", (work / "connections").string()},
                                           (work / "server.out").string(), &server));
  // Ends and reaps the server on each way out of the test, including a failed assertion below. The
  // page is declared later and so is destroyed while the server still runs.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{server};
  // The server picks its port and writes it to this file, whose appearance is the sign that it can
  // be read.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(work / "port"); }, 30));
  const DWORD port = static_cast<DWORD>(std::stoi(keepline::testing::ReadWholeFile((work / "port").string())));
  FtpSiteList sites;
  sites.push_back(std::make_unique<CFtpSiteNode>(u"127.0.0.1", u"backup", u"pw-123456", port));
  // The site is stored twice with the same connection: in the site file, which fills the FTP tree,
  // and in the loaded job, which names the folder to choose in it.
  ASSERT_TRUE(SaveFtpSites(sites));

  auto stored = std::make_unique<CFtpSiteNode>(u"127.0.0.1", u"backup", u"pw-123456", port);
  stored->AddFolder(u"/weekly");
  m_doc->GetLoadedJobItems()->m_ftpSite = std::move(stored);
  m_doc->GetLoadedJobItems()->m_jobName = u"To the server";
  m_host.wizardMode = kModeChangeFile;
  auto page = MakePage();
  EXPECT_EQ(page->GetDestinationType(), kDestinationFtp);
  EXPECT_EQ(m_doc->m_options.ftpDestination, 1u);
  EXPECT_EQ(Chosen(*page), (std::vector<std::string>{"/weekly"}));
  EXPECT_EQ(U8(m_doc->m_options.ftpServer), "127.0.0.1");
  EXPECT_EQ(U8(m_doc->m_options.ftpUser), "backup");
  EXPECT_EQ(U8(m_doc->m_options.ftpPassword), "pw-123456");
  EXPECT_EQ(m_doc->m_options.ftpPort, port);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(m_ui.messages.empty()) << U8(m_ui.messages.front().text);
}

// Whole discs are counted, rounded up: 1500 MB on 700 MB discs gives 3, 1400 MB exactly 2, and one
// byte more gives 3 again. No data still needs one disc, and a capacity text that is empty or
// holds no number counts as 0, which gives 1 as well.
TEST(DiscCountTest, TheDataRoundedUpToWholeDiscs) {
  constexpr std::uint64_t kMB = 1048576;
  const struct {
    std::uint64_t total;
    const char16_t* capacity;
    const char* discs;
  } cases[] = {
      {1500 * kMB, u"700 MB", "3"}, {1400 * kMB, u"700 MB", "2"}, {1400 * kMB + 1, u"700MB", "3"},
      {0, u"700 MB", "1"},          {5 * kMB, u" 4482 MB ", "1"}, {5 * kMB, u"", "1"},
      {5 * kMB, u"N/A", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(DiscCountText(c.total, c.capacity)), c.discs) << U8(CString(c.capacity));
}

}  // namespace
