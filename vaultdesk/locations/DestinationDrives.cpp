/*
 * Turns drive letters and optical drive objects into unchecked drive nodes under a parent, and
 * reads the sizes and medium details shown beside them. Fixed, network and removable drives are
 * found by trying the letters c to z, while optical drives come as a list from the caller.
 * Removable and optical drives also leave a record in the caller's vector, with the same path as
 * the node, and the tree model later matches the two by that path. Nothing is kept between calls.
 * Optical probing can block for seconds, since a busy drive is asked again until its attempts,
 * time budget or cancel flag end it.
 */
#include "vaultdesk/locations/DestinationDrives.h"

#include "vaultdesk/shell/DriveNames.h"
#include "common/ConsoleUser.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Volume.h"
#include "platform/optical/Drive.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

CString RootOf(char16_t letter) {
  CString root;
  root.Format(u"%c:\\", letter);
  return root;
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// A fixed array of 8-bit text that may fill its length unterminated.
CString FromNarrowArray(const char* text, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  CString out = platform::FromUtf8(std::string_view(text, n));
  // Blanks that pad the field at either end would otherwise show inside the node's name.
  out.Trim();
  return out;
}

// The desk strings come first; the location strings serve only when the desk has no text for the
// id.
CString DeskOrLocationText(UINT id) {
  CString text = LoadDeskString(id);
  return text.IsEmpty() ? LocationText(id) : text;
}

CString OpticalErrorText(DWORD code) {
  UINT id = 0;
  vaultdesk::GetErrorTextId(static_cast<int>(code), id);
  CString text = DeskOrLocationText(id);
  // A code without text in either table still shows its number: code 5 gives "Error 5".
  if (text.IsEmpty()) text.Format(u"Error %u", static_cast<unsigned>(code));
  return text;
}

CString Megabytes(float mb) {
  CString text;
  text.Format(u"%.2f MB", static_cast<double>(mb));
  return text;
}

}  // namespace

int UsagePercent(std::uint64_t free, std::uint64_t total) {
  if (total == 0) return 0;
  // Capping free at the total keeps the result within 0 to 100. Fractions are cut, not rounded: 1
  // free of 3 gives 33.
  if (free > total) free = total;
  // free * 100 may not fit for the largest totals: divide first there.
  if (free > UINT64_MAX / 100) return static_cast<int>(free / (total / 100 ? total / 100 : 1));
  return static_cast<int>(free * 100 / total);
}

// The entry is written only after every query has succeeded, so on an error it keeps what the
// caller had in it.
DWORD ReadDiskSpace(const CString& drive, UINT type, DiskSpaceEntry& entry) {
  if (drive.IsEmpty()) return ERROR_INVALID_PARAMETER;
  // Only the first character counts, which is why "c:" and "c:\" read the same drive.
  const CString root = RootOf(drive[0]);
  char16_t fileSystem[64] = {};
  if (!platform::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 64))
    return platform::GetLastError() ? platform::GetLastError() : ERROR_NOT_READY;
  if (platform::GetDriveTypeW(root) != type) return ERROR_NOT_READY;
  DWORD perCluster = 0, perSector = 0, freeClusters = 0, clusters = 0;
  if (!platform::GetDiskFreeSpaceW(root, &perCluster, &perSector, &freeClusters, &clusters))
    return platform::GetLastError() ? platform::GetLastError() : ERROR_NOT_READY;
  // Widened before multiplying, because 32 bits overflow early: 1,048,576 clusters of 8 sectors of
  // 512 bytes are already 4,294,967,296 bytes.
  const std::uint64_t unit = static_cast<std::uint64_t>(perCluster) * perSector;
  const std::uint64_t total = static_cast<std::uint64_t>(clusters) * unit;
  const std::uint64_t free = static_cast<std::uint64_t>(freeClusters) * unit;
  CString path;
  path.Format(u"%c:", drive[0] >= u'A' && drive[0] <= u'Z' ? static_cast<char16_t>(drive[0] + 32) : drive[0]);
  entry.path = path;
  entry.total = vaultdesk::FormatSizeString(total);
  entry.fileSystem = CString(fileSystem);
  entry.used = vaultdesk::FormatSizeString(total - free);
  entry.free = vaultdesk::FormatSizeString(free);
  entry.freePercent = UsagePercent(free, total);
  return 0;
}

int AddDrives(UINT type, CLocationNode* parent) {
  if (!parent) return 0;
  int added = 0;
  for (char16_t letter = u'c'; letter <= u'z'; ++letter) {
    const CString root = RootOf(letter);
    if (type == DRIVE_REMOTE) ReconnectNetworkDrive(Upper(letter));
    char16_t label[36] = {};
    if (!platform::GetVolumeInformationW(root, label, 36, nullptr, nullptr, nullptr, nullptr, 0)) continue;
    if (platform::GetDriveTypeW(root) != type) continue;
    const CString name = vaultdesk::LocalDriveName(CString(std::u16string(1, Upper(letter))), CString(label));
    auto node = std::make_unique<CFileSystemNode>(name, CLocationNode::kKindLocalDrive);
    node->SetCheckState(CLocationNode::kUnchecked);
    CString path;
    // No backslash at the end: the tree model appends the rest of the home folder's path, which
    // starts with one, directly to this path.
    path.Format(u"%c:", letter);
    node->SetPath(path);
    parent->AddChild(std::move(node));
    ++added;
  }
  return added;
}

