/*
 * Finds where a job's files lie under the data folder and builds the report items shown for it.
 * Windows paths go through LinuxPathOf before they reach the file layer, while results stay in
 * Windows form. CJobPaths derives a base name from the job's type, name and id and looks for its
 * newest numbered report or run folder. BuildReportItems and BuildDiskRestoreItems read the job
 * file to make items per drive, server or target; they also set hasDiskNumber on the job, which
 * FindLatestRunFolder requires.
 */
#include "vaultdesk/jobs/ReportPaths.h"

#include "common/DataFolder.h"
#include "common/ReportFolders.h"
#include "common/ReportName.h"
#include "jobdef/JobDefFormat.h"
#include "platform/files/Env.h"
#include "platform/host/HostName.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

using platform::FromUtf8;
using platform::ToUtf8;

namespace {

// Stops at three characters, so that a root such as "C:\" keeps its slash.
CString WithoutTrailingSlash(CString path) {
  while (path.GetLength() > 3 && (path.Right(1) == u"\\" || path.Right(1) == u"/")) path = path.Left(path.GetLength() - 1);
  return path;
}

bool StatW(const CString& windowsPath, platform::FileStat& st) {
  const auto linux = LinuxPathOf(windowsPath);
  return linux && platform::CurrentEnv().Stat(*linux, &st) == 0;
}

bool StartsWithNoCase(const CString& text, const CString& prefix) {
  return text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()).CompareNoCase(prefix) == 0;
}

bool EndsWithNoCase(const CString& text, const char16_t* suffix) {
  const CString s(suffix);
  return text.GetLength() >= s.GetLength() && text.Right(s.GetLength()).CompareNoCase(s) == 0;
}

// A run number "N" of a name "<prefix>.N.txt"; 0 for "<prefix>.txt", -1 for
// a name of another shape (another job whose name merely starts the same).
int RunNumberOf(const CString& name, const CString& prefix) {
  // With prefix "Docs_7", the name "Docs_7.12.txt" leaves ".12" and gives 12, while "Docs_70.txt"
  // leaves "0" and is refused for lacking the dot. At most nine digits pass, so the number fits an
  // int.
  if (!StartsWithNoCase(name, prefix) || !EndsWithNoCase(name, u".txt")) return -1;
  const CString middle = name.Mid(prefix.GetLength(), name.GetLength() - prefix.GetLength() - 4);
  if (middle.IsEmpty()) return 0;
  if (middle[0] != u'.' || middle.GetLength() < 2 || middle.GetLength() > 10) return -1;
  long long n = 0;
  for (int i = 1; i < middle.GetLength(); ++i) {
    if (middle[i] < u'0' || middle[i] > u'9') return -1;
    n = n * 10 + (middle[i] - u'0');
  }
  return n > INT_MAX ? -1 : static_cast<int>(n);
}

void SplitFolder(const CString& path, CString& folder, CString& name) {
  const int slash = path.ReverseFind(u'\\');
  folder = slash < 0 ? CString() : path.Left(slash);
  name = slash < 0 ? path : path.Mid(slash + 1);
}

// The highest numbered "<prefix>[.N].txt" of the folder: its real name and
// number; false when there is none.
bool NewestNumbered(const CString& folder, const CString& prefix, CString& realName, int& number) {
  // The bare name counts as run 0 and loses to a higher number. Numbers are compared as values, so
  // 10 beats 9, and of equal ones the first listed stays.
  bool found = false;
  for (const CString& name : FolderNames(folder)) {
    const int n = RunNumberOf(name, prefix);
    if (n < 0) continue;
    if (!found || n > number) {
      found = true;
      number = n;
      realName = name;
    }
  }
  return found;
}

// The last existing "B.N" of B.1, B.2, ...; false when B.1 is not there.
bool LastRunFolder(const CString& base, CString& last, int& number) {
  // Stops at the first gap: with B.1, B.2 and B.4 the answer is B.2. On false, `last` is
  // untouched.
  number = 0;
  for (int n = 1; n < 100000; ++n) {
    CString candidate;
    candidate.Format(u"%s.%d", base.GetString(), n);
    if (!FolderExistsW(candidate)) break;
    last = candidate;
    number = n;
  }
  return number > 0;
}

CString Attribute(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  GetAttributeString(element, name, value);
  return value;
}

}  // namespace

