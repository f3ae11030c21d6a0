// The job converter: the record of the one old job being converted, the
// converter object every mode shares (its lists, its source computer node
// and its log), the readers of the old job archives and schedule files, the
// writer of the converted job definition and its hand-over to the
// scheduler. Texts are 8-bit in the configured code page, as the old files
// keep them. One converter per run; one thread.
//
// Where things are on this system: the log is "Logs\Jobconv.log" and the
// jobs folder "Jobs" in the data folder (the program's folder is not
// writable); libJobkick.so is loaded by absolute path from the program's
// folder; the temporary job file goes into the temporary folder the
// scheduler takes job files from.
#pragma once

#include "filenode/FileNode.h"
#include "platform/archive/ObList.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "vaultdesk/locations/LocationNode.h"

#include <sys/types.h>

#include <ctime>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CJobDefXml;

struct LegacyJob {
  std::string sourceDrive;
  std::string sourceLabel;
  std::string destinationPath;
  DWORD backupKind = 1;
  std::string ftpHost;
  DWORD ftpPort = 0;
  std::string ftpUser;
  std::string ftpPassword;
  DWORD virusScan = 0;
  DWORD virusAction = 0;
  DWORD coverPrinting = 0;
  std::string mailSender;
  std::string mailRecipient1;
  std::string mailRecipient2;
  BYTE compareFlag = 0;
  BYTE toneFlag = 0;
  DWORD compressionLevel = 0;
  DWORD outlookFlag = 0;
  DWORD passwordFlag = 0;
  std::string jobPassword;
  BYTE encryptionFlag = 0;
  DWORD keyCode = 0;
  DWORD filterAction = 1;
  std::string filterTypes;
  DWORD opticalDestination = 0;
  BYTE mediaOption = 0;
  std::string writeSpeed = "2x";
  BYTE extraFlag = 0;
  DWORD extraValue = 0;
  std::string legacyNote;
  std::string jobName;
  LONG scheduleCategory = 0;
  LONG startYear = 0, startMonth = 0, startDay = 0, startWeekday = 0;
  LONG startHour = 0, startMinute = 0, startSecond = 0;
  LONG dayFlags[7] = {0, 0, 0, 0, 0, 0, 0};
  LONG repeatYear = 0, repeatMonth = 0, repeatDay = 0;
  LONG repeatHour = 0, repeatMinute = 0, repeatSecond = 0;
};

// Where the converter looks and what it loads; every member left empty
// takes the system's own (tests and the road give their own).
struct JobConverterOptions {
  std::string programFolder;  // Linux folder of libJobkick.so; empty: the running program's
  std::string templateConfig; // the template job's path lists; empty: "<config folder>/jobconv.ini"
  // When set, a named and numbered job goes here instead of to the
  // temporary folder and the scheduler (the writer's tests); true stands
  // for a job handed over, with `newName` set.
  std::function<bool(const std::string& xml, DWORD id, std::string& newName)> takeJob;
};

// The identity of the file an old job was read from, so that only that
// regular file is deleted after its conversion.
struct ReadFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

class JobConverter {
 public:
  explicit JobConverter(JobConverterOptions options = {});
  ~JobConverter();
  JobConverter(const JobConverter&) = delete;
  JobConverter& operator=(const JobConverter&) = delete;

  // Reset values before each job; the schedule, compareFlag and legacyNote
  // stay.
  void ResetLegacyJob();
  // Appends to the log; an empty text writes nothing, a missing log folder
  // drops the line.
  void WriteLog(const std::string& text, bool stamped);
  // One line "Jobconv: <text>" on standard error, for the person who ran the
  // program (the log is not where they look).
  static void Tell(const std::string& text);
  // Tells and counts a job that was not made: the program's exit code
  // follows the count.
  void Fail(const std::string& text);
  unsigned Failures() const { return m_failures; }

  // The old job archives. False (nothing of the job filled, the lists
  // empty) when the file cannot be read, carries no trailer or is damaged
  // anywhere in its trailer.
  bool ReadLegacyJobArchive(const std::string& path);
  bool ReadFwJobArchive(const std::string& path);
  // The same over bytes (the file's whole content).
  bool ReadLegacyJobBytes(std::string_view bytes, const std::string& path);
  bool ReadFwJobBytes(std::string_view bytes, const std::string& path);

  // The selection of the old job as location nodes of the source host.
  void FlattenLegacySelection();

  // Writes the job definition, saves it and hands it to the scheduler;
  // `newName` gets the job file's path in the jobs folder.
  bool ConvertAndSave(std::string& newName);

  // The modes.
  void RunUpgradeAll();
  bool ConvertOneJobFile(const std::string& path);
  int CreateTemplateJob();

