/*
 * Answers what type name and which theme icons a file or folder has, from its name alone. KeyOf
 * reduces the name to a cache key, which is looked up under one mutex; the describer or the shell
 * types are asked only on a miss. Installing the object routes TypeNameOf through it, and the
 * installed provider shares ownership, so the object lives as long as the provider does.
 */
#include "vaultdesk/locations/LocationFileTypes.h"

CLocationFileTypes::CLocationFileTypes(std::unique_ptr<vaultdesk::ITypeDescriber> describer,
                                       std::unique_ptr<vaultdesk::IShellTypes> types)
    : m_describer(std::move(describer)), m_types(std::move(types)) {}

std::u16string CLocationFileTypes::KeyOf(const CString& name, bool folder) {
  if (folder) return u"/";
  const int dot = name.ReverseFind(u'.');
  // Report.TXT gives ".txt" and Makefile gives "/makefile"; a leading dot starts no extension, so
  // .bashrc gives "/.bashrc".
  CString key = dot > 0 ? name.Mid(dot) : u"/" + name;
  key.MakeLower();
  return key.str();
}

CString CLocationFileTypes::TypeName(const CString& name, bool folder) {
  const std::u16string key = KeyOf(name, folder);
  std::lock_guard<std::mutex> lock(m_lock);
  if (auto it = m_names.find(key); it != m_names.end()) return it->second;
  // m_lock is held during the call, so a describer that called back into this object would
  // deadlock. An empty answer is cached too.
  CString text = m_describer ? m_describer->Describe(name, folder) : CString();
  m_names.emplace(key, text);
  return text;
}

std::vector<std::string> CLocationFileTypes::IconNames(const CString& name, bool folder) {
  const std::u16string key = KeyOf(name, folder);
  std::lock_guard<std::mutex> lock(m_lock);
  if (auto it = m_icons.find(key); it != m_icons.end()) return it->second;
  std::vector<std::string> names;
  if (m_types) {
    std::string file = platform::ToUtf8(name.str());
    if (!file.empty() && file[0] == '.') file = "file" + file;
    const std::string type = folder ? std::string("inode/directory") : m_types->TypeOfName(file);
    if (!type.empty()) names = m_types->IconNames(type);
  }
  if (names.empty()) names.push_back(folder ? vaultdesk::kFolderIcon : vaultdesk::kGenericFileIcon);
  m_icons.emplace(key, names);
  return names;
}

void InstallLocationFileTypes(std::shared_ptr<CLocationFileTypes> types) {
  if (!types) {
    SetTypeNameProvider(nullptr);
    return;
  }
  SetTypeNameProvider([types](const CString& name, bool folder) { return types->TypeName(name, folder); });
}

std::shared_ptr<CLocationFileTypes> UseDesktopFileTypes() {
  auto types = std::make_shared<CLocationFileTypes>(vaultdesk::MakeContentTypeDescriber(), vaultdesk::MakeDesktopShellTypes());
  InstallLocationFileTypes(types);
  return types;
}
