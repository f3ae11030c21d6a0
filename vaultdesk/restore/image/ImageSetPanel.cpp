/*
 * Shows the contents of a backup image set as a map of tickable rows and turns the ticks into
 * paths and facts for a restore. SetImage stores path and mode and calls Refresh, which drops the
 * old state, builds one map through the engine library, updates the scroll bars and tells the
 * view. The builders create location nodes and rows that point at them, so the nodes must outlive
 * the maps. Ticks return through the map's callback into m_selection, which the getters read or
 * collect again. A set that cannot be opened leaves the panel without a map or with fewer rows.
 */
#include "vaultdesk/restore/image/ImageSetPanel.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/UiServices.h"
#include "jobdef/jobfiles/ImgcoreClient.h"
#include "platform/paths/PathMap.h"
#include "platform/resources/StringResources.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/shell/DisplayFormat.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace vaultdesk::restore {

namespace {

// Placeholders are filled by position: the partition name takes file system, total size and used
// size, the not-loaded message takes library name, error number and error text. A reworded text
// must keep their order and types.
constexpr platform::StringResource kImageRestoreTexts[] = {
    {kIdsBackupTime, u"Backup time"},
    {kMsgPasswordDialogFailed, u"The password dialog could not be shown. Try again, or restart the program."},
    {kIdsImageSetRoot, u"Image Backup Set"},
    {kIdsPartitionImageName, u"Partition (%s, %s)  Used: %s"},
    {kMsgImgcoreNotLoaded, u"The image engine library %s could not be loaded (error %d: %s). Reinstall the program."},
    {kMsgImgcoreExportMissing, u"The image engine library %s is out of date. Reinstall the program."},
    {808, u"Choose where the image is restored"},
    {348, u"Hard Disks"},
    {349, u"Removable Drives"},
};
const platform::StringTableRegistration kImageRestoreRegistration(kImageRestoreStringModule, kImageRestoreTexts);

constexpr int kPanelMapTop = 200;
constexpr int kPanelMapWidth = 760;

// Reads eight bytes as a little-endian number, highest byte first, so the result does not depend
// on the machine's byte order. The bytes 00 10 followed by six zeros give 0x1000.
ULONGLONG Le64At(const BYTE* p) {
  ULONGLONG v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The set's time in the one date style of the desktop (the locale's).
CString DateText(const FILETIME& time) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // The start of 1970 in FILETIME steps of 100 ns counted from 1601. Ten million steps make a
  // second, so 116444736010000000 becomes Unix time 1.
  constexpr ULONGLONG kUnixEpoch = 116444736000000000ULL;
  // Earlier times, a zero FILETIME included, give an empty text; the unsigned subtraction below
  // would otherwise wrap to a huge number.
  if (ticks < kUnixEpoch) return CString();
  return vaultdesk::FormatDateTime(static_cast<std::time_t>((ticks - kUnixEpoch) / 10000000ULL));
}

// Sums without wrapping: a record claiming more than 2^64 bytes stops at the top.
ULONGLONG AddSaturated(ULONGLONG a, ULONGLONG b) { return b > ~0ULL - a ? ~0ULL : a + b; }

}  // namespace

CString ImageRestoreString(UINT id) {
  (void)&kImageRestoreRegistration;
  return platform::LoadResourceString(kImageRestoreStringModule, id);
}

// Copies fields from fixed offsets without judging them; the two sizes fill bytes 18 to 25 and 26
// to 33. The array reference makes the compiler reject a buffer of any other length.
ImageInfoFields ParseImageInfoRecord(const BYTE (&record)[107]) {
  ImageInfoFields f;
  f.fileSystem = record[4];
  f.drive = record[5];
  f.totalBytes = Le64At(record + 18);
  f.usedBytes = Le64At(record + 26);
  f.bootIndicator = record[66];
  f.backupType = record[94];
  const ULONGLONG time = Le64At(record + 95);  // 95 + 8 = 103, inside the record
  f.time.dwLowDateTime = static_cast<DWORD>(time);
  f.time.dwHighDateTime = static_cast<DWORD>(time >> 32);
  return f;
}

