// The medium information and drive speed dialogs: the views of
// OpticalPanelsWx.h in modal windows of their own. Main thread only.
#pragma once

#include "platform/core/String.h"

#include <functional>
#include <vector>

class wxWindow;

namespace platform {
class CDrive;
}

namespace vaultdesk::tools {

struct OpticalDialogHooks {
  // Tells the user a text (a drive error after a user action).
  std::function<void(const CString& text)> tell;
  // The application's erase and format dialog on a drive, over `owner`.
  std::function<void(wxWindow* owner, platform::CDrive*)> erase;
};

// The medium in a writer: its type, state, size, sessions and tracks, with
// close session, eject and erase. wxID_OK or wxID_CANCEL as closed.
int RunMediumInfoDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers, platform::CDrive* current,
                        const OpticalDialogHooks& hooks);
// A writer's speeds and capabilities; OK keeps the drive's setting and
// saves its settings line in the user's "Vaultdesk.ini".
int RunWriteSpeedDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers);

}  // namespace vaultdesk::tools