std::optional<std::string> LinuxPathOf(const CString& windowsPath) {
  if (windowsPath.IsEmpty()) return std::nullopt;
  // A path that starts with "/" is taken as a Linux path already and skips the mapping.
  if (windowsPath[0] == u'/') return ToUtf8(windowsPath.str());
  return platform::ToLinuxPath(windowsPath.str());
}

bool FileExistsW(const CString& windowsPath) {
  platform::FileStat st;
  return StatW(windowsPath, st) && S_ISREG(st.mode);
}

bool FolderExistsW(const CString& windowsPath) {
  platform::FileStat st;
  return StatW(windowsPath, st) && S_ISDIR(st.mode);
}

// A missing or unreadable folder gives an empty list too, so IsFolderEmpty answers true for it.
std::vector<CString> FolderNames(const CString& windowsFolder) {
  std::vector<CString> out;
  const auto linux = LinuxPathOf(windowsFolder);
  std::vector<std::string> names;
  if (!linux || platform::CurrentEnv().ReadDir(*linux, &names) != 0) return out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(name.c_str());
  return out;
}

bool DeleteFileW(const CString& windowsPath) {
  const auto linux = LinuxPathOf(windowsPath);
  if (!linux || !FileExistsW(windowsPath)) return false;
  if (platform::CurrentEnv().Unlink(*linux) != 0) return false;
  const size_t slash = linux->rfind('/');
  // The path layer hears of the removal only after the unlink has succeeded. For a file directly
  // under "/" the slash is at 0, and the length of 1 keeps the root as its folder.
  if (slash != std::string::npos) platform::NoteNameRemoved(linux->substr(0, slash ? slash : 1), linux->substr(slash + 1));
  return true;
}

CJobPaths::CJobPaths(CString dataFolder) : m_data(dataFolder.IsEmpty() ? GetAppDataFolder() : dataFolder) {
  m_data = WithoutTrailingSlash(m_data);
}

// Looks up the name as it is spelled on disk, where "7.BJF" and "7.bjf" can differ. When none is
// found the standard name is returned, and the caller learns of it when loading fails.
CString CJobPaths::JobFilePath(int jobId) const {
  CString folder = m_data + u"\\Jobs";
  CString name;
  name.Format(u"%d.bjf", jobId);
  if (const auto linuxFolder = LinuxPathOf(folder)) {
    if (const auto real = platform::FindNameNoCase(*linuxFolder, name.str())) return folder + u"\\" + CString(FromUtf8(*real));
  }
  return folder + u"\\" + name;
}

// Builds a name without extension, such as "Docs_7_report" in the type's report folder, which
// serves both as the prefix of report files and as the base of run folders. Migrations and file
// restores go without the "_report" tail. Another type gives an empty base, which callers have to
// test for.
CString CJobPaths::ReportBase(const JobRecordFields& record) const {
  const char16_t* folder = nullptr;
  const char16_t* tail = u"_report";
  switch (record.majorType) {
    case kRecordMigration:
      folder = kMigrateReports;
      tail = u"";
      break;
    case kRecordFile:
      folder = record.IsRestore() ? kRestoreStandardReports : kBackupStandardReports;
      if (record.IsRestore()) tail = u"";
      break;
    case kRecordImage:
      folder = record.IsRestore() ? kRestoreImageReports : kBackupImageReports;
      break;
    default:
      return {};
  }
  CString base;
  base.Format(u"%s\\%s\\%s_%d%s", m_data.GetString(), folder, ReportNameOfJobName(record.name).GetString(),
              record.jobId, tail);
  return base;
}

// The record's path changes only when a report was found.
bool CJobPaths::FindNewestReport(JobRecordFields& record) const {
  const CString base = ReportBase(record);
  if (base.IsEmpty()) return false;
  CString folder, prefix, realName;
  SplitFolder(base, folder, prefix);
  int number = 0;
  if (!NewestNumbered(folder, prefix, realName, number)) return false;
  record.reportPath = folder + u"\\" + realName;
  return true;
}