CString ImageFileSystemName(DWORD code) {
  switch (code) {
    case 1: return u"FAT16";
    case 2: return u"FAT32";
    case 3: return u"NTFS";
    case 4: return u"NTFS5";
    default: return u"UNKNOWN";
  }
}

// Any code other than 2 and 3 is named Full, unknown ones included.
CString ImageBackupTypeName(BYTE type) {
  return type == 2 ? CString(u"Differential") : type == 3 ? CString(u"Incremental") : CString(u"Full");
}

CImageSetPanel::CImageSetPanel(ImageSetPanelEnvironment environment) : m_env(std::move(environment)) {}

CImageSetPanel::~CImageSetPanel() { Clear(); }

// The environment's hook decides alone when it is set. Otherwise a path starting with a slash is
// used as a Linux path and other text is mapped through the drive table; a path that does not map,
// or that is no regular file, counts as missing.
bool CImageSetPanel::Exists(const CString& path) const {
  if (m_env.fileExists) return m_env.fileExists(path);
  const std::u16string text = path.GetString();
  std::optional<std::string> linux;
  if (!text.empty() && text[0] == u'/')
    linux = platform::ToUtf8(text);
  else
    linux = platform::ToLinuxPath(text);
  struct stat st {};
  return linux && ::stat(linux->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void CImageSetPanel::Message(UINT id, const CString& text) {
  if (m_env.ui) m_env.ui->MessageBox(text, kMbOk | kMbIconError, id);
}

// Checks that the engine library loads and has the exports the caller is about to use, and reports
// either failure to the user. Callers must stop on false, since the message has already been
// shown.
bool CImageSetPanel::LibraryReady(std::initializer_list<const char*> exports) {
  ImgcoreLoadError error;
  const ImgcoreAnswer answer = CheckImgcoreExports(m_env.programFolder, exports, &error);
  if (answer == ImgcoreAnswer::kNotLoaded) {
    CString text;
    text.Format(ImageRestoreString(kMsgImgcoreNotLoaded).GetString(), u"Imgcore", error.number,
                error.text.GetString());
    Message(kMsgImgcoreNotLoaded, text);
    return false;
  }
  if (answer == ImgcoreAnswer::kMissingExport) {
    CString text;
    text.Format(ImageRestoreString(kMsgImgcoreExportMissing).GetString(), u"Imgcore");
    Message(kMsgImgcoreExportMissing, text);
    return false;
  }
  return true;
}

// Lets the caller go on when the file has no stored password or the dialog confirms it. A password
// that cannot be read refuses the file without a message.
bool CImageSetPanel::CheckPassword(const CString& path) {
  CString stored;
  if (ReadFilePasswordThroughImgcore(m_env.programFolder, path, stored) != ImgcoreAnswer::kOk) return false;
  if (stored.IsEmpty()) return true;
  // With no dialog connected the answer is a cancel, so a protected file stays closed and no error
  // appears. A result that is neither OK nor cancel means the dialog itself failed and is reported
  // below.
  const int result = m_env.verifyPassword ? m_env.verifyPassword(stored) : kIdCancel;
  if (result == kIdOk) return true;
  if (result != kIdCancel) Message(kMsgPasswordDialogFailed, ImageRestoreString(kMsgPasswordDialogFailed));
  return false;
}

// Existence is tested first, so a missing file is not blamed on the library, and the password
// comes before the record is read. libraryFailed is only ever set to true here; the caller must
// start it at false and can then tell a library failure from a file to skip.
bool CImageSetPanel::OpenImageFile(const CString& path, ImageInfoFields& fields, bool& libraryFailed) {
  if (!Exists(path)) return false;
  if (!LibraryReady({"GetFilePassword", "GetInfo"})) {
    libraryFailed = true;
    return false;
  }
  if (!CheckPassword(path)) return false;
  BYTE record[107];
  // A file the engine cannot read is left out rather than shown with zeros.
  if (ReadImageInfoThroughImgcore(m_env.programFolder, path, record) != ImgcoreAnswer::kOk) return false;
  fields = ParseImageInfoRecord(record);
  return true;
}

CDiskMapCtrl& CImageSetPanel::AddMap(CLocationNode* root) {
  auto map = std::make_unique<CImageSetMapCtrl>(m_env.measurer);
  map->MoveTo(0 - m_scrollX, kPanelMapTop - m_scrollY, kPanelMapWidth);
  map->SetParentClientHeight(m_clientHeight);
  map->rootTickable = true;
  map->iconIndex = 8;
  // The callbacks capture this panel, which owns the maps, so they cannot outlive it.
  map->onSelectionChanged = [this](CDiskMapBase&) { CollectSelection(); };
  map->onHeightChanged = [this](CDiskMapBase&) { UpdateScrollBars(); };
  map->InsertItem(nullptr, root, kMapRowRoot, false);
  m_maps.push_back(std::move(map));
  // The map lives behind a unique_ptr, so this reference stays valid if m_maps grows, until Clear.
  return *m_maps.back();
}

// A blank path or an empty search result leaves the panel without a map. Once files are found the
// root row appears, even if none of them can be opened.
void CImageSetPanel::BuildPartitionSet() {
  CString trimmed = m_path;
  trimmed.Trim();
  if (trimmed.IsEmpty()) return;
  std::vector<CString> files;
  if (m_env.findImageFiles) {
    if (m_env.findImageFiles(m_path, files) <= 0) return;
  } else {
    const std::u16string text = m_path.GetString();
    // The files come back in the form the set's path had: Linux paths for a Linux path, Windows
    // paths otherwise. In the second case a file with no Windows path is left out.
    const bool linuxForm = !text.empty() && text[0] == u'/';
    const auto linux = linuxForm ? std::optional<std::string>(platform::ToUtf8(text)) : platform::ToLinuxPath(text);
    std::vector<std::string> found;
    if (!linux || FindImageBackups(*linux, found) <= 0) return;
    for (const auto& f : found) {
      if (linuxForm) {
        files.emplace_back(platform::FromUtf8(f).c_str());
      } else if (const auto windows = platform::ToWindowsPath(f)) {
        files.push_back(*windows);
      }
    }
  }
  // The nodes wait here because the root row must exist before child rows can be inserted.
  std::vector<std::unique_ptr<CLocationNode>> shown;
  bool libraryFailed = false;
  for (const CString& file : files) {
    ImageInfoFields f;
    // The library's failure is told once, not once per file of a long chain.
    if (!OpenImageFile(file, f, libraryFailed)) {
      if (libraryFailed) break;
      continue;
    }
    CString name;
    // The letter the image records was its partition's on the machine it
    // was taken from; a Linux user reads the partition by its file system
    // and size.
    name.Format(ImageRestoreString(kIdsPartitionImageName).GetString(), ImageFileSystemName(f.fileSystem).GetString(),
                FormatSizeString(f.totalBytes).GetString(), FormatSizeString(f.usedBytes).GetString());
    CString info;
    info.Format(u"%s: %s ", ImageRestoreString(kIdsBackupTime).GetString(), DateText(f.time).GetString());
    auto node = std::make_unique<CLocationNode>(CLocationNode::kKindFile, name, file);
    node->SetInfoText(info);
    shown.push_back(std::move(node));
  }
  m_rootNode = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, ImageRestoreString(kIdsImageSetRoot),
                                               m_path);
  CDiskMapCtrl& map = AddMap(m_rootNode.get());
  CDiskLayoutItem* root = map.Roots().front().get();
  for (auto& node : shown) {
    // The row gets the raw pointer before ownership moves to m_nodes; moving the unique_ptr leaves
    // the node at the same address.
    map.InsertItem(root, node.get(), kMapRowChild, false);
    m_nodes.push_back(std::move(node));
  }
}

void CImageSetPanel::BuildWholeDiskSet() {
  if (!Exists(m_path)) return;
  if (!LibraryReady({"GetFilePassword", "GetQpsInfo"})) return;
  if (!CheckPassword(m_path)) return;
  std::vector<DiskSetPartition> partitions;
  if (ReadDiskSetThroughImgcore(m_env.programFolder, m_path, partitions) != ImgcoreAnswer::kOk) return;
  CString list;
  // Reset only after the set has been read, so a set that fails to open keeps the earlier total.
  m_usedBytes = 0;
  std::vector<std::unique_ptr<CLocationNode>> shown;
  // Each partition by its place on the imaged disk, its file system and
  // size: the set stores no label, and its letters were the imaged
  // machine's (the set file keeps them).
  int number = 0;
  for (const DiskSetPartition& p : partitions) {
    // Counted before the absent ones are skipped, so the number stays the place on the disk:
    // present, absent, present gives partitions 1 and 3, and the root text lists "1, 3".
    ++number;
    if (!p.present) continue;
    CString name, info;
    name.Format(u"Partition %d (%s, %s)", number, ImageFileSystemName(p.fileSystem).GetString(),
                FormatSizeString(p.totalBytes).GetString());
    info.Format(u"Used: %s      Total: %s", FormatSizeString(p.usedBytes).GetString(),
                FormatSizeString(p.totalBytes).GetString());
    auto node = std::make_unique<CLocationNode>(CLocationNode::kKindFile, name, p.imagePath);
    node->SetInfoText(info);
    shown.push_back(std::move(node));
    CString entry;
    entry.Format(u"%d, ", number);
    list += entry;
    m_usedBytes = AddSaturated(m_usedBytes, p.usedBytes);
  }
  list.TrimRight(u", ");
  m_rootNode = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, CString(u"Hard Drive"), m_path);
  CString rootInfo;
  rootInfo.Format(u"Partitions( %s )", list.GetString());
  m_rootNode->SetInfoText(rootInfo);
  CDiskMapCtrl& map = AddMap(m_rootNode.get());
  CDiskLayoutItem* root = map.Roots().front().get();
  for (auto& node : shown) {
    map.InsertItem(root, node.get(), kMapRowChild, false);
    // Filled in this mode alone, so GetPartitionNodes returns nothing for a partition image set.
    m_diskModeNodes.push_back(node.get());
    m_nodes.push_back(std::move(node));
  }
}

