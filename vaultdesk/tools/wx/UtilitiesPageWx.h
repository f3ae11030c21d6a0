// The wx views of the utilities page and its tools' dialogs. They draw the
// toolkit-free models of vaultdesk/tools with native controls and forward
// the user's input to them.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"

#include <functional>
#include <string>

#include <vector>

class wxWindow;

namespace platform {
class CDrive;
}

namespace vaultdesk::tools {

struct UtilitiesPageHooks {
  IUiServices* ui = nullptr;
  // The Linux folder of the program (outside programs, libDirdiff.so).
  std::string programFolder;
  // The user's profile folder, where the folder compare writes its result.
  std::string profileFolder;
  // The current job's FTP settings; false when no document exists.
  std::function<bool(CString& host, unsigned& port, CString& user, CString& password)> ftpSettings;
  // The optical writers the program found, and its erase and format dialog
  // on one of them over `owner`.
  std::function<std::vector<platform::CDrive*>()> writers;
  std::function<void(wxWindow* owner, platform::CDrive* drive)> eraseMedia;
  // The boot disc tool, which writes a job of the application's document.
  std::function<void(wxWindow* owner)> bootDisc;
};

// The utilities page (page 5 of the container).
wxWindow* CreateUtilitiesPage(wxWindow* container, const UtilitiesPageHooks& hooks);

// The tools' dialogs, modal; each answers how it was closed.
int RunDriveInfoDialog(wxWindow* owner);
int RunSystemInfoDialog(wxWindow* owner);
int RunAdaptersDialog(wxWindow* owner);
int RunConnectionsDialog(wxWindow* owner);
int RunFolderCompareDialog(wxWindow* owner, const UtilitiesPageHooks& hooks);
int RunFtpTestDialog(wxWindow* owner, const UtilitiesPageHooks& hooks, const CString& host, unsigned port,
                     const CString& user, const CString& password);

}  // namespace vaultdesk::tools
