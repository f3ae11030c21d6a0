// The set readers' way of asking for a missing volume inside the backup
// service: the questions go to the prompt program in the console user's
// session (common/PromptClient.h), whose waits are bounded. A question that
// nobody answers (no console user, no prompt program, no answer in time)
// answers kLocatorNoAnswer, as the client's -1. Stateless; any thread.
#pragma once

#include "auxcore/backup/SetReader.h"

class CPromptVolumeLocator : public IVolumeLocator {
 public:
  int AskToLocate(const CString& message, const CString& caption) override;
  // The file-open dialog of the prompt program, titled with the caption
  // string and starting at the name.
  bool LocateFile(const CString& name, CString* path) override;
  bool AskContinueWithVolume(const CString& message, const CString& caption) override;
};