  // Schedule files of the older versions.
  enum class Version { V20, V30, V40, V45, V47 };
  std::string GetScheduleFilePath(Version version);
  // `fwRecords`: records of 2,176 bytes and FW archives.
  void ProcessScheduleFile(const std::string& path, bool fwRecords);

  // Deletes the old job file when it is the regular file that was read.
  void DeleteConvertedFile(const std::string& path, const ReadFileIdentity& identity);

  LegacyJob& Job() { return m_job; }
  CHostNode& SourceHost() { return *m_sourceHost; }
  filenode::ansi::CFileNodeListEx& SelectedItems() { return m_selectedItems; }
  filenode::ansi::CFileNodeListEx& ExcludedItems() { return m_excludedItems; }
  CStringListA& AuxiliaryList() { return m_auxiliaryList; }
  CStringListA& FilterTypeList() { return m_filterTypeList; }
  DWORD OlderProductJob() const { return m_olderProductJob; }
  void SetOlderProductJob(DWORD v) { m_olderProductJob = v; }
  const JobConverterOptions& Options() const { return m_options; }
  // The identity of the last file a reader read.
  const ReadFileIdentity& LastReadFile() const { return m_lastRead; }

 private:
  void ClearLists();
  // After a read, in any mode: the file kept or deleted and the lines logged.
  void ConvertReadJob(const std::string& path, const ReadFileIdentity& identity);

  LegacyJob m_job;
  std::unique_ptr<CHostNode> m_sourceHost;
  filenode::ansi::CFileNodeListEx m_selectedItems;
  filenode::ansi::CFileNodeListEx m_excludedItems;
  CStringListA m_auxiliaryList{10};
  CStringListA m_filterTypeList{10};
  DWORD m_olderProductJob = 0;
  JobConverterOptions m_options;
  ReadFileIdentity m_lastRead;
  unsigned m_failures = 0;
};

// Helpers of the converter's Parts, shared with the tests.
namespace jobconv {

// 8-bit text of the configured code page to UTF-16 and back.
CString Wide(const std::string& ansi);
std::string Ansi(const CString& text);
std::string Trimmed(const std::string& s);
// The Linux path of a path the converter was given: an absolute Linux path
// as it is, a Windows-form path through the drive and UNC tables; empty
// when neither.
std::string LinuxPathOf(const std::string& path);

// The whole content of a regular file of at most `maxBytes` (following a
// link), and the identity of what was read; false when it cannot be read.
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes, ReadFileIdentity& identity);
// The local time now; false when it cannot be told.
bool LocalNow(std::tm& local);

// The old archives' scrambling: NOT(b XOR (key[i] << 2)) over whole
// key-length blocks; an empty key takes the job-password key.
void UnscrambleLegacyText(BYTE* buffer, size_t length, const std::string& key = {});
std::string LegacyTextKey();
// Where the trailer of an old archive starts (L - 256*k, the smallest k
// with a signature there), or npos.
size_t FindTrailer(std::string_view bytes, std::string_view signature1, std::string_view signature2 = {});

// The folder of the running program (Linux) and the data folder's "Logs",
// "Jobs" (Windows form).
std::string ProgramFolder();
CString DataSubfolder(const char16_t* name);

// The hand-over utilities.
class JobkickClient {
 public:
  // Loads "<programFolder>/libJobkick.so" by its absolute path.
  explicit JobkickClient(const std::string& programFolder);
  ~JobkickClient();
  JobkickClient(const JobkickClient&) = delete;
  JobkickClient& operator=(const JobkickClient&) = delete;
  bool IsLoaded() const { return m_library != nullptr; }
  const std::string& LoadError() const { return m_error; }
  // The move command's code; -1 when the library lacks it or is not loaded.
  int MoveJobFile(DWORD id, const CString& sourceFolder, const CString& destinationFolder, bool* missingExport);
  // 0 when the scheduler took the job; after a first failure the scheduler
  // is started and the send repeated once.
  int SendJob(const std::string& jobFileLinuxPath);

 private:
  void* m_library = nullptr;
  std::string m_error;
};
bool StartServiceByName(const char16_t* name);
bool StartSchedulerService();
// "C:\Data" on a mapped network drive as its universal name, trimmed.
std::string ToUniversalPath(const std::string& path);
std::string UpperCaseDriveLetter(std::string path);
std::string GetFirstHostAddress();
std::string LocalComputerName();
// The job's name when the file is a file-backup job definition, else empty.
std::string ReadJobName(const std::string& jobFileLinuxPath);
// The id of a job definition file, -1 when it cannot be read.
LONG ReadJobId(const std::string& jobFileLinuxPath);
// $HOME, else the account's home folder; false when neither is known.
bool GetUserProfileFolder(std::string& folder);
std::string GetCurrentUserName();

}  // namespace jobconv
