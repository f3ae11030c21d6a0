/*
 * Saves a job's XML either straight to a path the user chose or, by way of the temporary folder
 * and the scheduler, into the jobs folder. Store drives the work: it takes the lock, settles the
 * id, lets the caller label the XML, then has SaveToTemporaryFolder write the file and HandOver
 * ask the service to move it. The lock is a local of Store, so it stays held until HandOver has
 * returned. SaveToTemporaryFolder and HandOver both build the temporary path from the id, and the
 * two must agree.
 */
#include "jobdef/jobfiles/JobFileStore.h"

#include "platform/paths/ShownPaths.h"
#include "jobdef/jobfiles/JobServiceClient.h"

#include "jobdef/document/DeskStrings.h"

#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

namespace {

HRESULT HResultFromErrno(int error) { return HRESULT_FROM_WIN32(platform::Win32FromErrno(error)); }

// Folds only the name, and only A to Z, so the suffix must be given in lower case: ".bjf" matches
// "12.BJF".
bool EndsWithNoCase(const std::string& name, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

void ShowSaveFailure(IUiServices& ui, const CString& text) { ui.MessageBox(text, kMbIconError, kMsgJobFileNotSaved); }


// Leaves at least one character, so a lone backslash stays as it is.
CString WithoutTrailingBackslash(CString folder) {
  while (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == u'\\') folder = folder.Left(folder.GetLength() - 1);
  return folder;
}

}  // namespace

CJobIdLock::CJobIdLock(const std::string& folder, DWORD waitMs) {
  // flock works on a descriptor opened for reading, so the user needs no write access to the
  // folder. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding
  // the lock on.
  m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) {
    m_error = errno;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // The lock is tried without blocking, because a blocking flock has no time limit. The deadline
    // is checked after the attempt, so a wait of 0 still tries once.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
      m_held = true;
      return;
    }
    // Held by another save, or interrupted by a signal: both are worth another try. Other errors
    // would not pass with waiting.
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Error() then reports a timeout and not the "would block" of the last attempt.
      errno = ETIMEDOUT;
      break;
    }
    // Another save holds it for the length of one move.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_error = errno;
}

// The descriptor is open after a failed wait too, so the test is on m_fd and not on m_held.
CJobIdLock::~CJobIdLock() {
  if (m_fd >= 0) ::close(m_fd);  // releases the lock
}

// The HRESULT goes through DWORD first: widened directly to a 64-bit unsigned long, 0x80070050
// would be sign-extended and print with eight leading F digits.
CString FormatJobFileMessage(UINT id, const CString& path, HRESULT hr, const CString& reason) {
  const CString why = reason.IsEmpty() ? GetHResultText(hr) : reason;
  CString text;
  // The file by the Linux path a person knows it by.
  text.Format(LoadDeskString(id).GetString(), platform::ShownPath(path.str()).GetString(),
              static_cast<unsigned long>(static_cast<DWORD>(hr)),
              why.GetString());
  return text;
}

// With "3.bjf", "12.BJF" and "notes.bjf" in the folder the highest number is 12 and the answer 13.
DWORD NextJobId(const std::string& jobsFolderLinux) {
  std::vector<std::string> names;
  if (platform::CurrentEnv().ReadDir(jobsFolderLinux, &names) != 0) return 1;
  unsigned long long highest = 0;
  for (const std::string& name : names) {
    if (!EndsWithNoCase(name, ".bjf")) continue;
    unsigned long long number = 0;
    // Stops at the first character that is no digit, so "7_old.bjf" counts as 7. The limit is
    // checked after each digit, which keeps the 64-bit number from overflowing and highest + 1
    // within 0x7FFFFFFF.
    for (char c : name) {
      if (c < '0' || c > '9') break;
      number = number * 10 + static_cast<unsigned>(c - '0');
      // Ids are positive 32-bit numbers: a longer run of digits names no job.
      if (number > 0x7FFFFFFEull) {
        number = 0;
        break;
      }
    }
    if (number > highest) highest = number;
  }
  return static_cast<DWORD>(highest + 1);
}

bool WriteNewPrivateFile(const std::string& path, const std::string& text, HRESULT& hr, CString& reason) {
  auto failWith = [&](HRESULT code, const CString& why = {}) {
    hr = code;
    reason = why;
    return false;
  };
  platform::Env& env = platform::CurrentEnv();
  // O_EXCL makes the open fail on an existing name, a symbolic link included, so nothing already
  // there is written into.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  int error = env.Open(path, flags, 0600, &fd);
  if (error == EEXIST) {
    // A file of ours left by an earlier save that the scheduler did not
    // take goes; anything else under that name stops the save, so that
    // nothing of another user's is moved or replaced in our name.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failWith(HResultFromErrno(errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
      return failWith(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), u"a link or another kind of file has the job file's name");
    if (st.st_uid != ::geteuid())
      return failWith(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), u"another user's file has the job file's name");
    // The second open is exclusive again: if the name is taken anew after the unlink, the save
    // fails and does not try further.
    if (int e = env.Unlink(path); e != 0) return failWith(HResultFromErrno(e));
    error = env.Open(path, flags, 0600, &fd);
  }
  if (error != 0) return failWith(HResultFromErrno(error));
  // For failures while the descriptor is open: closes it and removes the file, so that no
  // half-written job stays behind.
  auto discard = [&](int e) {
    env.Close(fd);
    env.Unlink(path);
    return failWith(HResultFromErrno(e));
  };
  size_t done = 0;
  while (done < text.size()) {
    size_t wrote = 0;
    if (int e = env.Write(fd, text.data() + done, text.size() - done, &wrote); e != 0) return discard(e);
    // A write that reports success but takes no bytes would keep this loop running for ever.
    if (wrote == 0) return discard(EIO);
    done += wrote;
  }
  if (int e = env.Sync(fd); e != 0) return discard(e);
  // Does not go through discard, which would close the descriptor a second time.
  if (int e = env.Close(fd); e != 0) {
    env.Unlink(path);
    return failWith(HResultFromErrno(e));
  }
  platform::NotePathAdded(path);
  return true;
}

