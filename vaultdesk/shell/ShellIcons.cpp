#include "vaultdesk/shell/ShellIcons.h"

#include "platform/paths/PathMap.h"

#include <gio/gio.h>

#include <sys/stat.h>

namespace vaultdesk {

namespace {

class DesktopShellTypes : public IShellTypes {
 public:
  std::string TypeOfName(const std::string& name) override {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::string out;
    if (type) {
      // A guess from nothing is the generic type: unknown.
      if (!(uncertain && g_content_type_is_unknown(type))) {
        gchar* mime = g_content_type_get_mime_type(type);
        out = mime ? mime : type;
        g_free(mime);
      }
      g_free(type);
    }
    return out;
  }
  std::vector<std::string> IconNames(const std::string& type) override {
    std::vector<std::string> names;
    gchar* content = g_content_type_from_mime_type(type.c_str());
    GIcon* icon = g_content_type_get_icon(content ? content : type.c_str());
    g_free(content);
    if (icon && G_IS_THEMED_ICON(icon))
      for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n) names.emplace_back(*n);
    if (icon) g_object_unref(icon);
    return names;
  }
};

}  // namespace

std::unique_ptr<IShellTypes> MakeDesktopShellTypes() { return std::make_unique<DesktopShellTypes>(); }

ShellIconList::ShellIconList(IShellTypes& types) : m_types(types) { IndexOf({kGenericFileIcon}); }

int ShellIconList::IndexOf(std::vector<std::string> names) {
  if (names.empty()) return 0;
  if (auto it = m_index.find(names); it != m_index.end()) return it->second;
  const int index = static_cast<int>(m_icons.size());
  m_index.emplace(names, index);
  m_icons.push_back(std::move(names));
  return index;
}

int ShellIconList::SmallIconIndex(const CString& path) {
  std::string name = platform::ToUtf8(path.str());
  if (name.empty()) return 0;
  // An extension alone names a file of that type.
  if (name[0] == '.') name = "file" + name;
  const std::string type = m_types.TypeOfName(name);
  if (type.empty()) return 0;
  return IndexOf(m_types.IconNames(type));
}

int ShellIconList::OpenIconIndex(const CString& path) {
  std::string name = platform::ToUtf8(path.str());
  // A drive-letter path names a folder of the machine's drive table.
  if (name.size() >= 2 && name[1] == ':')
    if (const auto mapped = platform::ToLinuxPath(path.str())) name = *mapped;
  struct stat st {};
  if (!name.empty() && ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::vector<std::string> names = m_types.IconNames("inode/directory");
    names.insert(names.begin(), kOpenFolderIcon);
    return IndexOf(std::move(names));
  }
  return SmallIconIndex(path);
}

}  // namespace vaultdesk
