// Type texts from the desktop's shared content-type database through GIO:
// the type is guessed from the name alone (no file is opened), and each
// extension is asked once.
#include "vaultdesk/shell/ShellNamespace.h"

#include <gio/gio.h>

#include <string>
#include <unordered_map>

namespace vaultdesk {

namespace {

class CContentTypeDescriber : public ITypeDescriber {
 public:
  CString Describe(const CString& name, bool directory) override {
    std::u16string key;
    if (directory) {
      key = u"/";
    } else {
      // By extension; a name without one is guessed by the whole name
      // ("Makefile", "README").
      const int dot = name.ReverseFind(u'.');
      CString ext = dot > 0 ? name.Mid(dot) : u"/" + name;
      ext.MakeLower();
      key = ext.str();
    }
    auto it = m_cache.find(key);
    if (it != m_cache.end()) return it->second;
    CString text = directory ? Ask("inode/directory") : Guess(name);
    m_cache.emplace(key, text);
    return text;
  }

 private:
  // The database's comment ("plain text document" in newer ones) with its
  // first letter made a capital, as a type column shows it.
  static CString Ask(const char* type) {
    gchar* description = g_content_type_get_description(type);
    std::string utf8 = description ? description : "";
    g_free(description);
    if (!utf8.empty() && g_utf8_validate(utf8.c_str(), -1, nullptr)) {
      const gunichar first = g_utf8_get_char(utf8.c_str());
      const char* rest = g_utf8_next_char(utf8.c_str());
      char upper[8] = {};
      g_unichar_to_utf8(g_unichar_totitle(first), upper);
      utf8 = std::string(upper) + rest;
    }
    return CString(platform::FromUtf8(utf8));
  }
  static CString Guess(const CString& name) {
    const std::string utf8 = platform::ToUtf8(name.str());
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(utf8.c_str(), nullptr, 0, &uncertain);
    CString text = type ? Ask(type) : CString();
    g_free(type);
    return text;
  }
  std::unordered_map<std::u16string, CString> m_cache;
};

}  // namespace

std::unique_ptr<ITypeDescriber> MakeContentTypeDescriber() { return std::make_unique<CContentTypeDescriber>(); }

}  // namespace vaultdesk
