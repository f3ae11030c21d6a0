// The thin wx views of the optical dialogs: native controls named by their
// control ids, showing what the models keep and forwarding clicks to them.
// Main thread only.
#pragma once

#include "vaultdesk/tools/optical/EraseMediaModel.h"
#include "vaultdesk/tools/optical/OpticalInfo.h"

#include <wx/panel.h>
#include <wx/timer.h>

#include <functional>
#include <map>

class wxChoice;
class wxDataViewListCtrl;
class wxGauge;
class wxRadioButton;
class wxStaticText;

namespace vaultdesk::tools {

class CMediumInfoPanelWx : public wxPanel {
 public:
  // `showError` tells a drive error after a user action; `askCloseDisc`
  // runs the close-session question: nullopt for Cancel, else the check box.
  CMediumInfoPanelWx(wxWindow* parent, CMediumInfoModel& model, std::function<void(DWORD)> showError,
                     std::function<std::optional<bool>()> askCloseDisc, std::function<void(platform::CDrive*)> erase);
  void Reload(bool showErrors);

 private:
  void ShowModel();
  CMediumInfoModel& m_model;
  std::function<void(DWORD)> m_showError;
  std::function<std::optional<bool>()> m_askCloseDisc;
  std::function<void(platform::CDrive*)> m_erase;
  wxChoice* m_drives = nullptr;
  std::map<int, wxStaticText*> m_fields;
  wxDataViewListCtrl* m_list = nullptr;
  wxWindow* m_close = nullptr;
};

class CWriteSpeedPanelWx : public wxPanel {
 public:
  CWriteSpeedPanelWx(wxWindow* parent, CWriteSpeedModel& model);
  void RefreshFields();

 private:
  CWriteSpeedModel& m_model;
  wxChoice* m_drives = nullptr;
  std::map<UINT, wxStaticText*> m_fields;
};

class CEraseMediaPanelWx : public wxPanel {
 public:
  // `ended` runs once the model is done (with its result).
  CEraseMediaPanelWx(wxWindow* parent, CEraseMediaModel& model, std::function<void(int)> ended);
  ~CEraseMediaPanelWx() override;
  void ShowModel();

 private:
  void Tick();
  CEraseMediaModel& m_model;
  std::function<void(int)> m_ended;
  wxChoice* m_drives = nullptr;
  wxRadioButton* m_quick = nullptr;
  wxRadioButton* m_full = nullptr;
  wxStaticText* m_status = nullptr;
  wxStaticText* m_remaining = nullptr;
  wxGauge* m_bar = nullptr;
  wxWindow* m_ok = nullptr;
  wxWindow* m_cancel = nullptr;
  wxWindow* m_eject = nullptr;
  wxTimer m_tick;
  wxTimer m_statusTimer;
  bool m_reported = false;
};

}  // namespace vaultdesk::tools
