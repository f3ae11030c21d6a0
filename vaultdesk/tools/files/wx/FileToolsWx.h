// The thin wx views of the file versions and file search dialogs, the FTP
// connect dialog and the modeless progress window, on SkinForm with native
// controls (wxDataViewCtrl lists over virtual models). All behaviour is in
// the toolkit-free models beside them. Main thread only.
#pragma once

#include "jobdef/document/UiServices.h"
#include "vaultdesk/tools/files/FileSearch.h"

#include <memory>
#include <string>

class wxWindow;
namespace skinform {
class CSkinForm;
}

namespace vaultdesk::tools {

// Each Make* builds the dialog (shown by the caller: DoModal, or Show for
// a look at it); the Run* forms run it modally.
skinform::CSkinForm* MakeFileVersionsDialog(wxWindow* parent, const std::string& programFolder, const CString& titleLine);
void RunFileVersionsDialog(wxWindow* parent, const std::string& programFolder, const CString& titleLine);

skinform::CSkinForm* MakeFileSearchDialog(wxWindow* parent, IFileSearchHost& host, SearchTypeName typeName);
void RunFileSearchDialog(wxWindow* parent, IFileSearchHost& host, SearchTypeName typeName);

// kIdOk once a login with the typed values succeeded (request filled in),
// kIdCancel otherwise. Messages go through `ui`.
skinform::CSkinForm* MakeFtpConnectDialog(wxWindow* parent, IUiServices& ui, const FtpConnectRequest& initial,
                                          FtpConnectRequest* result);
int RunFtpConnectDialogWx(wxWindow* parent, IUiServices& ui, FtpConnectRequest& request);

// The modeless progress window of a kind (0 FTP download, 3 and 8 compare,
// ...); SetProgress lets only the mouse through to the windows (keys do
// nothing while the work runs) and answers false after a confirmed Cancel.
// A non-empty `title` replaces the kind's (IUiServices::OpenProgress gives one).
std::unique_ptr<IUiServices::IProgress> OpenProgressDialog(wxWindow* owner, IUiServices& ui, int kind,
                                                           const CString& title = CString());

}  // namespace vaultdesk::tools
