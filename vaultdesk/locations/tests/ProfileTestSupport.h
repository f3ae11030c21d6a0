// The fake home of the My Profile tests: a temporary machine root whose
// C: holds the user's home with XDG user dirs, Evolution's mail and
// address books, a Thunderbird and a Firefox profile and a font folder,
// HOME and the XDG variables pointing there; and shell types by extension.
#pragma once

#include "platform/core/String.h"
#include "vaultdesk/locations/ShellHelper.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace profile_test {

namespace fs = std::filesystem;
using keepline::testing::ScopedEnvVar;
using vaultdesk::CShellHelper;
using vaultdesk::IShellTypes;

inline std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }
inline CString W(const std::string& s) { return CString(s.c_str()); }

inline void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Types by extension only, so that the answers do not depend on the desktop.
class ExtensionTypes : public IShellTypes {
 public:
  std::string TypeOfName(const std::string& name) override {
    static const std::map<std::string, std::string> types = {
        {".eml", "message/rfc822"}, {".vcf", "text/vcard"}, {".ttf", "font/ttf"}, {".txt", "text/plain"},
        {".htm", "text/html"}, {".desktop", "application/x-desktop"}};
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    auto it = types.find(name.substr(dot));
    return it == types.end() ? std::string() : it->second;
  }
  std::vector<std::string> IconNames(const std::string& type) override {
    std::string icon = type;
    for (char& c : icon)
      if (c == '/') c = '-';
    return {icon};
  }
};

// A home with the mail, address book, browser and font folders.
class ProfileHomeTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    home = Root().OnC("home/u");
    fs::create_directories(home);
    m_home = std::make_unique<ScopedEnvVar>("HOME", home.c_str());
    m_config = std::make_unique<ScopedEnvVar>("XDG_CONFIG_HOME", nullptr);
    m_data = std::make_unique<ScopedEnvVar>("XDG_DATA_HOME", nullptr);
    m_desk = std::make_unique<ScopedEnvVar>("XDG_DESKTOP_DIR", nullptr);
    m_docs = std::make_unique<ScopedEnvVar>("XDG_DOCUMENTS_DIR", nullptr);
    Write(home + "/.config/user-dirs.dirs",
          "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desk top\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    fs::create_directories(home + "/Desk top");
    Write(home + "/Docs/report.txt", "12345");
    Write(home + "/Docs/empty.txt", "");
    Write(home + "/Docs/Sub/deep.txt", std::string(2048, 'x'));
    Write(home + "/.local/share/evolution/mail/local/inbox", "mail");
    Write(home + "/.local/share/evolution/addressbook/system/contacts.db", "db");
    Write(home + "/.thunderbird/profiles.ini",
          "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=k2x.default\nDefault=1\n");
    Write(home + "/.thunderbird/k2x.default/Mail/Local Folders/Inbox", "x");
    Write(home + "/.mozilla/firefox/profiles.ini",
          "[Install4F96D1932A9F858E]\nDefault=ff9.default-release\nLocked=1\n\n[Profile0]\nName=old\nIsRelative=1\nPath=old.default\n");
    Write(home + "/.mozilla/firefox/ff9.default-release/places.sqlite", "p");
    Write(home + "/.local/share/fonts/Some Font.ttf", "f");
    helper = std::make_unique<CShellHelper>(types);
  }
  void TearDown() override {
    helper.reset();
    m_docs.reset();
    m_desk.reset();
    m_data.reset();
    m_config.reset();
    m_home.reset();
    MachineRootTest::TearDown();
  }
  CString Win(const std::string& relativeToHome) const {
    return W("C:\\home\\u" + (relativeToHome.empty() ? std::string() : "\\" + relativeToHome));
  }

  std::string home;
  ExtensionTypes types;
  std::unique_ptr<CShellHelper> helper;

 private:
  std::unique_ptr<ScopedEnvVar> m_home, m_config, m_data, m_desk, m_docs;
};

}  // namespace profile_test
