/*
 * Puts each question about a missing volume to the prompt client and turns the answer into what
 * the caller expects: the raw answer code, a path, or yes or no.
 */
#include "auxcore/backup/PromptVolumeLocator.h"

#include "common/PromptClient.h"
#include "resources/auxcore/AuxcoreStrings.h"

namespace {

// Message-box styles and answers as the prompt program takes them.
constexpr DWORD kOkCancel = 0x1;
constexpr DWORD kYesNo = 0x4;
constexpr DWORD kTopmost = 0x40000;
constexpr int kAnswerYes = 6;

}  // namespace

int CPromptVolumeLocator::AskToLocate(const CString& message, const CString& caption) {
  return PromptMessage(message, caption, kOkCancel | kTopmost);
}

bool CPromptVolumeLocator::LocateFile(const CString& name, CString* path) {
  CString inOut = name;
  if (SendPromptRequest(LoadAuxcoreString(kIdsCaption), 0, kPromptRequestFileName, &inOut) != 1) return false;
  // An accepted but empty name counts as no choice; *path is written only on success.
  if (inOut.IsEmpty()) return false;
  *path = inOut;
  return true;
}

bool CPromptVolumeLocator::AskContinueWithVolume(const CString& message, const CString& caption) {
  return PromptMessage(message, caption, kYesNo | kTopmost) == kAnswerYes;
}
