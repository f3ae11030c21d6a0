/*
 * Builds the frame's menu bar from the FrameMenu tables with toolkit functions looked up at run
 * time, and hands it to wxWidgets as a native window. The constructor stops before making a widget
 * if one of those functions is absent, and the other methods then do nothing because the bar and
 * window pointers stay null. Signal handlers and key closures receive raw pointers to small
 * records held by the bar object, which lead back to it. A chosen item has its state asked again
 * and its command queued on the event loop; a shortcut key calls its callback at once. Shortcuts
 * are installed in a separate call, once the top-level window has a native handle.
 */
#include "vaultdesk/app/NativeMenuBar.h"

#include <wx/app.h>
#include <wx/nativewin.h>
#include <wx/toplevel.h>

#include <dlfcn.h>

#include <cstdio>
#include <sstream>
#include <type_traits>

namespace vaultdesk {

namespace {

// The toolkit's menu functions, found in the running program as the other
// views find theirs: the program has no build-time GTK headers.
struct Gtk {
  // The toolkit fills this through a pointer, so it must match GtkAllocation: four ints in this
  // order.
  struct Allocation {
    int x, y, width, height;
  };
  using Callback = void (*)(void*, void*);
  void* (*menuBarNew)() = nullptr;
  void* (*menuNew)() = nullptr;
  void* (*itemNew)(const char*) = nullptr;
  void* (*checkItemNew)(const char*) = nullptr;
  void* (*separatorNew)() = nullptr;
  void (*shellAppend)(void*, void*) = nullptr;
  void (*setSubmenu)(void*, void*) = nullptr;
  void (*showAll)(void*) = nullptr;
  void (*setSensitive)(void*, int) = nullptr;
  int (*getSensitive)(void*) = nullptr;
  void (*setActive)(void*, int) = nullptr;
  int (*getActive)(void*) = nullptr;
  // The last two arguments are the destroy notifier and the connect flags. Callback fits signals
  // that pass just the instance and the user data, as "show" and "activate" do.
  unsigned long (*connect)(void*, const char*, Callback, void*, void*, int) = nullptr;
  void* (*binChild)(void*) = nullptr;
  void (*setAccel)(void*, unsigned, int) = nullptr;
  int (*mapped)(void*) = nullptr;
  void (*allocation)(void*, Allocation*) = nullptr;
  void (*setName)(void*, const char*) = nullptr;
  void* (*cssNew)() = nullptr;
  int (*cssLoad)(void*, const char*, long, void**) = nullptr;
  void* (*defaultScreen)() = nullptr;
  void (*addScreenProvider)(void*, void*, unsigned) = nullptr;
  void (*removeScreenProvider)(void*, void*) = nullptr;
  void (*unref)(void*) = nullptr;
  void* (*refSink)(void*) = nullptr;
  void* (*accelGroupNew)() = nullptr;
  void (*addAccelGroup)(void*, void*) = nullptr;
  void (*removeAccelGroup)(void*, void*) = nullptr;
  void (*accelConnect)(void*, unsigned, int, int, void*) = nullptr;
  void* (*closureNew)(void*, void*, void*) = nullptr;
  bool ok = false;

