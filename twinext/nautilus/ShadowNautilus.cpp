// The shadow restore in Nautilus (extensions-4 API): a menu provider whose
// file and background items are "Qvr Keepline 5 Shadow Restore" with
// "Original Location" and "Other Location" when the selection lies in a
// continuous job's destination and the job's catalog knows it. Only file://
// locations count: any other selection gets no entry. The items are
// collected on the file manager's thread within the core's time budget; a
// chosen command starts ShadowRestore by its absolute path with an argument
// vector (no shell), which collects the items again and shows the window:
// no widget of ours runs inside the file manager. Being installed in
// Nautilus's extension folder is the module's whole registration.
#include "platform/core/String.h"
#include "platform/paths/PathMap.h"
#include "twinext/BusShadowJobs.h"
#include "twinext/RestoreContext.h"

// The extension header declares its entry points without C linkage.
#include <gio/gio.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef KEEPLINE_SHADOW_RESTORE
#define KEEPLINE_SHADOW_RESTORE "/usr/lib/keepline/ShadowRestore"
#endif

extern char** environ;

namespace {

GType g_providerType = 0;

// The restore program: where the install rules put it, or for a test (in
// the user's own environment) an absolute path in KEEPLINE_SHADOW_RESTORE.
std::string RestoreProgram() {
  const char* given = std::getenv("KEEPLINE_SHADOW_RESTORE");
  if (given && given[0] == '/') return given;
  return KEEPLINE_SHADOW_RESTORE;
}

struct Selection {
  std::vector<std::string> linuxPaths;
};

void FreeSelection(gpointer data) { delete static_cast<Selection*>(data); }

void ReapChild(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

void Activate(NautilusMenuItem* item, gpointer command) {
  auto* selection = static_cast<Selection*>(g_object_get_data(G_OBJECT(item), "keepline-selection"));
  if (!selection) return;
  const std::vector<std::string> argv =
      twinext::RestoreCommandLine(RestoreProgram(), GPOINTER_TO_INT(command), selection->linuxPaths);
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) g_child_watch_add(pid, ReapChild, nullptr);
}

// Item names are action names in Nautilus, which builds the selection's
// and the folder's menus side by side: the two kinds get names of their
// own, or a command of one would run with the other's paths.
NautilusMenuItem* CommandItem(const twinext::MenuEntry& entry, const std::shared_ptr<Selection>& selection,
                              const std::string& kind) {
  const std::string name = "Keepline::ShadowRestore" + kind +
                           (entry.command == twinext::kRestoreOriginal ? "Original" : "Other");
  const std::string label = platform::ToUtf8(entry.text);
  const std::string tip = platform::ToUtf8(twinext::RestoreCommandHelp());
  NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), label.c_str(), tip.c_str(), nullptr);
  g_object_set_data_full(G_OBJECT(item), "keepline-selection", new Selection(*selection), FreeSelection);
  g_signal_connect(item, "activate", G_CALLBACK(Activate), GINT_TO_POINTER(entry.command));
  return item;
}

// The entry for these Linux paths, or null.
GList* MenuFor(const std::vector<std::string>& linuxPaths, const std::string& kind) {
  if (linuxPaths.empty()) return nullptr;
  std::vector<std::u16string> paths;
  for (const std::string& p : linuxPaths) {
    std::optional<CString> windows = platform::ToWindowsPath(p);
    if (windows) paths.push_back(windows->str());
  }
  if (paths.empty()) return nullptr;
  std::unique_ptr<twinext::IShadowJobs> jobs = twinext::ConnectShadowJobs();
  if (!jobs) return nullptr;
  twinext::RestoreContext context(*jobs);
  if (!twinext::CollectItems(context, paths)) return nullptr;
  const std::vector<twinext::MenuEntry> menu = twinext::BuildRestoreMenu(context);
  if (menu.empty()) return nullptr;
  auto selection = std::make_shared<Selection>(Selection{linuxPaths});
  const std::string label = platform::ToUtf8(menu[0].text);
  const std::string tip = platform::ToUtf8(twinext::RestoreCommandHelp());
  NautilusMenuItem* top =
      nautilus_menu_item_new(("Keepline::ShadowRestore" + kind).c_str(), label.c_str(), tip.c_str(), nullptr);
  NautilusMenu* submenu = nautilus_menu_new();
  for (const twinext::MenuEntry& child : menu[0].children) nautilus_menu_append_item(submenu, CommandItem(child, selection, kind));
  nautilus_menu_item_set_submenu(top, submenu);
  return g_list_append(nullptr, top);
}

// The local path of a file:// location; empty for any other.
std::string LocalPath(NautilusFileInfo* file) {
  char* scheme = nautilus_file_info_get_uri_scheme(file);
  const bool local = scheme && std::string(scheme) == "file";
  g_free(scheme);
  if (!local) return std::string();
  GFile* location = nautilus_file_info_get_location(file);
  if (!location) return std::string();
  char* path = g_file_get_path(location);
  g_object_unref(location);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

GList* GetFileItems(NautilusMenuProvider*, GList* files) {
  std::vector<std::string> paths;
  for (GList* l = files; l; l = l->next) {
    std::string p = LocalPath(NAUTILUS_FILE_INFO(l->data));
    if (p.empty()) return nullptr;
    paths.push_back(std::move(p));
  }
  return MenuFor(paths, "Files");
}

GList* GetBackgroundItems(NautilusMenuProvider*, NautilusFileInfo* folder) {
  std::string p = LocalPath(folder);
  if (p.empty()) return nullptr;
  return MenuFor({p}, "Folder");
}

void ProviderInterfaceInit(gpointer iface, gpointer) {
  auto* menu = static_cast<NautilusMenuProviderInterface*>(iface);
  menu->get_file_items = GetFileItems;
  menu->get_background_items = GetBackgroundItems;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module) {
  GTypeInfo info{};
  info.class_size = sizeof(GObjectClass);
  info.instance_size = sizeof(GObject);
  g_providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "KeeplineShadowMenuProvider", &info,
                                               static_cast<GTypeFlags>(0));
  GInterfaceInfo menuInfo{};
  menuInfo.interface_init = ProviderInterfaceInit;
  g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuInfo);
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void) {}

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types, int* count) {
  static GType list[1];
  list[0] = g_providerType;
  *types = list;
  *count = 1;
}

}  // extern "C"