// Starts at the top again but keeps the horizontal position. m_loaded turns true even when nothing
// could be shown, and on the first call only after onLayoutChanged has run.
void CImageSetPanel::SetImage(const CString& path, int mode) {
  m_path = path;
  m_mode = mode;
  m_scrollY = 0;
  Refresh();
  m_loaded = true;
}

void CImageSetPanel::Refresh() {
  Clear();
  if (m_mode == kImageSetWholeDisk)
    BuildWholeDiskSet();
  else
    BuildPartitionSet();
  UpdateScrollBars();
  if (onLayoutChanged) onLayoutChanged();
}

// Maps go before the nodes their rows point at, and the lists of raw node pointers are emptied
// too. Path, mode, scroll positions, used bytes and facts stay, which lets Refresh rebuild from
// them.
void CImageSetPanel::Clear() {
  m_maps.clear();
  m_nodes.clear();
  m_diskModeNodes.clear();
  m_rootNode.reset();
  m_selection.clear();
  m_wholeSet = false;
  m_contentHeight = 0;
  m_contentWidth = 0;
  m_bars = {};
}

void CImageSetPanel::UpdateScrollBars() {
  m_contentHeight = 0;
  // Maps stand side by side in height terms: the tallest one decides, not the sum.
  for (const auto& map : m_maps) m_contentHeight = std::max(m_contentHeight, map->ReportedHeight());
  m_bars = UpdateDiskMapScrollBars(m_contentWidth, m_contentHeight, m_clientWidth, m_clientHeight, m_scrollY,
                                   m_scrollX);
  m_scrollY = m_bars.verticalPos;
  m_scrollX = m_bars.horizontalPos;
}

