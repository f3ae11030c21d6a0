// The file types of the location items from the desktop's own databases:
// a file's type name ("Plain text document") and its icons in the theme,
// by the name alone (nothing is opened), asked once per extension and kept.
// Installed as the provider that the nodes' type texts and the lists'
// sort by type ask (TypeNameOf); safe to ask from any thread.
#pragma once

#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/shell/ShellIcons.h"
#include "vaultdesk/shell/ShellNamespace.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CLocationFileTypes {
 public:
  CLocationFileTypes(std::unique_ptr<vaultdesk::ITypeDescriber> describer, std::unique_ptr<vaultdesk::IShellTypes> types);

  // The type name of a file or folder; the describer's text.
  CString TypeName(const CString& name, bool folder);
  // The theme's icon names of a file or folder, best first; the generic
  // file icon when the type is not known.
  std::vector<std::string> IconNames(const CString& name, bool folder);

 private:
  // One key per extension, lowered; a name without one stands for itself,
  // folders share one.
  static std::u16string KeyOf(const CString& name, bool folder);

  std::mutex m_lock;
  std::unique_ptr<vaultdesk::ITypeDescriber> m_describer;
  std::unique_ptr<vaultdesk::IShellTypes> m_types;
  std::unordered_map<std::u16string, CString> m_names;
  std::unordered_map<std::u16string, std::vector<std::string>> m_icons;
};

// Makes `types` the provider of TypeNameOf (null: the built-in "<EXT> File"
// texts again).
void InstallLocationFileTypes(std::shared_ptr<CLocationFileTypes> types);
// The desktop's content-type database (GIO) as the provider; answers it,
// for the views' icons.
std::shared_ptr<CLocationFileTypes> UseDesktopFileTypes();