  // The lookup goes on after a miss, so that one run reports every absent name. A single miss
  // leaves ok false, and then none of the pointers may be relied on.
  Gtk() {
    bool all = true;
    auto find = [&all](auto& function, const char* name) {
      // RTLD_DEFAULT searches what the process has already loaded and opens no library. The cast
      // takes its type from the member, so a wrong signature above compiles and fails only when it
      // is called.
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(RTLD_DEFAULT, name));
      if (!function) {
        std::fprintf(stderr, "Vaultdesk: the toolkit has no %s; the menu bar is left out\n", name);
        all = false;
      }
    };
    find(menuBarNew, "gtk_menu_bar_new");
    find(menuNew, "gtk_menu_new");
    find(itemNew, "gtk_menu_item_new_with_mnemonic");
    find(checkItemNew, "gtk_check_menu_item_new_with_mnemonic");
    find(separatorNew, "gtk_separator_menu_item_new");
    find(shellAppend, "gtk_menu_shell_append");
    find(setSubmenu, "gtk_menu_item_set_submenu");
    find(showAll, "gtk_widget_show_all");
    find(setSensitive, "gtk_widget_set_sensitive");
    find(getSensitive, "gtk_widget_get_sensitive");
    find(setActive, "gtk_check_menu_item_set_active");
    find(getActive, "gtk_check_menu_item_get_active");
    find(connect, "g_signal_connect_data");
    find(binChild, "gtk_bin_get_child");
    find(setAccel, "gtk_accel_label_set_accel");
    find(mapped, "gtk_widget_get_mapped");
    find(allocation, "gtk_widget_get_allocation");
    find(setName, "gtk_widget_set_name");
    find(cssNew, "gtk_css_provider_new");
    find(cssLoad, "gtk_css_provider_load_from_data");
    find(defaultScreen, "gdk_screen_get_default");
    find(addScreenProvider, "gtk_style_context_add_provider_for_screen");
    find(removeScreenProvider, "gtk_style_context_remove_provider_for_screen");
    find(unref, "g_object_unref");
    find(refSink, "g_object_ref_sink");
    find(accelGroupNew, "gtk_accel_group_new");
    find(addAccelGroup, "gtk_window_add_accel_group");
    find(removeAccelGroup, "gtk_window_remove_accel_group");
    find(accelConnect, "gtk_accel_group_connect");
    find(closureNew, "g_cclosure_new");
    ok = all;
  }
};

// The lookup runs at the first call only, so a missing function is reported once however many
// callers ask.
const Gtk& Functions() {
  static const Gtk gtk;
  return gtk;
}

// "&File" as the toolkit writes a mnemonic: "_File"; "&&" is "&" and a
// plain underscore is doubled.
std::string ToolkitMnemonic(const char* text) {
  // For example "&Save_as" becomes "_Save__as", and "A && B" becomes "A & B". The second ampersand
  // of a pair is skipped, so it cannot start a mnemonic of its own.
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '&') {
      if (p[1] == '&') {
        out += '&';
        ++p;
      } else {
        out += '_';
      }
    } else if (*p == '_') {
      out += "__";
    } else {
      out += *p;
    }
  }
  return out;
}

// GDK's key value and modifier mask of a frame key.
unsigned KeyValue(const FrameKey& key) {
  // GDK names an unshifted letter key by its lower-case code, so 'S' (83) becomes 's' (115); Shift
  // travels in the mask instead. Other keys pass with the number FrameKey holds.
  return key.key >= 'A' && key.key <= 'Z' ? static_cast<unsigned>(key.key - 'A' + 'a') : static_cast<unsigned>(key.key);
}
int KeyMask(const FrameKey& key) {
  // These are GDK's bits for Shift, Control and Mod1, which differ from the frame's own flags.
  // Ctrl+Shift gives 4 | 1 = 5.
  constexpr int kShift = 1 << 0, kControl = 1 << 2, kAlt = 1 << 3;
  return (key.modifiers & kKeyShift ? kShift : 0) | (key.modifiers & kKeyCtrl ? kControl : 0) |
         (key.modifiers & kKeyAlt ? kAlt : 0);
}

constexpr unsigned kApplicationPriority = 600;  // GTK_STYLE_PROVIDER_PRIORITY_APPLICATION
// Serves both as the widget's name and as the style sheet's "#" selector; the colours apply only
// while the two agree.
constexpr const char* kBarName = "vaultdesk-menubar";

}  // namespace

// The data of one command item's "activate" handler. It is allocated on its own because GTK keeps
// its address while m_entries grows. `column` is the item's index in m_titles, by which Describe
// finds the items of an open menu.
struct CNativeMenuBar::Entry {
  CNativeMenuBar* self;
  UINT command;
  size_t column;
  bool checkable;
  void* widget;
};

// The data of one menu's "show" handler, allocated on its own for the same reason as Entry. `name`
// has no mnemonic mark and is used for Describe.
struct CNativeMenuBar::Title {
  CNativeMenuBar* self;
  std::string name;
  void* item;
  void* menu;
};

