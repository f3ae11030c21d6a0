// The converted job definition: one old job (its LegacyJob and the source
// computer's selection) as a `job_def` document, a file backup job or, for
// the older product's jobs, an image job; then saved under the next free id
// and handed to the scheduler, which alone moves it into the jobs folder.
#include "jobconv/JobConverter.h"

#include "common/DataFolder.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobPassword.h"
#include "jobdef/jobfiles/JobFileStore.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

// Each writer serves one conversion: WriteBackupJob or WriteImageJob fills a fresh document in
// memory, and both end in SaveConvertedJob, the one step that touches the disk. They return 1 when
// the job was handed over and 0 when it was not.
class ConvertedJobWriter {
 public:
  ConvertedJobWriter(JobConverter& converter) : m_converter(converter), m_job(converter.Job()) {}

  int WriteBackupJob(std::string& newName) {
    CJobDefXml doc;
    CJobXmlElement root = doc.GetRoot();
    SetAttributeInt(root, kAttrState, 1);
    SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeStandard);
    // Kind 1 becomes a completed backup; any other value, unknown ones included, becomes an
    // incremental one.
    SetAttributeEnum(JobMinorType, root, kAttrMinorType,
                     m_job.backupKind == 1 ? kMinorTypeCompletedBackup : kMinorTypeIncrementalBackup);
    WriteSources(doc);
    WriteNotification(doc);
    WriteScanAndCover(doc);
    WriteRootOptions(doc);
    // A refused schedule ends the work while the document exists only in memory: no id, lock or
    // file has to be given back.
    if (!WriteSchedule(doc)) return 0;
    WriteDestination(doc);
    WriteMediaOptions(doc);
    // The user name decides: an FTP host without a user leaves the job with no FTP section.
    if (!m_job.ftpUser.empty()) WriteFtp(doc);
    return SaveConvertedJob(doc, newName);
  }

  // Unlike a backup job, an image job takes its one source from sourceDrive instead of the
  // selection, is a completed backup whatever backupKind says, and gets no notification, virus
  // scan, cover or FTP settings.
  int WriteImageJob(std::string& newName) {
    CJobDefXml doc;
    CJobXmlElement root = doc.GetRoot();
    SetAttributeInt(root, kAttrState, 1);
    SetAttributeEnum(JobMajorType, root, kAttrMajorType, kMajorTypeImage);
    SetAttributeEnum(JobMinorType, root, kAttrMinorType, kMinorTypeCompletedBackup);
    WriteRootOptions(doc);
    CJobXmlNodeList hosts;
    hosts.InitHosts(doc.GetSource());
    CJobXmlElement host = hosts.AppendHost();
    SetAttributeString(host, kAttrName, Wide(jobconv::LocalComputerName()));
    SetAttributeString(host, kAttrIp, Wide(jobconv::GetFirstHostAddress()));
    CJobXmlNodeList nodes;
    nodes.InitNodes(host.GetFilesystem());
    SetAttributeString(nodes.AppendNode(), kAttrPath, Wide(m_job.sourceDrive));
    CJobXmlElement destination = doc.GetDestination();
    // Host and address are written as empty attributes here, while WriteDestination fills in the
    // local computer.
    SetAttributeString(destination, kAttrHost, CString());
    SetAttributeString(destination, kAttrIp, CString());
    CJobXmlNodeList paths;
    paths.InitPaths(destination);
    SetAttributeString(paths.AppendPath(), kAttrValue, Wide(DestinationValue()));
    if (!WriteSchedule(doc)) return 0;
    WriteMediaOptions(doc);
    SetAttributeString(root, kAttrImageType, kImageTypeDrive);
    return SaveConvertedJob(doc, newName);
  }

 private:
  static CString Wide(const std::string& s) { return jobconv::Wide(s); }

  void WriteSources(CJobDefXml& doc) {
    CJobXmlElement source = doc.GetSource();
    CHostNode& computer = m_converter.SourceHost();
    // With nothing selected the source stays without a host entry, and the rest of the job is
    // still written.
    if (computer.GetSelected().empty()) return;
    CJobXmlNodeList hosts;
    hosts.InitHosts(source);
    CJobXmlElement host = hosts.AppendHost();
    SetAttributeString(host, kAttrName, Wide(jobconv::LocalComputerName()));
    SetAttributeString(host, kAttrIp, Wide(jobconv::GetFirstHostAddress()));
    CJobXmlNodeList nodes;
    nodes.InitNodes(host.GetFilesystem());
    for (const CLocationNode* node : computer.GetSelected())
      SetAttributeString(nodes.AppendNode(), kAttrPath,
                         Wide(jobconv::UpperCaseDriveLetter(jobconv::Ansi(node->GetPath()))));
  }

  void WriteNotification(CJobDefXml& doc) {
    CJobXmlElement notification = doc.GetNotification();
    std::string email;
    // Two recipients are joined as first;second, and a single one stands alone. With neither, the
    // string stays empty and no email attribute is written.
    if (!m_job.mailRecipient1.empty() && !m_job.mailRecipient2.empty())
      email = m_job.mailRecipient1 + ";" + m_job.mailRecipient2;
    else
      email = m_job.mailRecipient1.empty() ? m_job.mailRecipient2 : m_job.mailRecipient1;
    if (!email.empty()) SetAttributeString(notification, kAttrEmail, Wide(email));
    if (!m_job.mailSender.empty()) SetAttributeString(notification, kAttrFrom, Wide(m_job.mailSender));
  }

  // The action code is an offset from kAvScanSkip: code 0 gives kAvScanSkip itself, code 2 the
  // value two above it, so the three constants must stay consecutive and in that order. No scan,
  // or a code above 2, leaves the attribute out.
  void WriteScanAndCover(CJobDefXml& doc) {
    CJobXmlElement root = doc.GetRoot();
    // The old action codes 0, 1, 2 are the words skip, repair, stop.
    if (m_job.virusScan != 0 && m_job.virusAction <= 2)
      SetAttributeEnum(AvScanAction, root, kAttrAvScan, static_cast<LONG>(m_job.virusAction) + kAvScanSkip);
    SetAttributeInt(root, kAttrCoverForge, m_job.coverPrinting != 0 ? 1 : 0);
  }

  void WriteRootOptions(CJobDefXml& doc) {
    CJobXmlElement root = doc.GetRoot();
    SetAttributeInt(root, kAttrTone, m_job.toneFlag != 0 ? 1 : 0);
    // The tone flag is on for any nonzero value, but compare, Outlook and the password need
    // exactly 1: a 2 counts as off.
    SetAttributeInt(root, kAttrCompare, m_job.compareFlag == 1 ? 1 : 0);
    // The new format gets only on or off here: level 3 is on, and every other level is written as
    // 0.
    SetAttributeInt(root, kAttrCompression, m_job.compressionLevel == 3 ? 1 : 0);
    SetAttributeInt(root, kAttrOutlook, m_job.outlookFlag == 1 ? 1 : 0);
    if (m_job.passwordFlag == 1) SetAttributeString(root, kAttrPassword, Wide(m_job.jobPassword));
    // Other key codes name no key size: the job gets none.
    if (m_job.encryptionFlag == 1 && (m_job.keyCode == 1 || m_job.keyCode == 2))
      SetAttributeInt(root, kAttrKeySize, m_job.keyCode == 1 ? kKeySize192 : kKeySize256);
  }

  // Only an hourly schedule needs an interval: one of 0:0 would run the job
  // without end, and is refused. Every other category keeps its weekdays.
  bool WriteSchedule(CJobDefXml& doc) {
    // Both parts must be zero to be refused: 0:30 and 1:0 are valid intervals.
    if (m_job.scheduleCategory == kCategoryHourly && m_job.repeatHour == 0 && m_job.repeatMinute == 0) return false;
    JobScheduleValues values;
    values.category = m_job.scheduleCategory;
    values.year = m_job.startYear;
    values.month = m_job.startMonth;
    values.day = m_job.startDay;
    values.hour = m_job.startHour;
    values.minute = m_job.startMinute;
    values.second = m_job.startSecond;
    values.everyHour = m_job.repeatHour;
    values.everyMinute = m_job.repeatMinute;
    // Only the lowest bit of a day flag counts: 1 and 3 select the day, 0 and 2 do not. The index
    // order is kept as it is, so both arrays must start on the same weekday.
    for (int i = 0; i < 7; ++i) values.weekdays[i] = (m_job.dayFlags[i] & 1) != 0;
    WriteJobSchedule(doc.GetSchedule(), values, kScheduleDateTime | kScheduleInterval);
    return true;
  }

  // Used for both kinds of job. An empty destination stays empty and never reaches
  // ToUniversalPath.
  std::string DestinationValue() const {
    const std::string path = jobconv::UpperCaseDriveLetter(m_job.destinationPath);
    return path.empty() ? path : jobconv::ToUniversalPath(path);
  }

  void WriteDestination(CJobDefXml& doc) {
    CJobXmlElement destination = doc.GetDestination();
    SetAttributeString(destination, kAttrHost, Wide(jobconv::LocalComputerName()));
    SetAttributeString(destination, kAttrIp, Wide(jobconv::GetFirstHostAddress()));
    // The optical settings are fixed values, not taken from the old job. They come in addition to
    // the path below, which is written for either kind of destination.
    if (m_job.opticalDestination != 0) {
      SetAttributeString(destination, kAttrMedia, kMediaCdrw);
      CJobXmlElement optical = doc.GetOpticalDisk();
      SetAttributeInt(optical, kAttrEject, 1);
      SetAttributeString(optical, kAttrContainData, kContainDataWordAppend);
      SetAttributeString(optical, kAttrSpeed, CString(u"2x"));
      SetAttributeString(optical, kAttrMethod, kMethodTrackAtOnce);
    }
    CJobXmlNodeList paths;
    paths.InitPaths(destination);
    SetAttributeString(paths.AppendPath(), kAttrValue, Wide(DestinationValue()));
  }

  void WriteMediaOptions(CJobDefXml& doc) {
    CJobXmlElement filter = doc.GetFilter();
    SetAttributeString(filter, kAttrTypes, Wide(m_job.filterTypes));
    SetAttributeInt(filter, kAttrAction, m_job.filterAction == 1 ? 1 : 0);
  }

  void WriteFtp(CJobDefXml& doc) {
    CJobXmlElement ftp = doc.GetFtp();
    SetAttributeString(ftp, kAttrHost, Wide(m_job.ftpHost));
    SetAttributeString(ftp, kAttrUser, Wide(m_job.ftpUser));
    SetAttributeString(ftp, kAttrPassword, EncodePassword(Wide(m_job.ftpPassword), JobPasswordKey().str()));
    // The mask keeps the low 16 bits, the range of a TCP port: 21 stays 21, and 65557 (65536 + 21)
    // also becomes 21.
    SetAttributeInt(ftp, kAttrPort, static_cast<LONG>(m_job.ftpPort & 0xFFFF));
  }

  int SaveConvertedJob(CJobDefXml& doc, std::string& newName);

  // Both members are references into the converter, which must outlive the writer. A change to
  // m_job, such as the trimmed name in SaveConvertedJob, is seen by the converter too.
  JobConverter& m_converter;
  LegacyJob& m_job;
};

