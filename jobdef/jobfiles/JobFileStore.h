// Where the desktop application's job files go. A job gets its id (the one
// it is edited under, else 1 + the highest leading number of the "*.bjf"
// names of "<data folder>\Jobs"), is saved into the machine's shared
// temporary folder as "<id>.bjf" (a new file of the user's own, mode 0600,
// never through a link or over another user's file) and handed to the
// scheduler, which moves it into the jobs folder that only the service may
// write; Save As writes the file the user chose instead and touches neither.
// A new id is chosen and moved under a machine-wide lock (a lock on the
// data folder), so two saves never take one id. One save per call; any
// thread, one UI per save.
#pragma once

#include "jobdef/JobDefXml.h"
#include "jobdef/document/UiServices.h"

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>
#include <string>

// String ids of the texts the store shows.
inline constexpr UINT kMsgJobFileNotSaved = 57716;
inline constexpr UINT kMsgSchedulerNotStarted = 484;

// The text of message `id` (a format with the path, the HRESULT and its
// text) formatted for a failed save; `reason` replaces the system text of
// the HRESULT when it is given.
CString FormatJobFileMessage(UINT id, const CString& path, HRESULT hr, const CString& reason = {});

// 1 + the largest leading decimal number of the "*.bjf" names (without
// regard to case) in the Linux folder; a name without one counts as 0;
// 1 for an empty or missing folder.
DWORD NextJobId(const std::string& jobsFolderLinux);

// Held from the choice of a new id until the scheduler has moved the file:
// an exclusive lock on the data folder (its Linux path), which every user
// may open; every program that saves new jobs takes it.
class CJobIdLock {
 public:
  CJobIdLock(const std::string& folder, DWORD waitMs);
  ~CJobIdLock();
  CJobIdLock(const CJobIdLock&) = delete;
  CJobIdLock& operator=(const CJobIdLock&) = delete;
  bool Held() const { return m_held; }
  int Error() const { return m_error; }

 private:
  int m_fd = -1;
  bool m_held = false;
  int m_error = 0;
};

// Writes `text` as a new file of the caller's own at the Linux path: created
// exclusively, mode 0600, never through a link, written and synced. A file
// of the caller's own left there before is replaced; a link, another kind
// of file or another user's file under that name stops the write. False
// with the HRESULT and, for those refusals, a reason.
bool WriteNewPrivateFile(const std::string& linuxPath, const std::string& text, HRESULT& hr, CString& reason);

struct JobStoreOptions {
  // The Linux folder of libJobkick.so and libImgcore.so; empty for the
  // program's own.
  std::string programFolder;
  // How long a save waits for another save's lock.
  DWORD lockWaitMs = 60000;
};

class CJobFileStore {
 public:
  explicit CJobFileStore(IUiServices& ui, JobStoreOptions options = {}) : m_ui(ui), m_options(std::move(options)) {}

  // Gives `xml` its id and saves it. `label` writes the root's name and id
  // attributes in the writer's order, given the id and whether the job goes
  // to a Save As path. Answers 1 when the file was saved where the user
  // chose, or moved into the jobs folder by the scheduler; 0 after a failed
  // save (57716, no move asked), a scheduler that cannot be started (484),
  // or a move that did not happen. `jobFilePath` receives the job's file in
  // the jobs folder, or the Save As path.
  int Store(CJobDefXml& xml, DWORD editedId, const CString& saveAsPath,
            const std::function<void(DWORD id, bool saveAs)>& label, CString& jobFilePath);

  // "<data folder>\Jobs" in Windows form; empty when there is no data folder.
  static CString JobsFolder();

 private:
  // The temporary file "<id>.bjf": created new, 0600, written and synced.
  bool SaveToTemporaryFolder(CJobDefXml& xml, DWORD id, CString& tempFolder);
  int HandOver(DWORD id, const CString& tempFolder, const CString& jobsFolder);

  IUiServices& m_ui;
  JobStoreOptions m_options;
};
