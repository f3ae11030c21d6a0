/*
 * Turns a loaded job document into one plain EngineJobSettings value and works out how many
 * threads a job gets. LoadEngineJobSettings is the guarded way in: it loads the file, checks the
 * root tag, then lets ReadEngineJobSettings fill a fresh value and moves that to the caller. The
 * small helpers at the top hide the reader's status codes, so an attribute that cannot be read
 * becomes empty text, 0 or false and does not stop the load. ResolveWorkerCount turns the stored
 * worker setting into a real thread count.
 */
#include "auxcore/backup/EngineJobSettings.h"

#include "auxcore/backup/JobFile.h"
#include "jobdef/JobFileSettings.h"
#include "jobdef/JobPassword.h"

#include <sched.h>

#include <algorithm>

namespace {

// The value is emptied on any result other than S_OK, so text that a failed read may have left
// behind does not reach the settings.
CString Text(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  if (GetAttributeString(element, name, value) != S_OK) value.Empty();
  return value;
}

LONG Int(const CJobXmlElement& element, const char16_t* name) {
  LONG value = 0;
  return GetAttributeInt(element, name, value) == S_OK ? value : 0;
}

bool Flag(const CJobXmlElement& element, const char16_t* name) { return Int(element, name) != 0; }

// The table is handed to the reader to turn the attribute's word into a number; a failed lookup
// gives 0, the same as a missing attribute.
LONG Word(const JobEnumEntry* table, const CJobXmlElement& element, const char16_t* name) {
  LONG value = 0;
  return GetAttributeEnum(table, element, name, value) == S_OK ? value : 0;
}

std::vector<CString> PathValues(CJobXmlElement parent) {
  std::vector<CString> values;
  CJobXmlNodeList paths = parent.GetPathList();
  const LONG count = paths.GetCount();
  for (LONG i = 0; i < count; ++i) values.push_back(Text(paths.GetItem(i), kAttrValue));
  return values;
}

}  // namespace

void ReadEngineJobSettings(CJobDefXml& job, EngineJobSettings& s) {
  CJobXmlElement root = job.GetRoot();
  s.id = Int(root, kAttrId);
  s.name = GetName(root);
  s.description = Text(root, kAttrDescription);
  s.majorType = Word(JobMajorType, root, kAttrMajorType);
  s.minorType = Word(JobMinorType, root, kAttrMinorType);
  s.state = Int(root, kAttrState);
  s.spanSize = GetSpanSize(job);
  s.verification = Flag(root, kAttrVerification);
  s.compression = GetCompression(job);
  s.compare = GetCompare(job);
  s.outlook = GetOutlook(job);
  s.openFile = Flag(root, kAttrOpenFile);
  s.coverForge = Flag(root, kAttrCoverForge);
  s.password = GetPassword(job);
  s.keySize = GetKeySize(job);
  s.engineKeySize = ReadEngineKeySize(root);
  s.preJobScript = Text(root, kAttrPreJobScript);
  s.postJobScript = Text(root, kAttrPostJobScript);
  s.replace = Int(root, kAttrReplace);
  s.accumulativeRestore = Flag(root, kAttrAccumulativeRestore);
  // A negative or unreadable count is the automatic one.
  s.workers = std::max<LONG>(Int(root, kAttrWorkers), 0);

  s.schedule = ReadJobSchedule(job.GetSchedule());

  // Emptied first because the loop below appends; without this a second read into the same object
  // would keep the hosts of the first.
  s.sources.clear();
  CJobXmlNodeList hosts = job.GetSource().GetHostList();
  const LONG hostCount = hosts.GetCount();
  for (LONG h = 0; h < hostCount; ++h) {
    CJobXmlElement host = hosts.GetItem(h);
    EngineJobHost source;
    source.name = Text(host, kAttrName);
    source.ip = Text(host, kAttrIp);
    // The `node` elements of the host's `filesystem`.
    CJobXmlNodeList nodes = host.GetNodeList();
    const LONG nodeCount = nodes.GetCount();
    for (LONG n = 0; n < nodeCount; ++n) {
      CJobXmlElement node = nodes.GetItem(n);
      EngineJobNode item;
      item.path = Text(node, kAttrPath);
      item.sharePath = Text(node, kAttrSharePath);
      item.hdNumber = node.GetHdNumber();
      source.nodes.push_back(item);
    }
    s.sources.push_back(std::move(source));
  }

  CJobXmlElement destination = job.GetDestination();
  s.destinationHost = Text(destination, kAttrHost);
  s.destinationIp = Text(destination, kAttrIp);
  s.destinationMedia = Text(destination, kAttrMedia);
  s.cdMapFile = Text(destination, kAttrCdMapFile);
  s.destinationPaths = PathValues(destination);

  CJobXmlElement disc = job.GetOpticalDisk();
  s.eject = Flag(disc, kAttrEject);
  s.containData = Text(disc, kAttrContainData);
  s.method = Text(disc, kAttrMethod);
  s.discName = Text(disc, kAttrName);
  s.speed = Text(disc, kAttrSpeed);

  CJobXmlElement filter = job.GetFilter();
  s.filterTypes = Text(filter, kAttrTypes);
  s.filterTypeList.clear();
  SplitTypeList(s.filterTypes, s.filterTypeList);
  s.filterAction = GetAction(filter);

  CJobXmlElement ftp = job.GetFtp();
  s.ftpHost = GetHost(ftp);
  s.ftpUser = Text(ftp, kAttrUser);
  s.ftpPassword = DecodePassword(Text(ftp, kAttrPassword));
  s.ftpPort = Int(ftp, kAttrPort);

  CJobXmlElement notification = job.GetNotification();
  s.email = GetEmail(notification);
  s.from = Text(notification, kAttrFrom);

  s.snapshotPaths = PathValues(job.GetSnapshotGroup());

  CJobXmlElement backupFile = job.GetBackupFile();
  s.backupFilePath = Text(backupFile, kAttrPath);
  s.backupFileHost = Text(backupFile, kAttrHost);
  s.backupFileIp = Text(backupFile, kAttrIp);
}

int LoadEngineJobSettings(const CString& path, CJobDefXml& job, EngineJobSettings& settings) {
  if (!job.Load(path)) return kResultJobFileNotLoaded;
  CJobXmlElement root = job.GetRoot();
  if (root.IsNull() || root.GetTagName() != CString(kTagJobDef)) return kResultJobFileNotLoaded;
  // Filled apart from the caller's object, so `settings` changes in one move after both checks
  // have passed and keeps nothing from an earlier load.
  EngineJobSettings read;
  ReadEngineJobSettings(job, read);
  settings = std::move(read);
  return 0;
}

int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask. A failed call counts as one core, so the caller
  // still gets a usable number.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

int ResolveWorkerCount(LONG setting) {
  constexpr LONG kMaxWorkers = 64;
  // The cap on a positive setting is applied here, the one on the core count by the clamp below:
  // 100 gives 64, 0 on 8 cores gives 8, and 0 on 128 cores gives 64.
  const LONG n = setting > 0 ? std::min(setting, kMaxWorkers) : AvailableCores();
  return static_cast<int>(std::clamp<LONG>(n, 1, kMaxWorkers));
}
