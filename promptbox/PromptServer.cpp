/*
 * Carries out one request from a shared memory block and leaves its outcome there. Serve copies
 * the block to m_copy, Carry switches on requestType and changes the copy, and Serve writes the
 * whole copy back before it closes the mapping. Questions go to the views; the drive requests look
 * up a drive by letter and return -1 when there is none. Answer stores a result and marks the
 * block answered, LocateFile sets these fields itself, and a cover print or an unknown type leaves
 * them as they came.
 */
#include "promptbox/PromptServer.h"

#include "promptbox/OpticalRequests.h"
#include "platform/paths/PathMap.h"
#include "resources/promptbox/PromptboxLayouts.h"
#include "resources/promptbox/PromptboxStrings.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace {

constexpr DWORD kBusy = 1002;

// Marks the block answered for failures too: -1 is stored as 0xFFFFFFFF, so a reader has to look
// at result to tell a failure from a choice.
void Answer(PromptRequestBlock& block, int result) {
  block.result = static_cast<DWORD>(result);
  block.answered = 1;
}

CString BlockString(const char16_t* units) { return CString(units); }

imgcore::DiscFormatOptions PromptboxFormatOptions() {
  imgcore::DiscFormatOptions options;
  options.loadText = [](UINT id) { return LoadPromptboxString(id); };
  options.caption = kPromptboxCaption;
  options.waitCursor = false;
  options.reportFailedRequest = false;
  options.dvdByteAfterBlockSize = 0;
  options.animationVisible = true;
  return options;
}

}  // namespace

