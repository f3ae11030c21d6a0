/*
 * Takes an old job file through its whole conversion: reset the shared job state, read the
 * archive, put in a schedule based on the present time, save the new job, and only then delete the
 * old file. ConvertOneJobFile leads this path and hands the saving and deleting to ConvertReadJob.
 * The device and inode of the file that was read travel along, so that the deletion can recognise
 * it. The job data lives in one LegacyJob and a few lists inside the converter, which is why each
 * file must begin with a reset. Messages go to a log file, to stderr, or to both.
 */
#include "jobconv/JobConverter.h"

#include "common/DataFolder.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace jobconv {

CString Wide(const std::string& ansi) { return CString(platform::FromCodePage(ansi)); }
std::string Ansi(const CString& text) { return platform::ToCodePage(text.str()); }

// Text of nothing but blanks gives an empty string; otherwise only the ends are cut, so inner
// spaces stay.
std::string Trimmed(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// A path that starts with a slash is taken as a Linux path already; anything else is mapped. An
// empty result means there is no Linux path, and callers must test for it.
std::string LinuxPathOf(const std::string& path) {
  if (path.empty()) return std::string();
  if (path[0] == '/') return path;
  const std::optional<std::string> linux = platform::ToLinuxPath(Wide(path).str());
  return linux ? *linux : std::string();
}

std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// Trailing backslashes are cut first so that the join has exactly one. The folder is only named,
// not created, and the result is empty when the data folder is unknown.
CString DataSubfolder(const char16_t* name) {
  CString data = GetAppDataFolder();
  if (data.IsEmpty()) return CString();
  while (data.GetLength() > 1 && data[data.GetLength() - 1] == u'\\') data = data.Left(data.GetLength() - 1);
  return data + u"\\" + name;
}

// Fails for anything but a regular file of at most maxBytes. The identity is cleared first and
// marked known only on success, so a failed read can never authorise a deletion.
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& bytes, ReadFileIdentity& identity) {
  identity = {};
  const std::string linux = LinuxPathOf(path);
  if (linux.empty()) return false;
  // Read only: a read-only old file converts as well as any other.
  const int fd = ::open(linux.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, so the file tested is the file read, even if the path
  // changes meanwhile. O_NONBLOCK keeps the open from waiting on a FIFO, which S_ISREG then turns
  // away.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= maxBytes;
  if (ok) {
    bytes.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      // A read interrupted by a signal is repeated; an error or an early end stops the loop, and
      // bytes is then cut to what arrived.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.known = true;
  }
  ::close(fd);
  return ok;
}

bool LocalNow(std::tm& local) {
  const std::time_t now = std::time(nullptr);
  return now != static_cast<std::time_t>(-1) && ::localtime_r(&now, &local) != nullptr;
}

}  // namespace jobconv

// The source host is created here, so the reset and the destructor can use it without a null test.
JobConverter::JobConverter(JobConverterOptions options) : m_options(std::move(options)) {
  if (m_options.programFolder.empty()) m_options.programFolder = jobconv::ProgramFolder();
  m_sourceHost = std::make_unique<CHostNode>(jobconv::Wide(jobconv::LocalComputerName()),
                                             jobconv::Wide(jobconv::GetFirstHostAddress()));
}

JobConverter::~JobConverter() {
  m_sourceHost->RemoveChildren();
  m_sourceHost->ClearSelection();
  ClearLists();
}

void JobConverter::ClearLists() {
  m_selectedItems.FreeSubtrees();
  m_excludedItems.FreeSubtrees();
  m_auxiliaryList.RemoveAll();
  m_filterTypeList.RemoveAll();
}

// Starts from a default LegacyJob and copies back only the listed fields. A field newly added to
// LegacyJob is therefore cleared between files unless it is also copied here.
void JobConverter::ResetLegacyJob() {
  LegacyJob fresh;
  // The schedule, the compare flag and the note are every reader's own.
  fresh.compareFlag = m_job.compareFlag;
  fresh.legacyNote = m_job.legacyNote;
  fresh.scheduleCategory = m_job.scheduleCategory;
  fresh.startYear = m_job.startYear;
  fresh.startMonth = m_job.startMonth;
  fresh.startDay = m_job.startDay;
  fresh.startWeekday = m_job.startWeekday;
  fresh.startHour = m_job.startHour;
  fresh.startMinute = m_job.startMinute;
  fresh.startSecond = m_job.startSecond;
  for (int i = 0; i < 7; ++i) fresh.dayFlags[i] = m_job.dayFlags[i];
  fresh.repeatYear = m_job.repeatYear;
  fresh.repeatMonth = m_job.repeatMonth;
  fresh.repeatDay = m_job.repeatDay;
  fresh.repeatHour = m_job.repeatHour;
  fresh.repeatMinute = m_job.repeatMinute;
  fresh.repeatSecond = m_job.repeatSecond;
  // Assigned in place, so references to m_job stay valid.
  m_job = fresh;
  m_sourceHost->RemoveChildren();
  m_sourceHost->ClearSelection();
  ClearLists();
}

