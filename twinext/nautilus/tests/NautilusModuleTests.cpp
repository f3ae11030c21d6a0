// The Nautilus module loaded as Nautilus loads it (dlopen, then its module
// entry points with a type module of ours), handed file infos of our own
// over GFile, against the real Twinsvc on a private bus: entries for the
// selections a job's catalog knows, none for others or for non-local
// locations, the submenu, and a chosen command starting a recorder in
// place of ShadowRestore with the argument vector.
#include "twinsvc/tests/ServiceBusSupport.h"

#include "testing/TestSupport.h"

// The extension header declares its entry points without C linkage.
#include <gio/gio.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace service_test {
namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;

using InitializeFn = void (*)(GTypeModule*);
using ListTypesFn = void (*)(const GType**, int*);
// The type module's load callback receives nothing but the module, so the entry point found by
// dlsym reaches it through this global, which must be set before g_type_module_use.
InitializeFn g_initialize = nullptr;

gboolean LoadModule(GTypeModule* module) {
  g_initialize(module);
  return TRUE;
}
// Nothing to undo: the test never closes the library, so the code behind the registered types
// stays mapped.
void UnloadModule(GTypeModule*) {}
void ModuleClassInit(gpointer klass, gpointer) {
  auto* c = static_cast<GTypeModuleClass*>(klass);
  c->load = LoadModule;
  c->unload = UnloadModule;
}

// A file info that knows its location and scheme only: all the module asks.
char* InfoScheme(NautilusFileInfo* info) {
  // The caller frees the scheme, as the module's LocalPath does, so each call hands out a copy.
  return g_strdup(static_cast<const char*>(g_object_get_data(G_OBJECT(info), "scheme")));
}
GFile* InfoLocation(NautilusFileInfo* info) {
  // The caller drops a reference of its own on the location, so one is added here; without it the
  // info's GFile would be released too early.
  return G_FILE(g_object_ref(g_object_get_data(G_OBJECT(info), "location")));
}
void InfoInterfaceInit(gpointer iface, gpointer) {
  auto* i = static_cast<NautilusFileInfoInterface*>(iface);
  i->get_uri_scheme = InfoScheme;
  i->get_location = InfoLocation;
}
GType InfoType() {
  static GType type = 0;
  // GLib accepts a type name once per process, so later calls must reuse the first registration.
  if (!type) {
    type = g_type_register_static_simple(G_TYPE_OBJECT, "KeeplineTestFileInfo", sizeof(GObjectClass), nullptr,
                                         sizeof(GObject), nullptr, static_cast<GTypeFlags>(0));
    GInterfaceInfo info{};
    info.interface_init = InfoInterfaceInit;
    g_type_add_interface_static(type, NAUTILUS_TYPE_FILE_INFO, &info);
  }
  return type;
}
NautilusFileInfo* Info(const std::string& uri) {
  GObject* o = static_cast<GObject*>(g_object_new(InfoType(), nullptr));
  // The scheme and location hang on the object as keyed data, since the type adds no fields to
  // GObject; both are released with it.
  g_object_set_data_full(o, "scheme", g_uri_parse_scheme(uri.c_str()), g_free);
  g_object_set_data_full(o, "location", g_file_new_for_uri(uri.c_str()), g_object_unref);
  return NAUTILUS_FILE_INFO(o);
}

void FreeItems(GList* items) {
  if (items) nautilus_menu_item_list_free(items);
}

