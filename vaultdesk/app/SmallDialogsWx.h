// The five small dialogs on SkinForm: the agent log-on pair (the password
// masked), the backup file name, the new task, the erase choice and the
// report viewer. Their rules are the shell's (SmallDialogs.h); each runs
// modally and hands its result back through its members.
#pragma once

#include "vaultdesk/shell/SmallDialogs.h"

#include <string>
#include <vector>

namespace platform {
class CDrive;
}

class wxWindow;

namespace vaultdesk {

// IDOK with the pair filled in, else IDCANCEL.
int RunInfoPairDialog(wxWindow* owner, InfoPairModel& pair);
// IDOK with the chosen name.
int RunBackupFileNameDialog(wxWindow* owner, const CString& computerName, const CString& preset, CString& chosen);
// IDOK with the choice: 0 backup, 1 restore, 2 migration.
int RunNewTaskDialog(wxWindow* owner, int& choice);
// IDOK with the choice 1 or 2.
int RunEraseChoiceDialog(wxWindow* owner, int& choice);
// Shows the lines of a report (a Linux path); the loader is stopped and
// joined before the dialog goes.
int RunReportDialog(wxWindow* owner, const std::string& report);
// The About box: the software title, "Version" and the version text, and a
// link to the product's home page; its button 1084 lists the versions of
// the files in `programFolder`. IDOK.
int RunAboutDialog(wxWindow* owner, const CString& caption, const CString& softwareTitle, const CString& version,
                   const CString& homePage, const std::string& programFolder);
// The erase and format dialog over the writers that can erase, `drive`
// chosen first: IDOK once the medium was erased, else IDCANCEL (a failed
// run leaves the dialog open until Cancel). The drive work runs off the
// window's thread (EraseMediaDialogWx.cpp).
int RunEraseMediaDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers, platform::CDrive* drive,
                        bool keepTrayClosed);
// Its compact form: IDOK with the chosen writer's "X:" once it holds a
// disc, else IDCANCEL.
int RunChooseEraseDriveDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers, platform::CDrive* drive,
                              CString& chosen);
// The folder dialog (file-system folders only); true and the Linux path on OK.
bool BrowseForFolder(wxWindow* owner, std::string& path);

}  // namespace vaultdesk