int AddRemovableDrives(CLocationNode* parent, std::vector<DiskSpaceEntry>& disks) {
  if (!parent) return 0;
  int added = 0;
  for (char16_t letter = u'c'; letter <= u'z'; ++letter) {
    const CString root = RootOf(letter);
    char16_t label[36] = {};
    if (!platform::GetVolumeInformationW(root, label, 36, nullptr, nullptr, nullptr, nullptr, 0)) continue;
    if (platform::GetDriveTypeW(root) != DRIVE_REMOVABLE) continue;
    CString path;
    path.Format(u"%c:", letter);
    // Read before the node is made, so that each node added here has its entry in `disks` and a
    // failed read leaves neither.
    DiskSpaceEntry entry;
    // A drive whose free space cannot be read is left out; the drives after
    // it are still listed.
    if (ReadDiskSpace(path, DRIVE_REMOVABLE, entry) != 0) continue;
    CString name;
    name.Format(u"%s(%c:)", label[0] ? label : LocationText(117).GetString(), letter);
    auto node = std::make_unique<CFileSystemNode>(name, CLocationNode::kKindLocalDrive);
    node->SetCheckState(CLocationNode::kUnchecked);
    node->SetPath(path);
    parent->AddChild(std::move(node));
    disks.push_back(entry);
    ++added;
  }
  return added;
}

CString MediumProfileName(int profile) {
  switch (profile) {
    case 1: return u"DVD-R";
    case 2: return u"DVD-RW";
    case 3: return u"DVD+RW";
    case 4: return u"DVD+R";
    case 6: return u"DVD-RAM";
    case 21: return u"DVD-R DL";
    case 23: return u"DVD+R DL";
    case 31: return u"BD-R (SRM)";
    case 32: return u"BD-R (RRM)";
    case 33: return u"BD-RE";
    // Profiles without a name of their own, such as 24, end here.
    default: return u"DVD";
  }
}

namespace {

// Waits for the retry interval, or less when the probe is cancelled.
bool WaitBeforeRetry(const OpticalProbe& probe, std::chrono::steady_clock::time_point deadline) {
  // Never sleeps past the deadline: with 300 ms of budget left, a retry interval of 1000 ms
  // becomes 300 ms.
  const auto until = std::min(std::chrono::steady_clock::now() + probe.retryInterval, deadline);
  while (std::chrono::steady_clock::now() < until) {
    if (probe.cancel && probe.cancel->load()) return false;
    // Sleeping in slices of at most 20 ms lets a cancel be noticed soon, not after the whole
    // interval.
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  // Asked once more, since the flag may have been set during the last slice.
  return !(probe.cancel && probe.cancel->load());
}

}  // namespace

void AddOpticalMediaInfo(platform::CDrive& drive, COpticalDriveEntry& entry, const OpticalProbe& probe) {
  entry.drive = &drive;
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  const auto deadline = std::chrono::steady_clock::now() + probe.budget;
  // Starting as busy makes a probe with no attempts allowed report busy instead of success.
  DWORD rc = platform::kOptBusy;
  for (int attempt = 0; attempt < probe.maxAttempts; ++attempt) {
    *info = {};
    int count = 0;
    rc = drive.GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 1);
    if (rc != platform::kOptBusy) break;
    // Checked before waiting, so no time is lost after the last attempt. With the defaults and
    // quick answers, the budget of 8 seconds ends the loop after about nine attempts, long before
    // the limit of 50. The budget does not interrupt a drive call already running.
    if (attempt + 1 >= probe.maxAttempts || std::chrono::steady_clock::now() >= deadline) break;
    if (!WaitBeforeRetry(probe, deadline)) break;
  }
  // A cancelled or timed-out probe also arrives here, with the busy code. Only the status text is
  // set; sizes, speed and percentage stay as the caller passed them.
  if (rc != 0) {
    entry.descriptions[1] = OpticalErrorText(rc);
    return;
  }
  const int profile = info->mediumType;
  const BYTE status = info->discStatus;
  BYTE mediumType = platform::kMediumNone;
  drive.GetMediumType(&mediumType);
  if ((mediumType == 0 && (status & platform::kDiscStatusErasable)) || mediumType == 12 || mediumType == 13)
    entry.mediaWord = u"CDRW";
  else if ((mediumType >= 1 && mediumType <= 4) || mediumType == 6 || (mediumType >= 21 && mediumType <= 24) ||
           mediumType == 31 || mediumType == 33)
    entry.mediaWord = u"DVDRW";