// Overwrites reportPath in any case, with the last run folder or else the base, which may be
// empty. True means that this folder holds something.
bool CJobPaths::FindReportFolder(JobRecordFields& record) const {
  const CString base = ReportBase(record);
  record.reportPath = base;
  if (base.IsEmpty() || !FolderExistsW(base)) return false;
  CString last;
  int number = 0;
  if (LastRunFolder(base, last, number)) {
    record.reportPath = last;
    // A file backup's set is named after the same run: with run 5, "D:\Set.3.QBS" becomes
    // "D:\Set.5.QBS". Only an all-digit part above 0 is replaced, so "D:\Set.v2.QBS" becomes
    // "D:\Set.v2.5.QBS".
    if (record.majorType == kRecordFile && !record.IsRestore() && EndsWithNoCase(record.destination, u".QBS")) {
      CString stem = record.destination.Left(record.destination.GetLength() - 4);
      const int dot = stem.ReverseFind(u'.');
      if (dot >= 0 && dot + 1 < stem.GetLength()) {
        const CString digits = stem.Mid(dot + 1);
        if (digits.SpanIncluding(u"0123456789") == digits &&
            std::atoi(ToUtf8(digits.str()).c_str()) > 0) {
          stem = stem.Left(dot);
        }
      }
      record.destination.Format(u"%s.%d.QBS", stem.GetString(), number);
    }
  }
  return !IsFolderEmpty(record.reportPath);
}

// For an image job with a disk number, true means that a base could be built, not that its folder
// exists.
bool CJobPaths::FindLatestRunFolder(JobRecordFields& record) const {
  if (record.majorType != kRecordImage || !record.hasDiskNumber) return false;
  const CString base = ReportBase(record);
  record.reportPath = base;
  if (base.IsEmpty()) return false;
  CString last;
  int number = 0;
  if (LastRunFolder(base, last, number)) record.reportPath = last;
  return true;
}

// Opens the job files one after another and passes over those that do not load. Names match
// without regard to case or outer blanks. `exceptId` leaves out one job, its id compared as text;
// 0 leaves out none.
bool CJobPaths::JobNameExists(const CString& name, int exceptId) const {
  CString wanted = name;
  wanted.Trim();
  const CString folder = m_data + u"\\Jobs";
  for (const CString& file : FolderNames(folder)) {
    if (!EndsWithNoCase(file, u".bjf")) continue;
    CJobDefXml xml;
    if (!xml.Load(folder + u"\\" + file)) continue;
    CString jobName = Attribute(xml.GetRoot(), u"name");
    jobName.Trim();
    if (jobName.CompareNoCase(wanted) != 0) continue;
    if (exceptId != 0) {
      CString id = Attribute(xml.GetRoot(), u"id");
      id.Trim();
      CString except;
      except.Format(u"%d", exceptId);
      if (id == except) continue;
    }
    return true;
  }
  return false;
}

CString CJobPaths::JobNameById(int jobId) const {
  if (jobId == 0) return {};
  CJobDefXml xml;
  if (!xml.Load(JobFilePath(jobId))) return {};
  return Attribute(xml.GetRoot(), u"name");
}

CString FindNewestReportCopy(const CString& progressPath) {
  // The last four characters are dropped as the extension, so "PC_C.txt" leads to "PC_C_Report",
  // matched in any case. If no copy is found, the plain name is returned all the same, and opening
  // it is left to fail in the caller.
  const CString stem = progressPath.GetLength() >= 4 ? progressPath.Left(progressPath.GetLength() - 4) : progressPath;
  CString folder, name, realName;
  SplitFolder(stem, folder, name);
  int number = 0;
  // The engines write "_report"; older ones wrote "_Report".
  if (NewestNumbered(folder, name + u"_Report", realName, number)) return folder + u"\\" + realName;
  return stem + u"_Report.txt";
}

bool IsFolderEmpty(const CString& windowsFolder) { return FolderNames(windowsFolder).empty(); }

// Gives "srv" for "\\srv\share\x" and "C" for "C:\Data"; BuildReportItems groups neighbouring
// paths by this key.
CString ServerOrDriveKey(const CString& path) {
  CString p = path;
  p.Trim();
  if (p.IsEmpty()) return {};
  if (p[0] != u'\\') return p.Left(1);
  p.TrimLeft(u'\\');
  const int slash = p.Find(u'\\');
  return slash < 0 ? p : p.Left(slash);
}