// Logging is best effort: each failure returns silently, so it cannot stop a conversion. An
// unstamped text gets an empty line before it.
void JobConverter::WriteLog(const std::string& text, bool stamped) {
  if (text.empty()) return;
  // Static, so all converters in the process share it and their lines do not mix.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  const CString logs = jobconv::DataSubfolder(u"Logs");
  if (logs.IsEmpty()) return;
  const std::optional<std::string> folder = platform::ToLinuxPath(logs.str());
  if (!folder) return;
  // The folder is not made here: without it the line is dropped.
  const std::string path = *folder + "/Jobconv.log";
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW refuses a symbolic
  // link under the log's name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line;
  if (stamped) {
    // The -1 values remain when the clock cannot be read; the stamp then shows "-001--1--1
    // -1:-1:-1" and the line is still written.
    int part[6] = {-1, -1, -1, -1, -1, -1};
    std::tm local{};
    if (jobconv::LocalNow(local)) {
      part[0] = local.tm_year + 1900;
      part[1] = local.tm_mon + 1;
      part[2] = local.tm_mday;
      part[3] = local.tm_hour;
      part[4] = local.tm_min;
      part[5] = local.tm_sec;
    }
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", part[0], part[1], part[2], part[3], part[4],
                  part[5]);
    line = std::string("[ ") + stamp + " ]  " + text + "\r\n";
  } else {
    line = "\r\n" + text + "\r\n";
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void JobConverter::Tell(const std::string& text) { std::fprintf(stderr, "Jobconv: %s\n", text.c_str()); }

// Unlike Tell, this also counts the failure in m_failures.
void JobConverter::Fail(const std::string& text) {
  Tell(text);
  ++m_failures;
}

// Called once the new job is saved. A failed deletion is only logged and does not undo the
// conversion.
void JobConverter::DeleteConvertedFile(const std::string& path, const ReadFileIdentity& identity) {
  const std::string linux = jobconv::LinuxPathOf(path);
  struct stat st {};
  // Only the regular file that was read goes: not a link put in its place,
  // not another file renamed over it meanwhile.
  const bool same = !linux.empty() && identity.known && ::lstat(linux.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_dev == identity.device && st.st_ino == identity.inode;
  if (!same || ::unlink(linux.c_str()) != 0) {
    WriteLog("Unable to delete the file '" + path + "'", true);
    return;
  }
  platform::NotePathRemoved(linux);
}

void JobConverter::ConvertReadJob(const std::string& path, const ReadFileIdentity& identity) {
  std::string newName;
  // The old file is the only copy of the job until the new one is saved, so this branch leaves
  // before the deletion.
  if (!ConvertAndSave(newName)) {
    WriteLog("Can not trasform the old job file: " + path, true);
    Fail("the old job file '" + path + "' was not converted; it stays");
    return;
  }
  WriteLog("Trasformed the old job file: " + path + " to the new job file: " + newName, true);
  DeleteConvertedFile(path, identity);
}

// True means that the archive was read, not that the job was converted: a failed conversion shows
// only in m_failures.
bool JobConverter::ConvertOneJobFile(const std::string& path) {
  ResetLegacyJob();
  if (!ReadLegacyJobArchive(path)) {
    WriteLog("Read old Job file: " + path + " failed.", true);
    // Why, so that a mistyped name is not taken for a damaged file.
    const std::string linux = jobconv::LinuxPathOf(path);
    struct stat st {};
    std::string why;
    // The tests go from the path to the content: no mapping, no such file, no access, not a
    // regular file. Damage is what remains when all of these pass.
    if (linux.empty()) why = "lies on no drive of this machine";
    else if (::stat(linux.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) why = "does not exist";
    else if (::stat(linux.c_str(), &st) != 0 || ::access(linux.c_str(), R_OK) != 0)
      why = std::string("cannot be read: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "is no file";
    else why = "is damaged or no old job file";
    WriteLog("The old job file " + why + ".", true);
    Tell("the old job file '" + path + "' " + why);
    return false;
  }
  std::tm local{};
  // Set after the archive is read, so these values replace whatever the reading left in the
  // schedule fields.
  m_job.scheduleCategory = 2;
  m_job.startWeekday = 1;
  if (jobconv::LocalNow(local)) {
    m_job.startYear = local.tm_year + 1900;
    m_job.startMonth = local.tm_mon + 1;
    m_job.startDay = local.tm_mday;
    m_job.startHour = local.tm_hour;
    m_job.startMinute = local.tm_min;
    m_job.startSecond = local.tm_sec;
  } else {
    // Hour, minute and second use -1 for unknown because 0 is a valid time; no month or day is 0,
    // so 0 serves for the date.
    m_job.startYear = m_job.startMonth = m_job.startDay = 0;
    m_job.startHour = m_job.startMinute = m_job.startSecond = -1;
  }
  // The repeat fields mirror the start, including the 0 and -1 marks of an unreadable clock.
  m_job.repeatYear = m_job.startYear;
  m_job.repeatMonth = m_job.startMonth;
  m_job.repeatDay = m_job.startDay;
  m_job.repeatHour = m_job.startHour;
  m_job.repeatMinute = m_job.startMinute;
  m_job.repeatSecond = m_job.startSecond;
  ConvertReadJob(path, m_lastRead);
  return true;
}