CNativeMenuBar::CNativeMenuBar(wxWindow* parent, std::function<FrameMenuItemState(UINT)> state,
                               std::function<void(UINT)> run)
    : m_state(std::move(state)), m_run(std::move(run)) {
  const Gtk& gtk = Functions();
  if (!gtk.ok) return;
  m_bar = gtk.menuBarNew();
  gtk.setName(m_bar, kBarName);
  const auto& columns = FrameMenuColumns();
  for (size_t c = 0; c < columns.size(); ++c) {
    auto title = std::make_unique<Title>(Title{this, WithoutMnemonic(columns[c].title),
                                               gtk.itemNew(ToolkitMnemonic(columns[c].title).c_str()), gtk.menuNew()});
    gtk.setSubmenu(title->item, title->menu);
    gtk.shellAppend(m_bar, title->item);
    // The states are asked again each time a menu opens, as the frame's
    // update rules would.
    gtk.connect(
        title->menu, "show", [](void*, void* data) { static_cast<Title*>(data)->self->UpdateStates(); }, title.get(),
        nullptr, 0);
    for (const FrameMenuItem& item : columns[c].items) {
      // Command 0 marks a separator. It gets no Entry, so UpdateStates and Describe pass over it.
      if (!item.command) {
        gtk.shellAppend(title->menu, gtk.separatorNew());
        continue;
      }
      const bool checkable = FrameMenuModel::Checkable(item.command);
      const std::string label = ToolkitMnemonic(item.text);
      void* widget = checkable ? gtk.checkItemNew(label.c_str()) : gtk.itemNew(label.c_str());
      gtk.shellAppend(title->menu, widget);
      // The key is shown beside the item; the frame's key table
      // (InstallShortcuts) runs it, as it runs the keys of the buttons.
      const FrameKey key = CommandKey(item.command);
      // A key of 0 means the command has no shortcut. The item's child is the accelerator label
      // that draws the key text.
      if (key.key)
        if (void* accel = gtk.binChild(widget)) gtk.setAccel(accel, KeyValue(key), KeyMask(key));
      auto entry = std::make_unique<Entry>(Entry{this, item.command, c, checkable, widget});
      gtk.connect(
          widget, "activate",
          [](void*, void* data) {
            auto* e = static_cast<Entry*>(data);
            CNativeMenuBar* self = e->self;
            // Setting a check mark emits the item's activation too.
            if (self->m_updating) return;
            // The item's state is asked again: a disabled item runs nothing.
            const bool enabled = self->m_state && self->m_state(e->command).enabled;
            // GTK has already flipped a check item's mark by now. This puts it back to what
            // m_state reports, so the mark changes only if the command changes that state.
            self->UpdateStates();
            if (!enabled || !self->m_run) return;
            // After the menu has closed and its grab is gone, so that a
            // dialog the command opens takes the keyboard.
            const std::shared_ptr<bool> alive = self->m_alive;
            // Copied because the queued call may run after the bar and its entries are gone; the
            // lambda must not use self or e.
            const std::function<void(UINT)> run = self->m_run;
            const UINT command = e->command;
            wxTheApp->CallAfter([alive, run, command] {
              if (*alive) run(command);
            });
          },
          entry.get(), nullptr, 0);
      m_entries.push_back(std::move(entry));
    }
    m_titles.push_back(std::move(title));
  }
  gtk.showAll(m_bar);
  UpdateStates();
  // Our own reference, which the window takes over: it destroys the bar
  // with itself.
  gtk.refSink(m_bar);
  auto* window = new wxNativeWindow(parent, wxID_ANY, static_cast<wxNativeWindowHandle>(m_bar));
  window->Disown();
  window->SetName("menubar");
  m_window = window;
}

// The data of one shortcut's closure: `index` is the key's place in FrameShortcuts, which is what
// m_onKey receives.
struct CNativeMenuBar::Key {
  CNativeMenuBar* self;
  size_t index;
};

void CNativeMenuBar::InstallShortcuts(std::function<bool(size_t)> onKey) {
  const Gtk& gtk = Functions();
  wxWindow* top = m_window ? wxGetTopLevelParent(m_window) : nullptr;
  // The top-level window must have its native handle by now, otherwise nothing is installed. A
  // second call is ignored and its callback dropped, since m_keys is already set.
  if (!gtk.ok || !top || !top->GetHandle() || m_keys) return;
  m_onKey = std::move(onKey);
  // The window's own key table: it answers wherever the focus is in the
  // window, also on no control at all, after the control in focus has let
  // the key go.
  m_keys = gtk.accelGroupNew();
  // Kept for the destructor, which detaches the key group from this window; the window must still
  // exist then.
  m_keyWindow = top->GetHandle();
  const auto& keys = FrameShortcuts();
  for (size_t i = 0; i < keys.size(); ++i) {
    m_keyData.push_back(std::make_unique<Key>(Key{this, i}));
    using Activated = int (*)(void*, void*, unsigned, int, void*);
    // The parameters follow GTK's accelerator callback, with the user data last. Returning 1 ends
    // the key's handling, 0 lets it go on.
    const Activated activated = [](void*, void*, unsigned, int, void* data) -> int {
      auto* key = static_cast<Key*>(data);
      return key->self->m_onKey && key->self->m_onKey(key->index) ? 1 : 0;
    };
    // The closure starts with a floating reference that the accelerator group takes over, so it is
    // not released here. The null notifier leaves the Key record to m_keyData.
    void* closure = gtk.closureNew(reinterpret_cast<void*>(activated), m_keyData.back().get(), nullptr);
    gtk.accelConnect(m_keys, KeyValue(keys[i].key), KeyMask(keys[i].key), 0, closure);
  }
  gtk.addAccelGroup(m_keyWindow, m_keys);
}

