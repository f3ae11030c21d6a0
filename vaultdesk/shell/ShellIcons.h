// The shell's icons of files and folders: a path's type (a MIME type from
// the shared-mime-info database, by name, so the file need not exist) and
// that type's names in the icon theme, best first, through a seam; the
// list of distinct icons that the views load from the theme, with an
// index per path (0, the generic file icon, on failure).
#pragma once

#include "platform/core/String.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vaultdesk {

class IShellTypes {
 public:
  virtual ~IShellTypes() = default;
  // The MIME type of a path by its name alone; empty when unknown.
  virtual std::string TypeOfName(const std::string& name) = 0;
  // The theme's icon names of a type, best first.
  virtual std::vector<std::string> IconNames(const std::string& type) = 0;
};

// The desktop's own database and theme names (gio).
std::unique_ptr<IShellTypes> MakeDesktopShellTypes();

inline constexpr const char* kGenericFileIcon = "text-x-generic";
inline constexpr const char* kFolderIcon = "folder";
inline constexpr const char* kOpenFolderIcon = "folder-open";

class ShellIconList {
 public:
  explicit ShellIconList(IShellTypes& types);

  // By name only, as a file of normal attributes; a text that starts with
  // "." is an extension (".bjf"). 0 when the type is not known.
  int SmallIconIndex(const CString& path);
  // As SmallIconIndex, but an existing folder gets the open-folder icon
  // (a link is not followed).
  int OpenIconIndex(const CString& path);

  // The icon names of each index, best first; index 0 is the generic file.
  const std::vector<std::vector<std::string>>& Icons() const { return m_icons; }

 private:
  int IndexOf(std::vector<std::string> names);
  IShellTypes& m_types;
  std::vector<std::vector<std::string>> m_icons;
  std::map<std::vector<std::string>, int> m_index;
};

}  // namespace vaultdesk