CString CJobFileStore::JobsFolder() {
  const CString data = GetAppDataFolder();
  if (data.IsEmpty()) return CString();
  return WithoutTrailingBackslash(data) + u"\\Jobs";
}

int CJobFileStore::Store(CJobDefXml& xml, DWORD editedId, const CString& saveAsPath,
                         const std::function<void(DWORD id, bool saveAs)>& label, CString& jobFilePath) {
  const CString jobs = JobsFolder();
  if (jobs.IsEmpty()) {
    // Read before any other call can change it; 0 would make an HRESULT of success, hence the
    // fallback.
    const DWORD error = platform::GetLastError();
    ShowSaveFailure(m_ui, FormatJobFileMessage(kMsgJobFileNotSaved, u"Jobs",
                                          HRESULT_FROM_WIN32(error ? error : ERROR_PATH_NOT_FOUND)));
    return 0;
  }
  // The service owns the folder; a desktop user may not be able to make it.
  platform::CreateDirectoryW(jobs.GetString());
  const std::optional<std::string> jobsLinux = platform::ToLinuxPath(jobs.str());
  const std::optional<std::string> dataLinux = platform::ToLinuxPath(GetAppDataFolder().str());
  if (!jobsLinux || !dataLinux) {
    ShowSaveFailure(m_ui, FormatJobFileMessage(kMsgJobFileNotSaved, jobs, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)));
    return 0;
  }

  const bool saveAs = !saveAsPath.IsEmpty();
  // Save As never reaches the jobs folder, so its id needs no lock.
  std::optional<CJobIdLock> lock;
  // Taken before NextJobId reads the folder. Two saves that both saw 12 as the highest number
  // would otherwise both become 13.
  if (!saveAs) {
    lock.emplace(*dataLinux, m_options.lockWaitMs);
    if (!lock->Held()) {
      CString reason;
      reason.Format(u"another save of a job holds the jobs folder (%s)",
                    CString(platform::FromUtf8(std::strerror(lock->Error()))).GetString());
      ShowSaveFailure(m_ui, FormatJobFileMessage(kMsgJobFileNotSaved, jobs, HResultFromErrno(lock->Error()), reason));
      return 0;
    }
  }
  const DWORD id = editedId > 0 ? editedId : NextJobId(*jobsLinux);
  CString fileName;
  fileName.Format(u"%u.bjf", static_cast<unsigned>(id));
  jobFilePath = jobs + u"\\" + fileName;
  // Must come before either save, as it puts the name and id into the XML that is written next.
  if (label) label(id, saveAs);

  if (saveAs) {
    jobFilePath = saveAsPath;
    if (!xml.Save(saveAsPath)) {
      ShowSaveFailure(m_ui, FormatJobFileMessage(kMsgJobFileNotSaved, saveAsPath, xml.GetLastResult()));
      return 0;
    }
    return 1;
  }
  CString tempFolder;
  if (!SaveToTemporaryFolder(xml, id, tempFolder)) return 0;
  return HandOver(id, tempFolder, jobs);
}

// Builds the path twice: the Windows form for the messages and the scheduler, the Linux form for
// the file itself.
bool CJobFileStore::SaveToTemporaryFolder(CJobDefXml& xml, DWORD id, CString& tempFolder) {
  char16_t buffer[MAX_PATH + 1] = {};
  const DWORD length = platform::GetTempPathW(MAX_PATH + 1, buffer);
  tempFolder = CString(buffer);
  CString windowsPath;
  windowsPath.Format(u"%s%u.bjf", tempFolder.GetString(), static_cast<unsigned>(id));
  auto fail = [&](HRESULT hr, const CString& reason = {}) {
    ShowSaveFailure(m_ui, FormatJobFileMessage(kMsgJobFileNotSaved, windowsPath, hr, reason));
    return false;
  };
  // 0 means the call failed; more than MAX_PATH means the buffer was too small and holds no usable
  // path.
  if (length == 0 || length > MAX_PATH) {
    const DWORD error = platform::GetLastError();
    return fail(HRESULT_FROM_WIN32(error ? error : ERROR_PATH_NOT_FOUND));
  }
  const std::string path = platform::TempFolderLinux() + "/" + std::to_string(id) + ".bjf";
  std::string text;
  if (!xml.SaveToText(text)) return fail(xml.GetLastResult());

  HRESULT hr = S_OK;
  CString reason;
  if (!WriteNewPrivateFile(path, text, hr, reason)) return fail(hr, reason);
  return true;
}

// When this answers 0 after the file was written, the temporary file stays; the next save under
// the same id replaces it in WriteNewPrivateFile.
int CJobFileStore::HandOver(DWORD id, const CString& tempFolder, const CString& jobsFolder) {
  CJobServiceClient client(m_ui, m_options.programFolder);
  if (!client.IsLoaded()) return 0;
  if (!client.StartSchedulerService()) {
    SkinMessageBoxId(m_ui, kMsgSchedulerNotStarted, kMbIconError);
    return 0;
  }
  if (client.MoveJobFileTo(id, tempFolder, jobsFolder) != 0) return 0;
  // The scheduler answers every command; the file leaves the temporary
  // folder only when it was moved.
  const std::string path = platform::TempFolderLinux() + "/" + std::to_string(id) + ".bjf";
  struct stat st {};
  // Only ENOENT proves the file has gone. Another lstat error, such as a denied access, counts as
  // not moved.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT ? 1 : 0;
}