void CImageSetPanel::OnSize(int clientWidth, int clientHeight) {
  m_clientWidth = clientWidth;
  m_clientHeight = clientHeight;
  for (const auto& map : m_maps) {
    map->SetParentClientHeight(clientHeight);
    map->Resize();
  }
  UpdateScrollBars();
}

// Rebuilds the selection from the maps' present ticks. It runs on each tick change and again in
// the getters that need current ticks. The whole-set flag is set when some map has its root fully
// ticked.
void CImageSetPanel::CollectSelection() {
  m_selection.clear();
  m_wholeSet = false;
  bool flagTaken = false;
  for (const auto& map : m_maps) {
    std::vector<CLocationNode*> nodes;
    map->GetTickedNodes(nodes);
    m_selection.insert(m_selection.end(), nodes.begin(), nodes.end());
    if (!flagTaken && map->rootFullyTicked) {
      m_wholeSet = true;
      flagTaken = true;
    }
  }
}

// Returns what was last collected, without asking the maps. The pointers belong to the panel and
// end with the next Refresh or Clear.
int CImageSetPanel::GetSelection(std::vector<CLocationNode*>& out) const {
  out = m_selection;
  return static_cast<int>(out.size());
}

int CImageSetPanel::GetPartitionNodes(std::vector<CLocationNode*>& out) const {
  out = m_diskModeNodes;
  return static_cast<int>(out.size());
}

