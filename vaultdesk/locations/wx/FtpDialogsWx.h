// The FTP windows on SkinForm: the site editor (the password typed masked
// and never filled in from storage), the progress window of a long step,
// the browse dialog (the server's folders and backup files of one kind in
// a native tree) and the download dialog over the toolkit-free models.
// Main thread only.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/inet/FtpConnection.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/FtpBrowse.h"
#include "vaultdesk/locations/FtpDownload.h"

#include <wx/dataview.h>

#include <functional>
#include <memory>

class wxWindow;

// kIdOk with the site changed; kIdCancel with the site as it was. An empty
// password field keeps the site's password. What the user must correct
// goes to `messages` (a toolkit box when null) and the dialog stays.
int RunFtpSiteEditorDialog(wxWindow* owner, UINT captionId, CFtpSiteNode& site, ILocationMessages* messages = nullptr);
// A modeless progress window with a Cancel button; shown until destroyed.
std::unique_ptr<IUiServices::IProgress> OpenProgressWindow(wxWindow* owner, const CString& title);

// The browse dialog's tree: the folders of the server and the files of the
// kind, listed when an item opens.
class CFtpBrowseTreeView : public wxDataViewCtrl {
 public:
  CFtpBrowseTreeView(wxWindow* parent, wxWindowID id, CFtpBrowseModel& model, const wxPoint& at, const wxSize& size);
  // Opens the way to the item of `path` ("/sets/a.QBS") and selects it:
  // false when there is no such item.
  bool SelectPath(const CString& path);
  // Told the path of each newly selected item.
  std::function<void(CLocationNode*)> onSelected;

 private:
  class Model;
  CFtpBrowseModel& m_browse;
  wxObjectDataPtr<Model> m_model;
};

// True with the chosen path ("/" joined) on OK.
bool RunFtpBrowseDialog(wxWindow* owner, CFtpConnection& connection, int kind, CString& chosen);

// The download dialog: kIdOk once a download ran (`downloaded` tells its
// outcome, `request.localPath` the file), kIdCancel when closed without.
// The download's progress window is `openProgress`'s, else the one of
// `ui` titled "Download".
int RunFtpDownloadDialog(wxWindow* owner, IUiServices& ui, ILocationMessages* messages, FtpDownloadRequest& request,
                         bool& downloaded, const VolumeLister& volumes,
                         const std::function<std::unique_ptr<IUiServices::IProgress>()>& openProgress = {});