CString ShownDriveKey(const CString& hostName, const CString& key) {
  const bool letter =
      key.GetLength() == 1 && platform::UpcaseUnit(key[0]) >= u'A' && platform::UpcaseUnit(key[0]) <= u'Z';
  if (!letter) return key;
  CString here;
  // The drive mapping is this computer's own, so a letter of another host stays as "C:". A shown
  // path that still begins with the same drive is shortened to that form.
  if (platform::GetComputerNameString(here) && !here.IsEmpty() && hostName.CompareNoCase(here.GetString()) == 0) {
    const CString shown = platform::ShownPath((key + u":\\").str());
    if (shown.Left(2).CompareNoCase((key + u":").GetString()) != 0) return shown;
  }
  return key + u":";
}

// Answers 0 for a valid name and -1 otherwise, so the result cannot be tested like a bool.
int IsValidJobName(const CString& name) {
  if (name.IsEmpty()) return -1;
  return name.FindOneOf(u"\\/:*?\"<>|") >= 0 ? -1 : 0;
}

namespace {

bool LoadJobXml(const JobRecordFields& job, const CJobPaths& paths, CJobDefXml& xml, const JobFileErrorSink& error) {
  const CString path = paths.JobFilePath(job.jobId);
  if (xml.Load(path)) return true;
  // A job marked gone fails without a message; the caller gets an empty list either way.
  if (!job.gone && error) error(path, xml.GetLastResult());
  return false;
}

CString WithoutSuffixNoCase(const CString& text, const char16_t* suffix) {
  return EndsWithNoCase(text, suffix) ? text.Left(text.GetLength() - CString(suffix).GetLength()) : text;
}

}  // namespace

std::vector<JobRecordFields> BuildReportItems(JobRecordFields& job, const CJobPaths& paths,
                                              const JobFileErrorSink& error) {
  std::vector<JobRecordFields> items;
  CJobDefXml xml;
  if (!LoadJobXml(job, paths, xml, error)) return items;
  auto makeItem = [&job]() {
    JobRecordFields item;
    item.jobId = job.jobId;
    item.description = job.description;
    item.majorType = job.majorType;
    item.minorType = job.minorType;
    item.name = job.name;
    return item;
  };
  const CJobXmlElement destination = xml.GetDestination();
  const CString media = Attribute(destination, u"media");
  // A file job with a media attribute gets one item for the whole job, its report named after the
  // destination's host. The set "D:\Set.QBS" becomes "D:\Set.QBF".
  if (job.majorType == kRecordFile && !media.IsEmpty()) {
    JobRecordFields item = makeItem();
    item.reportSuffix.Format(u"\\%s.txt", Attribute(destination, u"host").GetString());
    item.destination = WithoutSuffixNoCase(job.destination, u".QBS") + u".QBF";
    item.sourceSummary = job.sourceSummary;
    item.Clamp();
    items.push_back(std::move(item));
    return items;
  }
  CJobXmlNodeList hosts = xml.GetSource().GetHostList();
  const LONG hostCount = hosts.GetCount();
  const CString destFolderStem = WithoutSuffixNoCase(job.destination, u".QBS");
  for (LONG h = 0; h < hostCount; ++h) {
    CJobXmlElement host = hosts.GetItem(h);
    const CString hostName = Attribute(host, u"name");
    CJobXmlNodeList nodes = host.GetFilesystem().GetNodeList();
    const LONG nodeCount = nodes.GetCount();
    if (job.majorType == kRecordImage && nodeCount > 0 && nodes.GetItem(0).GetHdNumber() >= 0) job.hasDiskNumber = true;
    // A host without nodes still gets an item: "\PC.txt" for an emergency job, "\PC_0.txt"
    // otherwise.
    if (nodeCount == 0) {
      JobRecordFields item = makeItem();
      item.sourceSummary.Format(u"( %s )", hostName.GetString());
      if (job.emergency) {
        item.reportSuffix.Format(u"\\%s.txt", hostName.GetString());
      } else {
        item.reportSuffix.Format(u"\\%s_%s.txt", hostName.GetString(), u"0");
      }
      item.destination = job.destination;
      item.Clamp();
      items.push_back(std::move(item));
      continue;
    }
    CString previousKey;
    bool first = true;
    for (LONG n = 0; n < nodeCount; ++n) {
      const CString key = ServerOrDriveKey(Attribute(nodes.GetItem(n), u"path"));
      // Only neighbours are merged: paths on C, C, D give two items, on C, D, C three. `first` is
      // needed because the first key may be as empty as previousKey is at the start.
      if (!first && key == previousKey) continue;
      first = false;
      previousKey = key;
      JobRecordFields item = makeItem();
      const CString shownKey = ShownDriveKey(hostName, key);
      // A key that comes back unchanged, such as a server name, gets a colon. The report name
      // below uses the raw key, so it does not depend on how the drive is shown.
      item.sourceSummary.Format(u"( %s ) %s", hostName.GetString(),
                                (shownKey == key ? key + u":" : shownKey).GetString());
      item.reportSuffix.Format(u"\\%s_%s.txt", hostName.GetString(), key.GetString());
      // For host PC and key C, a file job's "D:\Set.QBS" gives "D:\Set_PC_C.QBF"; an image job
      // with folder "D:\Img" and file "Full.QPS" gives "D:\Img\Full_C.QPF". An image file name
      // without an extension repeats the previous item's destination, and the first item's stays
      // empty.
      if (job.majorType == kRecordFile) {
        item.destination.Format(u"%s_%s_%s.QBF", destFolderStem.GetString(), hostName.GetString(), key.GetString());
      } else {
        const int dot = job.destinationFile.ReverseFind(u'.');
        if (dot > 0) {
          item.destination.Format(u"%s\\%s_%s.QPF", job.destination.GetString(),
                                  job.destinationFile.Left(dot).GetString(), key.GetString());
        } else if (!items.empty()) {
          item.destination = items.back().destination;
        }
      }
      item.Clamp();
      items.push_back(std::move(item));
    }
  }
  return items;
}