  switch (info->discClass) {
    case 0: entry.descriptions[0] = DeskOrLocationText(306); break;
    case 1: entry.descriptions[0] = DeskOrLocationText(358); break;
    case 2: entry.descriptions[0] = DeskOrLocationText(359); break;
    case 3: entry.descriptions[0] = DeskOrLocationText(360); break;
    // Class 10 is the only one whose name depends on the profile.
    case 10: entry.descriptions[0] = MediumProfileName(profile); break;
    default: entry.descriptions[0] = DeskOrLocationText(361); break;
  }
  switch (status & platform::kDiscStatusMask) {
    case 0: entry.descriptions[1] = DeskOrLocationText(362); break;
    case 1: entry.descriptions[1] = DeskOrLocationText(363); break;
    // The profile decides here: 2 (DVD-RW) shows text 363, the same as status 1, while 1 (DVD-R)
    // shows 364.
    case 2:
      entry.descriptions[1] = DeskOrLocationText(
          profile == 2 || profile == 3 || profile == 6 || profile == 24 || profile == 33 ? 363 : 364);
      break;
    default: entry.descriptions[1] = DeskOrLocationText(profile == 6 ? 363 : 361); break;
  }

  // Stays 0 for a drive that is not a CDriveEx; the block count below may still replace it for the
  // listed profiles.
  ULONGLONG freeBytes = 0;
  if (auto* ex = dynamic_cast<platform::CDriveEx*>(&drive)) ex->GetFreeSpaceForKPL(freeBytes);
  DWORD freeBlocks = static_cast<DWORD>(freeBytes / 2048);
  if (profile == 1 || profile == 2 || profile == 3 || profile == 4 || profile == 6 || profile == 33) {
    // A separate copy, so that a failed call cannot disturb the count already worked out.
    DWORD corrected = freeBlocks;
    if (drive.GetFreeBlockCount(&corrected) == 0) freeBlocks = corrected;
  }
  BYTE speed[2] = {0, 255};
  if (drive.GetWriteSpeed(&speed[0], &speed[1]) == 0)
    entry.descriptions[4].Format(u"%dx", static_cast<int>(speed[0]));
  else
    entry.descriptions[4] = DeskOrLocationText(266);

  // Blocks hold 2048 bytes, so 512 of them make 1 MB: 1,024,000 free blocks give 2000 MB.
  const float freeMb = static_cast<float>(freeBlocks) * 2048.0f / 1048576.0f;
  const float usedMb = static_cast<float>(info->usedBlocks) * 2048.0f / 1048576.0f;
  const float totalMb = freeMb + usedMb;
  entry.descriptions[2] = Megabytes(usedMb);
  entry.descriptions[3] = Megabytes(freeMb);
  // The percentage taken from this total loses 0.001 before its fraction is cut: a wholly free
  // medium gives 99, and 1000 MB free of 4000 gives 24. A full one gives -0.001, which is cut to
  // 0.
  entry.descriptions[5] = Megabytes(totalMb);
  // An empty medium (a total of 0) has no usage to show, not a division by 0.
  entry.number = totalMb > 0.0f ? static_cast<DWORD>(freeMb / totalMb * 100.0f - 0.001f) : 0;
  entry.capacity = static_cast<ULONGLONG>(static_cast<double>(totalMb) * 1048576.0);
}

int AddOpticalDrives(CLocationNode* parent, const std::vector<platform::CDrive*>& drives,
                     std::vector<COpticalDriveEntry>& media, const OpticalProbe& probe) {
  int count = 0;
  for (platform::CDrive* drive : drives) {
    if (!drive) continue;
    // Counted before the checks below, so the answer can exceed the number of entries added to
    // `media`.
    ++count;
    platform::DRIVE_INFO info{};
    if (drive->GetDriveInfo(&info) != 0) continue;
    if (info.driveClass == 10) continue;  // a drive that cannot write is no destination
    // Going through unsigned char keeps a value above 127 from being sign-extended into a
    // different character.
    const char16_t letter = static_cast<char16_t>(static_cast<unsigned char>(drive->GetDriveLetter()));
    CString name;
    name.Format(u"%s (%s) (%c:)", FromNarrowArray(info.name, sizeof info.name).GetString(),
                FromNarrowArray(info.revision, sizeof info.revision).GetString(), letter);
    auto node = std::make_unique<CFileSystemNode>(name, CLocationNode::kKindLocalDrive);
    node->SetCheckState(CLocationNode::kUnchecked);
    CString path;
    path.Format(u"%c:", letter);
    node->SetPath(path);
    // Without a parent the node is dropped, but the drive is still probed and recorded.
    if (parent) parent->AddChild(std::move(node));
    COpticalDriveEntry entry;
    entry.drivePath = path;
    // Drives are probed one after another, each with its own budget: three busy ones can take
    // about 24 seconds with the defaults.
    AddOpticalMediaInfo(*drive, entry, probe);
    // Added even when the probe failed, because the tree model recognises an optical drive by its
    // entry here and then lists no folders for it.
    media.push_back(entry);
  }
  return count;
}
