/*
 * Finds optical drives through the drive library and turns its error codes into text. Each search
 * adds a use to g_libraryUses, and ReleaseOpticalDrives gives them all back at once, so it belongs
 * after the last use of any drive found. For errors, a code becomes a string id, then a line of
 * text, then a message box.
 */
#include "promptbox/OpticalRequests.h"

#include "imgcore/optical/DiscFormatDlg.h"
#include "resources/promptbox/PromptboxStrings.h"

namespace {
int g_libraryUses = 0;
}  // namespace

platform::CDrive* FindOpticalDrive(BYTE letter) {
  platform::CDReader_Init(128, nullptr);
  platform::CDWriterEx_Init(128, 0);
  // Counted before the search, so a search that finds nothing is released too.
  ++g_libraryUses;
  const int count = platform::CDWriter_GetNumDevices();
  for (int index = 0; index < count; ++index) {
    platform::CDrive* drive = platform::CDWriter_GetDrive(index);
    if (!drive) continue;
    platform::DRIVE_INFO info{};
    if (drive->GetDriveInfo(&info) != 0) continue;
    if (static_cast<BYTE>(info.driveLetter) == letter) return drive;
  }
  return nullptr;
}

void ReleaseOpticalDrives() {
  // Each use took the reader and the writer library: both are given back,
  // else the drive list found first stays for the process.
  for (; g_libraryUses > 0; --g_libraryUses) {
    platform::CDWriterEx_Deinit();
    platform::CDReader_Deinit();
  }
}

UINT OpticalErrorStringId(DWORD code) {
  if (code == 0) return 0;
  if (code == 1) return kPbIdsNoMemory;
  if (code == 2) return kPbIdsNotEnoughSpace;
  // Runs of codes map by a fixed distance: 3 gives 402 and 19 gives 418.
  if (code >= 3 && code <= 19) return code + 399;
  switch (code) {
    case 24: return 453;
    case 26: return 498;
    case 28: return 499;
    case 29: return 502;
    case 30: return 500;
    case 100: return 419;
    case 200: return 432;
    case 201: return 433;
    case 202: return 434;
    case 203: return 435;
    case 204: return 497;
    case 206: return 501;
    case 411: return 463;
    case 503: return 471;
    default: break;
  }
  // Likewise 102 to 113 give 420 to 431, and 1000 to 1015 give 436 to 451.
  if (code >= 102 && code <= 113) return code + 318;
  if (code >= 1000 && code <= 1015) return code - 564;
  return kPbIdsUnknownError;
}

BOOL FormatOpticalErrorText(DWORD code, CString& text, BOOL system) {
  if (system) {
    text = imgcore::OpticalSystemErrorText(code);
  } else {
    const UINT id = OpticalErrorStringId(code);
    const CString message = id ? LoadPromptboxString(id) : CString();
    text.Format(u"%s(%d)\r\n", message.GetString(), static_cast<int>(code));
  }
  // Depends on the code alone, whichever source the text came from.
  return (code == 2 || code == 201 || code == 204 || code == 1002 || code == 1015) ? FALSE : TRUE;
}

void ShowOpticalError(IDialogHost& host, DWORD code, BOOL system) {
  CString text;
  FormatOpticalErrorText(code, text, system);
  host.MessageBox(text, CString(kPromptboxCaption), msgbox::kOk | msgbox::kIconExclamation);
}