int CImageSetPanel::GetSelectedPartitions(std::vector<CString>& out) {
  CollectSelection();
  out.clear();
  for (const CLocationNode* node : m_selection) out.push_back(node->GetPath());
  return static_cast<int>(out.size());
}

void CImageSetPanel::GetSelectedImagePath(CString& out) {
  CollectSelection();
  if (m_selection.empty()) {
    out.Empty();
    return;
  }
  // With several rows ticked the set's own path stands for them, so in partition mode the facts
  // below are then read from that file.
  out = m_selection.size() == 1 ? m_selection.front()->GetPath() : m_path;
  if (m_mode != kImageSetPartitions || out.IsEmpty()) return;
  BYTE record[107];
  // A library or export that is missing, or an image it cannot read,
  // leaves the document's facts as they were.
  if (ReadImageInfoThroughImgcore(m_env.programFolder, out, record) != ImgcoreAnswer::kOk) return;
  const ImageInfoFields f = ParseImageInfoRecord(record);
  m_facts = {f.fileSystem, f.totalBytes, f.usedBytes, f.bootIndicator};
  // From here UsedBytes answers for the chosen image.
  m_usedBytes = f.usedBytes;
  if (CTarvik32Doc* doc = m_env.document) {
    doc->m_imageFileSystem = f.fileSystem;
    doc->m_imageTotalBytes = f.totalBytes;
    doc->m_imageUsedBytes = f.usedBytes;
    doc->m_imageBootIndicator = f.bootIndicator;
  }
}

void CImageSetPanel::SelectAll() {
  for (const auto& map : m_maps)
    for (const auto& root : map->Roots())
      for (const auto& child : root->children) map->SelectNode(child->node, true);
}

// Ticks the first row of a map whose path is exactly equal. The break leaves that map's roots
// only; a further map would still be searched.
void CImageSetPanel::SelectByPath(const CString& path) {
  for (const auto& map : m_maps)
    for (const auto& root : map->Roots()) {
      const auto at = std::find_if(root->children.begin(), root->children.end(),
                                   [&](const auto& c) { return c->node && c->node->GetPath() == path; });
      if (at != root->children.end()) {
        map->SelectNode((*at)->node, true);
        break;
      }
    }
}

}  // namespace vaultdesk::restore