std::vector<JobRecordFields> BuildDiskRestoreItems(JobRecordFields& job, const CJobPaths& paths,
                                                   const CString& computerName, const JobFileErrorSink& error) {
  std::vector<JobRecordFields> items;
  CJobDefXml xml;
  if (!LoadJobXml(job, paths, xml, error)) return items;
  CJobXmlNodeList hosts = xml.GetSource().GetHostList();
  CString setPath;
  if (hosts.GetCount() > 0) {
    CJobXmlNodeList nodes = hosts.GetItem(0).GetFilesystem().GetNodeList();
    if (nodes.GetCount() > 0) setPath = Attribute(nodes.GetItem(0), u"path");
  }
  CJobXmlNodeList targets = xml.GetDestination().GetPathList();
  const LONG count = targets.GetCount();
  // The first target decides for the whole job how the values below are read.
  if (count > 0 && targets.GetItem(0).GetHdNumber() >= 0) job.hasDiskNumber = true;
  for (LONG i = 0; i < count; ++i) {
    const CString value = Attribute(targets.GetItem(i), u"value");
    if (value.IsEmpty()) continue;
    // In a disk job the letter stands five from the end: "Full_C.QPF" has ten characters, so index
    // 5 is "C". Otherwise it is the first character. A disk value shorter than five gives a
    // negative index and an empty letter.
    const int at = job.hasDiskNumber ? value.GetLength() - 5 : 0;
    const CString letter = at >= 0 && at < value.GetLength() ? value.Mid(at, 1) : CString();
    CString image = setPath;
    // Cutting four characters takes the dot along: "D:\Full.QPS" with letter C gives
    // "D:\Full_C.QPF".
    if (EndsWithNoCase(setPath, u"QPS")) {
      image.Format(u"%s_%s.QPF", setPath.Left(setPath.GetLength() - 4).GetString(), letter.GetString());
    }
    JobRecordFields item;
    item.jobId = job.jobId;
    item.majorType = job.majorType;
    item.minorType = job.minorType;
    item.name = job.name;
    item.description = job.description;
    item.sourceSummary = image;
    // A disk job's item keeps an open suffix such as "\PC_" and no destination, because
    // ReadDiskList looks for an empty destination and appends the drive. It finds the item by the
    // image path in sourceSummary.
    if (job.hasDiskNumber) {
      item.reportSuffix.Format(u"\\%s_", computerName.GetString());
    } else {
      item.reportSuffix.Format(u"\\%s_%s.txt", computerName.GetString(), letter.GetString());
      item.destination.Format(u"%s:", letter.GetString());
    }
    item.Clamp();
    items.push_back(std::move(item));
  }
  return items;
}
