#include "vaultdesk/restore/wizard/SetLocator.h"

#include "vaultdesk/jobs/JobTree.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/shell/DisplayFormat.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FindFile.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace vaultdesk::restore {

namespace {

CString LocatorAttribute(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  if (element) GetAttributeString(element, name, value);
  return value;
}

// The leading decimal digits of `text` as a number (0 without any).
int LeadingNumber(const CString& text) {
  long long value = 0;
  for (int i = 0; i < text.GetLength(); ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') break;
    value = value * 10 + (c - u'0');
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return static_cast<int>(value);
}

// Every file matching the Windows pattern: its name and size.
template <typename F>
void EachMatch(const CString& pattern, F&& visit) {
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(pattern.GetString(), &data);
  if (!find) return;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    visit(CString(data.cFileName), (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  } while (platform::FindNextFileW(find, &data));
}

// The number N of "<stem>.N<ext>": the part after the last dot of the name
// without its last four characters.
int VolumeNumberOf(const CString& name) {
  const CString body = name.GetLength() >= 4 ? name.Left(name.GetLength() - 4) : CString();
  const int dot = body.ReverseFind(u'.');
  return dot < 0 ? 0 : LeadingNumber(body.Mid(dot + 1));
}

bool SplitSetPath(const CString& path, CString& folder, CString& name) {
  const int slash = path.ReverseFind(u'\\');
  if (slash < 0) return false;
  folder = path.Left(slash);
  name = path.Mid(slash + 1);
  return true;
}

}  // namespace

CBackupSetLocator::CBackupSetLocator(int kind, CString dataFolder) : m_kind(kind), m_dataFolder(std::move(dataFolder)) {}

CBackupSetLocator::~CBackupSetLocator() { Clear(); }

void CBackupSetLocator::Clear() {
  for (JobStatusRecord* record : m_records) record->Release();
  m_records.clear();
}

int CBackupSetLocator::Enumerate(std::vector<JobStatusRecord*>& out) {
  out.clear();
  Clear();
  const CJobPaths paths(m_dataFolder);
  for (const int id : ListJobIds(paths)) {
    if (JobStatusRecord* record = ReadJob(id)) m_records.push_back(record);
  }
  out = m_records;
  return static_cast<int>(out.size());
}

JobStatusRecord* CBackupSetLocator::ReadJob(int jobId) const {
  const CJobPaths paths(m_dataFolder);
  CJobDefXml xml;
  // Load refuses a file above the job-file size cap.
  if (!xml.Load(paths.JobFilePath(jobId))) return nullptr;
  CJobXmlElement root = xml.GetRoot();
  LONG major = 0, minor = 0, id = 0;
  if (FAILED(GetAttributeEnum(JobMajorType, root, u"major_type", major)) || major != m_kind) return nullptr;
  GetAttributeEnum(JobMinorType, root, u"minor_type", minor);
  if (minor == kJobMinorRestore) return nullptr;
  GetAttributeInt(root, u"id", id);

  JobRecordFields fields;
  fields.jobId = id;
  fields.majorType = major;
  fields.name = LocatorAttribute(root, u"name");
  fields.description = LocatorAttribute(root, u"description");

  CJobXmlElement destination = xml.GetDestination();
  CJobXmlNodeList targets = destination.GetPathList();
  if (targets.GetCount() <= 0) return nullptr;
  CString setPath = LocatorAttribute(targets.GetItem(0), u"value");
  const CString media = LocatorAttribute(destination, kAttrMedia);
  if (!media.IsEmpty()) setPath = LocatorAttribute(destination, kAttrCdMapFile);
  if (setPath.IsEmpty()) return nullptr;

  fields.sourceSummary = SourceSummaryOf(xml);
  if (major == kRecordImage) {
    fields.destinationFile = setPath.Mid(setPath.ReverseFind(u'\\') + 1);
    fields.emergency = LocatorAttribute(root, u"image_type").CompareNoCase(u"emergency") == 0;
    // The last drive letter of the sources names the partition's own set.
    CString drive;
    CJobXmlNodeList hosts = xml.GetSource().GetHostList();
    for (LONG h = 0; h < hosts.GetCount(); ++h) {
      CJobXmlNodeList nodes = hosts.GetItem(h).GetFilesystem().GetNodeList();
      for (LONG n = 0; n < nodes.GetCount(); ++n) {
        const CString path = LocatorAttribute(nodes.GetItem(n), u"path");
        if (!path.IsEmpty() && path.Left(2) != u"\\\\") drive = path.Left(1);
      }
    }
    // A whole-disk job's set is its ".QPS" file itself: it names no drive.
    const bool wholeDisk = setPath.Right(4).CompareNoCase(u".QPS") == 0;
    if (wholeDisk) {
      // listed as it is
    } else if (media.IsEmpty()) {
      const int dot = setPath.ReverseFind(u'.');
      if (dot >= 0) setPath.Format(u"%s_%s.QPF", setPath.Left(dot).GetString(), drive.GetString());
    } else {
      const int bar = setPath.ReverseFind(u'_');
      if (bar >= 0) setPath.Format(u"%s_%s_map.QPF", setPath.Left(bar).GetString(), drive.GetString());
    }
  }

  bool onFtp = false;
  if (setPath.Left(1) == u"\\" || setPath.Left(1) == u"/") {
    const CString host = LocatorAttribute(xml.GetFtp(), u"host");
    if (!host.IsEmpty()) {
      CString rest = setPath;
      rest.TrimLeft(u'/');
      rest.TrimLeft(u'\\');
      rest.Replace(u"\\", u"/");
      setPath.Format(u"%s\\%s", host.GetString(), rest.GetString());
      onFtp = true;
    }
  }
  fields.destination = setPath;
  if (!onFtp) {
    fields.startTime = SetSizeText(SetSizeOf(setPath));
    fields.endTime = SetDateText(setPath);
  }
  JobStatusRecord* record = JobStatusRecord::Create();
  record->Assign(fields);
  return record;
}

CString LatestNumberedPath(const CString& setPath) {
  CString folder, name;
  if (!SplitSetPath(setPath, folder, name) || name.GetLength() < 4) return {};
  const CString extension = name.Right(4);
  CString stem = name.Left(name.GetLength() - 4);
  const bool mapSet = stem.GetLength() > 3 && stem.Right(4).CompareNoCase(u"_map") == 0;
  CString pattern;
  if (mapSet) {
    stem = name.GetLength() >= 8 ? name.Left(name.GetLength() - 8) : CString();
    pattern.Format(u"%s\\%s.*_map.QBS", folder.GetString(), stem.GetString());
  } else {
    pattern.Format(u"%s\\%s.*%s", folder.GetString(), stem.GetString(), extension.GetString());
  }
  bool found = false;
  int highest = 0;
  EachMatch(pattern, [&](const CString& match, ULONGLONG) {
    found = true;
    const int n = VolumeNumberOf(match);
    if (n > highest) highest = n;
  });
  if (!found) return setPath;
  CString result;
  if (mapSet) result.Format(u"%s\\%s.%d_map.QBS", folder.GetString(), stem.GetString(), highest);
  else result.Format(u"%s\\%s.%d%s", folder.GetString(), stem.GetString(), highest, extension.GetString());
  return result;
}

CString SetPathWithoutVolumeNumber(const CString& catalogPath) {
  CString folder, name;
  if (!SplitSetPath(catalogPath, folder, name)) return {};
  const CString extension = name.GetLength() >= 4 ? name.Right(4) : name;
  const CString stem = name.GetLength() >= 4 ? name.Left(name.GetLength() - 4) : CString();
  const int dot = stem.ReverseFind(u'.');
  if (dot > 0) {
    const CString digits = stem.Mid(dot + 1);
    if (!digits.IsEmpty() && digits.SpanIncluding(u"0123456789") == digits)
      return folder + u"\\" + stem.Left(dot) + extension;
  }
  return folder + u"\\" + name;
}

bool JobFtpLocation(const CString& dataFolder, int jobId, CString& host, CString& user, WORD& port) {
  const CJobPaths paths(dataFolder);
  CJobDefXml xml;
  if (!xml.Load(paths.JobFilePath(jobId))) return false;
  CJobXmlNodeList targets = xml.GetDestination().GetPathList();
  if (targets.GetCount() <= 0) return false;
  CString value = LocatorAttribute(targets.GetItem(0), u"value");
  value.Trim();
  if (value.Left(1) != u"/") return false;
  CJobXmlElement ftp = xml.GetFtp();
  host = LocatorAttribute(ftp, u"host");
  user = LocatorAttribute(ftp, u"user");
  LONG number = 0;
  port = SUCCEEDED(GetAttributeInt(ftp, u"port", number)) ? static_cast<WORD>(number) : 0;
  return true;
}

CString SetSizeText(ULONGLONG bytes) { return vaultdesk::FormatSize(bytes); }

ULONGLONG SetSizeOf(const CString& setPath) {
  ULONGLONG total = 0;
  if (setPath.GetLength() >= 4 && setPath.Right(4) == u".QPF") {
    EachMatch(setPath, [&](const CString&, ULONGLONG size) { total += size; });
    return total;
  }
  const CString stem = setPath.GetLength() >= 4 ? setPath.Left(setPath.GetLength() - 4) : setPath;
  bool found = false;
  int highest = 0;
  EachMatch(stem + u".*.Q?S", [&](const CString& match, ULONGLONG) {
    found = true;
    const int n = VolumeNumberOf(match);
    if (n > highest) highest = n;
  });
  CString volumes;
  if (found) volumes.Format(u"%s.%d_*.Q?F", stem.GetString(), highest);
  else volumes.Format(u"%s_*.Q?F", stem.GetString());
  EachMatch(volumes, [&](const CString&, ULONGLONG size) { total += size; });
  return total;
}

CString SetDateText(const CString& setPath) {
  WIN32_FIND_DATAW data{};
  platform::FindHandle find = platform::FindFirstFileW(setPath.GetString(), &data);
  if (!find) return {};
  return vaultdesk::FormatDateTime(static_cast<std::time_t>(platform::FileTimeToUnix(data.ftLastWriteTime)));
}

CString TwelveHourDateText(const CString& text) {
  const int blank = text.Find(u' ');
  const int colon = blank < 0 ? -1 : text.Find(u':', blank);
  if (colon < 0 || colon == blank + 1) return text;
  const CString hourText = text.Mid(blank + 1, colon - blank - 1);
  if (hourText.SpanIncluding(u"0123456789") != hourText) return text;
  const int hour = LeadingNumber(hourText);
  if (hour > 23) return text;
  const CString date = text.Left(blank + 1), rest = text.Mid(colon);
  CString out;
  if (hour == 0) out = date + u"12" + rest + u"AM";
  else if (hour < 12) out = text + u"AM";
  else if (hour == 12) out = text + u"PM";
  else out.Format(u"%s%d%sPM", date.GetString(), hour - 12, rest.GetString());
  return out;
}

int TwelveHourFlag(const char* localeName) {
  const char* name = localeName;
  if (!name) {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
      const char* value = std::getenv(variable);
      if (value && *value) {
        name = value;
        break;
      }
    }
  }
  if (!name || !*name) return -1;
  if (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return 0;
  return std::strncmp(name, "en_US", 5) == 0 ? 1 : 0;
}

}  // namespace vaultdesk::restore