std::string Property(GObject* item, const char* property) {
  // g_object_get hands over a copy of the string, to be freed here; an unset property reads as an
  // empty string.
  char* label = nullptr;
  g_object_get(item, property, &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}
std::string Label(GObject* item) { return Property(item, "label"); }

// The names of the entries and their children: Nautilus turns them into
// action names.
std::vector<std::string> Names(GList* items) {
  std::vector<std::string> out;
  for (GList* l = items; l; l = l->next) {
    out.push_back(Property(G_OBJECT(l->data), "name"));
    NautilusMenu* menu = nullptr;
    g_object_get(l->data, "menu", &menu, nullptr);
    // An item without a submenu leaves this null and adds its own name only; otherwise
    // g_object_get gave a reference, dropped below.
    if (!menu) continue;
    GList* children = nautilus_menu_get_items(menu);
    for (GList* c = children; c; c = c->next) out.push_back(Property(G_OBJECT(c->data), "name"));
    FreeItems(children);
    g_object_unref(menu);
  }
  return out;
}

// "<label>[<child>,<child>]" for each entry the module gives.
std::string Describe(GList* items) {
  // A null list gives an empty string, which is how the cases below express "no entry".
  std::string out;
  for (GList* l = items; l; l = l->next) {
    out += Label(G_OBJECT(l->data));
    NautilusMenu* menu = nullptr;
    g_object_get(l->data, "menu", &menu, nullptr);
    if (menu) {
      GList* children = nautilus_menu_get_items(menu);
      out += "[";
      for (GList* c = children; c; c = c->next) out += (c == children ? "" : ",") + Label(G_OBJECT(c->data));
      out += "]";
      FreeItems(children);
      g_object_unref(menu);
    }
  }
  return out;
}

GList* FileItems(NautilusMenuProvider* provider, const std::vector<std::string>& uris) {
  GList* files = nullptr;
  for (const auto& u : uris) files = g_list_append(files, Info(u));
  GList* items = nautilus_menu_provider_get_file_items(provider, files);
  // The infos can go before the items are used, because the module keeps copies of the path
  // strings in its commands.
  g_list_free_full(files, g_object_unref);
  return items;
}

TEST_F(ServiceBusTest, NautilusModuleEntriesAndActivation) {
  // RTLD_NOW makes an unresolved symbol fail here instead of in a later call; RTLD_LOCAL keeps the
  // module's symbols out of the global scope, leaving dlsym as the way in.
  void* handle = ::dlopen(KEEPLINE_NAUTILUS_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  g_initialize = reinterpret_cast<InitializeFn>(::dlsym(handle, "nautilus_module_initialize"));
  auto list = reinterpret_cast<ListTypesFn>(::dlsym(handle, "nautilus_module_list_types"));
  ASSERT_TRUE(g_initialize && list);
  // The module calls platform::ToUtf8 itself, so finding that symbol through its handle would mean
  // internal functions are exported.
  EXPECT_EQ(::dlsym(handle, "_ZN8platform6ToUtf8ESt17basic_string_viewIDsSt11char_traitsIDsEE"), nullptr)
      << "the module shows its entry points only";
  GType moduleType = g_type_register_static_simple(G_TYPE_TYPE_MODULE, "KeeplineTestTypeModule",
                                                   sizeof(GTypeModuleClass), ModuleClassInit, sizeof(GTypeModule),
                                                   nullptr, static_cast<GTypeFlags>(0));
  GTypeModule* module = G_TYPE_MODULE(g_object_new(moduleType, nullptr));
  // This runs LoadModule and with it the module's initialisation, which registers the provider
  // type; asking for the type list earlier would give type 0.
  ASSERT_TRUE(g_type_module_use(module));
  const GType* types = nullptr;
  int count = 0;
  list(&types, &count);
  ASSERT_EQ(count, 1);
  GObject* providerObject = static_cast<GObject*>(g_object_new(types[0], nullptr));
  ASSERT_TRUE(NAUTILUS_IS_MENU_PROVIDER(providerObject));
  auto* provider = NAUTILUS_MENU_PROVIDER(providerObject);

  // A root job protecting C:\src into C:\dst.
  StartService();
  fs::create_directories(Root().OnC("src"));
  fs::create_directories(Root().OnC("dst"));
  Client c;
  const std::string job = c.NewJob();
  c.Do(job, "IJob", "put_Name", std::string("watched"));
  c.Do(job, "IJob", "put_Destination", std::string("C:\\dst"));
  c.Do(job, "IJob", "put_RetainFullPath", int16_t{0});
  c.Do(job, "ISchedule", "put_Category", int32_t{1});
  c.Do(job, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource("C:\\src")));
  c.Do(job, "IJob", "Activate", int16_t{-1});
  c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(job));
  // Written once the job is active and added, so the copy looked for below has to come from the
  // running job.
  std::ofstream(Root().OnC("src/a.txt")) << "a";
  std::ofstream(Root().OnC("other.txt")) << "o";
  // The copy is expected under the source folder's own name below the destination: C:\src\a.txt
  // becomes C:\dst\src\a.txt.
  const std::string copy = "file://" + Root().OnC("dst/src/a.txt");
  const std::string entry = "Qvr Keepline 5 Shadow Restore[Original Location,Other Location]";
  std::string seen;
  // Copying and the catalog's row happen in the service's own time, so the menu is asked again
  // until the entry shows. The info is built from the URI alone, so asking before the copy exists
  // is harmless; the last answer is kept for the failure message.
  ASSERT_TRUE(keepline::testing::WaitUntil(
      [&] {
        GList* items = FileItems(provider, {copy});
        seen = Describe(items);
        FreeItems(items);
        return seen == entry;
      },
      15))
      << seen << ServiceLog();

  // The sftp case reuses the protected copy's path, so the scheme alone can turn it away. In the
  // mixed selection the first file would qualify, and the second must still suppress the whole
  // entry.
  struct Case {
    const char* what;
    std::vector<std::string> uris;
    bool entry;
  } cases[] = {
      {"a protected copy", {copy}, true},
      {"a file outside every destination", {"file://" + Root().OnC("other.txt")}, false},
      {"a remote location", {"sftp://127.0.0.1" + Root().OnC("dst/src/a.txt")}, false},
      {"a selection with a remote location", {copy, "sftp://127.0.0.1/x"}, false},
  };
  for (const Case& k : cases) {
    GList* items = FileItems(provider, k.uris);
    EXPECT_EQ(Describe(items), k.entry ? entry : "") << k.what;
    FreeItems(items);
  }
  // The folder itself is no catalog row; it gets the entry because a protected copy lies below it.
  NautilusFileInfo* folder = Info("file://" + Root().OnC("dst/src"));
  GList* background = nautilus_menu_provider_get_background_items(provider, folder);
  EXPECT_EQ(Describe(background), entry);
  // Nautilus builds the folder's and the selection's menus side by side: a
  // name they shared would run one's command with the other's paths.
  GList* selected = FileItems(provider, {copy});
  // The module puts "Folder" or "Files" into each name, as in
  // "Keepline::ShadowRestoreFolderOther", so the top entry and both commands must differ between
  // the two menus.
  for (const std::string& name : Names(background)) {
    const auto names = Names(selected);
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
  }
  FreeItems(selected);
  FreeItems(background);
  g_object_unref(folder);

  // A chosen command starts the program with the argument vector.
  const std::string recorder = Root().Under("recorder.sh"), recorded = Root().Under("recorded.txt");
  // The script writes one argument per line to a ".part" file and then renames it, so once the
  // recorded file exists its content is complete.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << recorded << ".part\nmv " << recorded
                          << ".part " << recorded << "\n";
  ::chmod(recorder.c_str(), 0755);
  // The module reads this variable when a command is activated and takes it only if it is an
  // absolute path; it must therefore still be set at the activation below.
  keepline::testing::ScopedEnvVar program("KEEPLINE_SHADOW_RESTORE", recorder.c_str());
  GList* items = FileItems(provider, {copy});
  ASSERT_NE(items, nullptr);
  NautilusMenu* menu = nullptr;
  g_object_get(items->data, "menu", &menu, nullptr);
  ASSERT_NE(menu, nullptr);
  GList* children = nautilus_menu_get_items(menu);
  ASSERT_EQ(g_list_length(children), 2u);
  // Child 1 is "Other Location", hence "--other" in the record. Activation only spawns the program
  // and returns, so the result has to be waited for.
  nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(g_list_nth_data(children, 1)));
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(recorded); }, 10));
  // "$@" leaves out the program's own name, and the path arrives in its Linux form, as selected,
  // not as the Windows path used for the catalog lookup.
  EXPECT_EQ(ReadWholeFile(recorded), "--other\n" + Root().OnC("dst/src/a.txt") + "\n");
  FreeItems(children);
  g_object_unref(menu);
  FreeItems(items);
  // The type module and the library are left in place, since the types registered through them
  // last as long as the process.
  g_object_unref(providerObject);
}

}  // namespace
}  // namespace service_test