// The key group is detached here, before the members go, because its closures point into m_keyData
// and m_onKey. The style provider belongs to the whole screen and would otherwise outlive the bar.
CNativeMenuBar::~CNativeMenuBar() {
  *m_alive = false;
  if (m_keys) {
    const Gtk& gtk = Functions();
    gtk.removeAccelGroup(m_keyWindow, m_keys);
    gtk.unref(m_keys);
  }
  if (m_css) {
    const Gtk& gtk = Functions();
    gtk.removeScreenProvider(gtk.defaultScreen(), m_css);
    gtk.unref(m_css);
  }
}

void CNativeMenuBar::SetColours(const wxColour& background, const wxColour& text) {
  const Gtk& gtk = Functions();
  // m_bar is tested first: it is null when the lookup failed, and defaultScreen may then be a null
  // pointer.
  if (!m_bar || !gtk.defaultScreen()) return;
  // Only this bar is named so: the rule touches no other menu.
  char css[512];
  // Hovering swaps the two colours: black on white becomes white on black. With three-digit
  // numbers throughout the text stays under 300 characters, so it fits the buffer; check this when
  // adding rules.
  std::snprintf(css, sizeof css,
                "#%s { background: rgb(%d,%d,%d); border: none; box-shadow: none; padding: 0; min-height: 0; }\n"
                "#%s > menuitem { color: rgb(%d,%d,%d); padding: 2px 8px; }\n"
                "#%s > menuitem:hover { color: rgb(%d,%d,%d); background: rgb(%d,%d,%d); }\n",
                kBarName, background.Red(), background.Green(), background.Blue(), kBarName, text.Red(), text.Green(),
                text.Blue(), kBarName, background.Red(), background.Green(), background.Blue(), text.Red(),
                text.Green(), text.Blue());
  // The previous provider is removed first, so repeated calls do not pile up rules on the screen.
  if (m_css) {
    gtk.removeScreenProvider(gtk.defaultScreen(), m_css);
    gtk.unref(m_css);
  }
  m_css = gtk.cssNew();
  if (!gtk.cssLoad(m_css, css, -1, nullptr)) std::fprintf(stderr, "Vaultdesk: the menu bar's colours are not set\n");
  gtk.addScreenProvider(gtk.defaultScreen(), m_css, kApplicationPriority);
}

void CNativeMenuBar::UpdateStates() {
  // Without a state function the items keep the look they were built with, and the "activate"
  // handler treats each as disabled.
  if (!m_state) return;
  const Gtk& gtk = Functions();
  // setActive emits "activate" before it returns. Without this flag the handler would re-enter
  // this method and queue the command as if the user had chosen it.
  m_updating = true;
  for (const auto& e : m_entries) {
    const FrameMenuItemState state = m_state(e->command);
    gtk.setSensitive(e->widget, state.enabled);
    if (e->checkable && (gtk.getActive(e->widget) != 0) != state.checked) gtk.setActive(e->widget, state.checked);
  }
  m_updating = false;
}

// An item at 60,0 sized 48 x 22 in a bar at 100,50 gives "rect=160,50,48,22". With its menu open,
// an enabled command 10 and a disabled, checked command 20 print as "10+,20-*,". A closed menu's
// line ends after "items=".
std::string CNativeMenuBar::Describe() const {
  std::ostringstream out;
  if (!m_window) return {};
  const Gtk& gtk = Functions();
  const wxPoint origin = m_window->GetScreenPosition();
  for (size_t c = 0; c < m_titles.size(); ++c) {
    const Title& t = *m_titles[c];
    Gtk::Allocation a{};
    gtk.allocation(t.item, &a);
    const bool open = gtk.mapped(t.menu) != 0;
    out << "menu " << t.name << " rect=" << origin.x + a.x << "," << origin.y + a.y << "," << a.width << ","
        << a.height << " open=" << open << " items=";
    if (open)
      for (const auto& e : m_entries)
        if (e->column == c)
          out << e->command << (gtk.getSensitive(e->widget) ? "+" : "-")
              << (e->checkable && gtk.getActive(e->widget) ? "*" : "") << ",";
    out << "\n";
  }
  return out.str();
}

}  // namespace vaultdesk