bool PromptBlockAcceptable(const std::string& path) {
  // lstat does not follow a symbolic link, so a link fails the regular-file test whatever it
  // points to.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  // Mode 0600 or 0644 passes; 0664 fails on the group's write bit.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

BYTE PromptDriveLetter(const PromptRequestBlock& block) { return static_cast<BYTE>(block.inOut[0] & 0xFF); }

CPromptServer::CPromptServer(IPromptViews& views, std::string programFolder)
    : m_views(views), m_programFolder(std::move(programFolder)) {}

// The requests do not free the drives that FindOpticalDrive gives them; the drives are released
// here, when the dialogs that used them are gone.
CPromptServer::~CPromptServer() {
  CloseMapping();
  ReleaseOpticalDrives();
}

void CPromptServer::CloseMapping() { m_mapping.reset(); }

bool CPromptServer::Serve() {
  std::memset(&m_copy, 0, sizeof m_copy);
  // Only root or this user can have made the block (Open refuses others).
  m_mapping = platform::SharedMapping::Open(kPromptBlockName, platform::ObjectAccess::kReadWrite, {},
                                            sizeof(PromptRequestBlock));
  if (!m_mapping) return false;
  if (m_mapping->Size() != sizeof(PromptRequestBlock) || !PromptBlockAcceptable(m_mapping->Path())) {
    CloseMapping();
    return false;
  }
  auto view = m_mapping->MapView(platform::ObjectAccess::kReadWrite);
  if (!view || view->Size() < sizeof(PromptRequestBlock)) {
    CloseMapping();
    return false;
  }
  // The request is served from a private copy, so a change to the shared block while a dialog is
  // open has no effect on it and is overwritten afterwards.
  std::memcpy(&m_copy, view->Data(), sizeof m_copy);
  Carry(m_copy);
  std::memcpy(view->Data(), &m_copy, sizeof m_copy);
  view.reset();
  CloseMapping();
  return true;
}

void CPromptServer::Carry(PromptRequestBlock& block) {
  // Whatever the engine wrote, no string is read past its last unit.
  PromptRequestBlock request = block;
  // Ends both strings in the local copy alone; the units in block go back as they were unless a
  // request writes them.
  request.text[std::size(request.text) - 1] = 0;
  request.inOut[std::size(request.inOut) - 1] = 0;
  const CString text = BlockString(request.text);
  const CString inOut = BlockString(request.inOut);

  switch (request.requestType) {
    case kPromptRequestMessage:
      Answer(block, m_views.MessageBox(inOut, text, request.flags | msgbox::kSetForeground));
      break;
    case kPromptRequestFileName:
      LocateFile(block);
      break;
    case kPromptRequestCountDown: {
      DlgTimerClose dialog;
      Answer(block, m_views.RunTimerClose(dialog));
      break;
    }
    case kPromptRequestOverwriteChoice: {
      COverwriteOptionsDlg dialog;
      Answer(block, m_views.RunOverwriteOptions(dialog));
      break;
    }
    case kPromptRequestEraseDialog:
      Answer(block, EraseDisc(PromptDriveLetter(request)));
      break;
    case kPromptRequestOverwriteWarning: {
      COverwriteWarningDlg dialog;
      Answer(block, m_views.RunOverwriteWarning(dialog));
      break;
    }
    case kPromptRequestPrintCover:
      PrintCover(request);
      break;
    case kPromptRequestEraseDisc:
      Answer(block, FormatDisc(PromptDriveLetter(request)));
      break;
    case kPromptRequestInsertDisc:
      Answer(block, m_views.MessageBox(LoadPromptboxString(kPbIdsInsertNextDisc), text,
                                       request.flags | msgbox::kSetForeground));
      break;
    case kPromptRequestMediumCheck:
      Answer(block, CheckMedium(PromptDriveLetter(request)));
      break;
    default:
      break;
  }
}

void CPromptServer::LocateFile(PromptRequestBlock& block) {
  PromptRequestBlock request = block;
  request.text[std::size(request.text) - 1] = 0;
  request.inOut[std::size(request.inOut) - 1] = 0;
  const std::u16string initial(request.inOut);
  std::string initialPath;
  if (!initial.empty()) {
    if (auto linux = platform::ToLinuxPath(initial)) initialPath = *linux;
  }
  std::string chosen;
  std::optional<CString> windows;
  if (m_views.OpenFile(CString(request.text), initialPath, chosen)) windows = platform::ToWindowsPath(chosen);
  // One branch covers a cancelled dialog, a path without a Windows form and a path that is too
  // long. An array of n units holds n - 1 and the closing zero, hence >=; inOut stays unchanged
  // here.
  if (!windows || windows->GetLength() >= static_cast<int>(std::size(block.inOut))) {
    block.result = 2;
    block.answered = 0;
    return;
  }
  platform::CopyString16(block.inOut, std::size(block.inOut), windows->str());
  block.result = 1;
  block.answered = 1;
}

void CPromptServer::PrintCover(const PromptRequestBlock& block) {
  // An argument vector, never a command line: the settings path cannot add
  // arguments of its own.
  const std::string program = m_programFolder + "/Covr/Coverforge32.EXE";
  if (access(program.c_str(), X_OK) != 0) return;
  const std::string path = platform::ToUtf8(std::u16string(block.inOut));
  std::string option = "-i";
  std::string file = path;
  std::string name = program;
  char* argv[] = {name.data(), option.data(), file.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  // Waits until the cover program ends, and starts again when a signal interrupts the wait; Serve
  // writes the block back only after that.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int CPromptServer::EraseDisc(BYTE letter) {
  if (letter < 'A' || letter > 'Z') return -1;
  platform::CDrive* drive = FindOpticalDrive(letter);
  if (!drive) return -1;
  CPromptEraseDlg dialog(m_views, drive);
  // Without its window nothing was erased, and nobody was asked.
  if (!FindPromptboxTemplate(CPromptEraseDlg::kTemplate) || !m_views.RunEraseWindow(dialog)) return -1;
  return dialog.Answer();
}

int CPromptServer::FormatDisc(BYTE letter) {
  if (letter < 'A' || letter > 'Z') return -1;
  platform::CDrive* drive = FindOpticalDrive(letter);
  if (!drive) return -1;
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  int count = 0;
  if (DWORD rc = drive->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 0)) {
    ShowOpticalError(m_views, rc);
    return static_cast<int>(rc);
  }
  if (info->mediumType != platform::kMediumDvdMinusRw) return 0;
  imgcore::CDiscFormatDlg dialog(m_views, drive, platform::kMediumDvdMinusRw, PromptboxFormatOptions());
  if (!FindPromptboxTemplate(imgcore::CDiscFormatDlg::kTemplate) || !m_views.RunFormatWindow(dialog)) return -1;
  // The engine must not write on a disc that is not prepared: 201 or 1003 reach it.
  return static_cast<int>(dialog.Result());
}

int CPromptServer::CheckMedium(BYTE letter) {
  if (letter < 'A' || letter > 'Z') return -1;
  platform::CDrive* drive = FindOpticalDrive(letter);
  if (!drive) return -1;
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  DWORD rc = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::memset(info.get(), 0, sizeof *info);
    int count = 0;
    rc = drive->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 1);
    // Only kBusy is tried again. A drive that is busy at all three attempts is waited for three
    // times, about six seconds, and then 1002 is shown and returned.
    if (rc != kBusy) break;
    m_views.Wait(2000);
  }
  if (rc != 0) {
    ShowOpticalError(m_views, rc);
    return static_cast<int>(rc);
  }
  // The answer is 1 for a medium without data and 0 for one that holds some.
  if ((info->discStatus & platform::kDiscStatusMask) == 0) return 1;
  // Widened before multiplying: 2295104 blocks make 4700372992 bytes, more than 32 bits hold.
  uint64_t used = uint64_t(info->usedBlocks) * 2048;
  if (info->mediumType == platform::kMediumDvdMinusRw) {
    uint64_t freeBlocks = 0;
    if (auto* ex = dynamic_cast<platform::CDriveEx*>(drive)) {
      ULONGLONG bytes = 0;
      ex->GetFreeSpaceForKPL(bytes);
      freeBlocks = bytes / 2048;
    }
    // Without a CDriveEx freeBlocks is 0 and used keeps its value. The comparison keeps the
    // unsigned subtraction from wrapping: 1000 used and 400 free blocks leave 600, so the answer
    // is 0; 1000 and 1000 leave none, so it is 1.
    if (info->usedBlocks >= freeBlocks) used = (info->usedBlocks - freeBlocks) * 2048;
  }
  return used > 0 ? 0 : 1;
}