// The suffix must be given in capitals, because only the characters of s are raised: "daily.qbs"
// matches ".QBS", but no string holding letters there would match ".qbs". Only a to z are folded,
// whatever the locale.
bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const std::string tail(suffix);
  // Without this test the index s.size() - tail.size() below would wrap around for a short string.
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tail[i]) return false;
  }
  return true;
}

// The name of a job without one: the file name of its set without the
// catalog extension.
std::string NameFromSet(const std::string& destination) {
  // Either separator counts: "D:\sets\daily.qbs" gives "daily", and a name without a separator is
  // used whole.
  const size_t slash = destination.find_last_of("\\/");
  std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  if (EndsWithNoCase(name, ".QBS")) name.resize(name.size() - 4);
  return name;
}

// The order matters: find the folders, take the lock, choose the id, write the temporary file,
// start the scheduler, have it move the file, then announce the job. The lock is a local object,
// so every return releases it.
int ConvertedJobWriter::SaveConvertedJob(CJobDefXml& doc, std::string& newName) {
  const CString jobs = jobconv::DataSubfolder(u"Jobs");
  const std::optional<std::string> jobsLinux = jobs.IsEmpty() ? std::nullopt : platform::ToLinuxPath(jobs.str());
  const std::optional<std::string> dataLinux = platform::ToLinuxPath(GetAppDataFolder().str());
  // Both Linux paths are needed: the data folder holds the lock, and the jobs folder is searched
  // for the next id.
  if (!jobsLinux || !dataLinux) {
    m_converter.WriteLog("Unable to save the file '" + jobconv::Ansi(jobs) + "'", true);
    return 0;
  }
  // The result is not looked at, since a folder that already exists is no obstacle.
  platform::CreateDirectoryW(jobs.GetString());
  // The id stays ours from its choice until the scheduler has moved the
  // file: every program that saves new jobs takes this lock.
  CJobIdLock lock(*dataLinux, 60000);
  // Without the lock another program could choose the same id, so the job is given up before an id
  // is picked.
  if (!lock.Held()) {
    m_converter.WriteLog("Unable to save the file '" + jobconv::Ansi(jobs) + "': the jobs folder is busy", true);
    return 0;
  }
  const DWORD id = NextJobId(*jobsLinux);

  // Trimming comes first so that a name made only of blanks counts as missing and is replaced by
  // the name of the set.
  m_job.jobName = jobconv::Trimmed(m_job.jobName);
  const std::string name = m_job.jobName.empty() ? NameFromSet(m_job.destinationPath) : m_job.jobName;
  CJobXmlElement root = doc.GetRoot();
  SetAttributeString(root, kAttrName, jobconv::Wide(name));
  SetAttributeInt(root, kAttrId, static_cast<LONG>(id));

  // A caller that supplies takeJob receives the finished text and id in place of the temporary
  // file and the scheduler. It runs while the lock is still held, and its answer decides success;
  // it is not called when the document cannot be turned into text.
  if (m_converter.Options().takeJob) {
    std::string text;
    return doc.SaveToText(text) && m_converter.Options().takeJob(text, id, newName) ? 1 : 0;
  }

  char16_t buffer[MAX_PATH + 1] = {};
  const DWORD length = platform::GetTempPathW(MAX_PATH + 1, buffer);
  const CString tempFolder(buffer);
  // One file in two spellings: the Windows form serves the log, the Linux form the file calls.
  // Both must lead to the same folder, because the scheduler is given the Windows one.
  const std::string tempFile = jobconv::Ansi(tempFolder) + std::to_string(id) + ".bjf";
  const std::string tempLinux = platform::TempFolderLinux() + "/" + std::to_string(id) + ".bjf";
  std::string text;
  HRESULT hr = S_OK;
  CString reason;
  // The tests run left to right, so nothing is written without a usable temporary folder and a
  // complete text. A length of 0 is a failed call, and one above MAX_PATH means the path did not
  // fit. In those cases reason stays empty.
  if (length == 0 || length > MAX_PATH || !doc.SaveToText(text) || !WriteNewPrivateFile(tempLinux, text, hr, reason)) {
    m_converter.WriteLog("Unable to save the file '" + tempFile + "'", true);
    // Another user's file under the name is theirs: it stays, and the
    // person is told what is in the way.
    const std::string why = reason.IsEmpty() ? std::string() : jobconv::Ansi(reason);
    if (!why.empty()) m_converter.WriteLog("The temporary job file '" + tempLinux + "': " + why + ".", true);
    JobConverter::Tell("unable to save the temporary job file '" + tempLinux + "'" +
                       (why.empty() ? std::string() : ": " + why + "; remove it, or set TMP to a folder of your own"));
    return 0;
  }
  // Ours until the scheduler has moved it: any failure below removes it, so
  // that no job of ours lies in a folder every user shares.
  struct stat written {};
  ::lstat(tempLinux.c_str(), &written);
  // Device and inode are compared with those noted right after writing, so a different file that
  // has since taken the name is left alone. If the scheduler has already moved the file, nothing
  // happens.
  auto dropTemporary = [&] {
    struct stat st {};
    if (::lstat(tempLinux.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == written.st_dev &&
        st.st_ino == written.st_ino)
      ::unlink(tempLinux.c_str());
  };
  // Returns 0 so that each failing step can clean up, report and leave in one statement.
  auto handOverFailed = [&](const std::string& why) {
    dropTemporary();
    JobConverter::Tell("the scheduler did not take job " + std::to_string(id) + ": " + why);
    return 0;
  };

  jobconv::JobkickClient jobkick(m_converter.Options().programFolder);
  if (!jobkick.IsLoaded()) {
    m_converter.WriteLog("Unable load the dll MoveJobFileTo from schedule.", true);
    return handOverFailed("the scheduler client library cannot be loaded: " + jobkick.LoadError());
  }
  // The service carries out the move, so it has to be running before MoveJobFile is called.
  if (!jobconv::StartSchedulerService()) {
    m_converter.WriteLog("Unable to start scheduler.", true);
    return handOverFailed("the scheduler service QvrAgendasvc does not run and cannot be started");
  }
  // Trailing backslashes go, but the limit of 3 keeps a drive root whole: "C:\Temp\" becomes
  // "C:\Temp", while "C:\" stays.
  CString source = tempFolder;
  while (source.GetLength() > 3 && source[source.GetLength() - 1] == u'\\') source = source.Left(source.GetLength() - 1);
  // Set when the library lacks the command, which is reported apart from a refusal because no move
  // was even tried.
  bool missing = false;
  int code = jobkick.MoveJobFile(id, source, jobs, &missing);
  if (missing) {
    m_converter.WriteLog("Unable load the dll MoveJobFileTo from schedule.", true);
    return handOverFailed("the scheduler client library has no move command");
  }
  // The scheduler answers a refused move too: the file has moved only
  // when it is gone from the temporary folder.
  struct stat st {};
  // Only ENOENT proves that the file is gone. If it is still there, or lstat fails for another
  // reason, a code of 0 is turned into -1 and handled as a refusal.
  if (code == 0 && !(::lstat(tempLinux.c_str(), &st) != 0 && errno == ENOENT)) code = -1;
  if (code != 0) {
    m_converter.WriteLog("Moving the job file " + jobconv::Ansi(source) + " is error: " + std::to_string(code), true);
    m_converter.WriteLog(" Index: " + std::to_string(id) + ", Source:" + jobconv::Ansi(source) +
                             ", Dest: " + jobconv::Ansi(jobs),
                         true);
    return handOverFailed("it refused to move the job file (code " + std::to_string(code) + ")");
  }
  const std::string finalPath = jobconv::Ansi(jobs) + "\\" + std::to_string(id) + ".bjf";
  // The file is in the jobs folder: the scheduler takes it at its next
  // start even when it does not take it now, so the conversion stands.
  if (jobkick.SendJob(*jobsLinux + "/" + std::to_string(id) + ".bjf") != 0)
    m_converter.WriteLog("Unable to send the job " + std::to_string(id) + " to the scheduler.", true);
  // On the scheduler's path the name is set only after the move is confirmed, so a failed
  // conversion leaves the caller's string as it was.
  newName = finalPath;
  return 1;
}

}  // namespace

// Any nonzero m_olderProductJob selects the image job. The writer's 1 or 0 becomes the bool that
// ConvertReadJob relies on before it deletes the old file.
bool JobConverter::ConvertAndSave(std::string& newName) {
  ConvertedJobWriter writer(*this);
  return (m_olderProductJob != 0 ? writer.WriteImageJob(newName) : writer.WriteBackupJob(newName)) != 0;
}
