#include "skinform/wx/TreeKeysWx.h"

#include "skinform/core/LazyDeepExpand.h"

#include <wx/timer.h>

#include <memory>

namespace skinform {

bool IsOpenEveryLevelKey(const wxKeyEvent& event) {
  // The toolkit's own key value (GDK's, with Shift applied: "*" of Shift+8)
  // first; wx's key code of a shifted key may be the unshifted one. "+"
  // with the Shift that makes it on most layouts opens one level in GTK,
  // as "+" does; only the keypad's "+" takes a Shift of its own.
  constexpr unsigned kAsterisk = 0x2a, kRight = 0xff53, kKeypadRight = 0xff98, kKeypadMultiply = 0xffaa,
                     kKeypadAdd = 0xffab;
  const unsigned raw = event.GetRawKeyCode();
  const int code = event.GetKeyCode();
  if (raw == kAsterisk || raw == kKeypadMultiply || code == WXK_NUMPAD_MULTIPLY) return true;
  if (!event.ShiftDown()) return false;
  return raw == kRight || raw == kKeypadRight || raw == kKeypadAdd || code == WXK_RIGHT || code == WXK_NUMPAD_RIGHT ||
         code == WXK_NUMPAD_ADD;
}

namespace {

// What the control's handlers, its timer and the model's notifier share;
// `control` is cleared when the control goes.
struct DeepState {
  wxDataViewCtrl* control = nullptr;
  bool inStep = false;
  std::unique_ptr<CLazyDeepExpand<wxDataViewItem>> deep;
  wxTimer timer;
};

// Any change of the model's items not made by a step itself may free an
// item the opening holds: it stops. The notifier belongs to the model.
class DeepNotifier : public wxDataViewModelNotifier {
 public:
  explicit DeepNotifier(std::shared_ptr<DeepState> state) : m_state(std::move(state)) {}
  bool ItemAdded(const wxDataViewItem&, const wxDataViewItem&) override { return true; }
  bool ItemDeleted(const wxDataViewItem&, const wxDataViewItem&) override {
    if (!m_state->inStep) m_state->deep->Cancel();
    return true;
  }
  bool ItemChanged(const wxDataViewItem&) override { return true; }
  bool ValueChanged(const wxDataViewItem&, unsigned int) override { return true; }
  bool Cleared() override {
    m_state->deep->Cancel();
    return true;
  }
  void Resort() override {}

 private:
  std::shared_ptr<DeepState> m_state;
};

}  // namespace

void UseLazyDeepExpand(wxDataViewCtrl* control, std::function<bool(const wxDataViewItem&)> keepShut) {
  if (!control || !control->GetModel()) return;
  auto state = std::make_shared<DeepState>();
  state->control = control;
  CLazyDeepExpand<wxDataViewItem>::Hooks hooks;
  DeepState* raw = state.get();
  hooks.keptShut = std::move(keepShut);
  hooks.open = [raw](const wxDataViewItem& item) {
    wxDataViewCtrl* c = raw->control;
    if (!c || !item.IsOk() || !c->GetModel() || !c->GetModel()->IsContainer(item)) return false;
    if (!c->IsExpanded(item)) c->Expand(item);  // the tree's own handler lists it, or vetoes
    return c->IsExpanded(item);
  };
  hooks.children = [raw](const wxDataViewItem& item) {
    std::vector<wxDataViewItem> out;
    wxDataViewCtrl* c = raw->control;
    if (!c || !c->GetModel()) return out;
    wxDataViewItemArray children;
    c->GetModel()->GetChildren(item, children);
    for (const wxDataViewItem& child : children)
      if (c->GetModel()->IsContainer(child)) out.push_back(child);
    return out;
  };
  state->deep = std::make_unique<CLazyDeepExpand<wxDataViewItem>>(std::move(hooks));
  control->GetModel()->AddNotifier(new DeepNotifier(state));
  state->timer.Bind(wxEVT_TIMER, [raw](wxTimerEvent&) {
    if (!raw->control) return;
    raw->inStep = true;
    const bool more = raw->deep->Step();
    raw->inStep = false;
    // One item per turn of the event loop: the input waiting comes first.
    if (more && raw->control) raw->timer.StartOnce(1);
  });
  const auto stop = [state] {
    state->deep->Cancel();
    state->timer.Stop();
  };
  control->Bind(wxEVT_KEY_DOWN, [state, stop](wxKeyEvent& event) {
    if (!IsOpenEveryLevelKey(event)) {
      stop();
      event.Skip();
      return;
    }
    wxDataViewCtrl* c = state->control;
    const wxDataViewItem at = c && c->GetModel() ? c->GetCurrentItem() : wxDataViewItem();
    if (!at.IsOk()) return;
    state->deep->Start(at);
    state->timer.StartOnce(1);
  });
  control->Bind(wxEVT_LEFT_DOWN, [stop](wxMouseEvent& event) {
    stop();
    event.Skip();
  });
  control->Bind(wxEVT_DATAVIEW_ITEM_COLLAPSING, [stop](wxDataViewEvent& event) {
    stop();
    event.Skip();
  });
  control->Bind(wxEVT_DESTROY, [state](wxWindowDestroyEvent& event) {
    if (event.GetEventObject() == state->control) {
      state->deep->Cancel();
      state->timer.Stop();
      state->control = nullptr;
    }
    event.Skip();
  });
}

}  // namespace skinform
