// Shared pieces of the job manager's tests: a machine root with a data
// folder, job files and UTF-16 reports written into it.
#pragma once

#include "vaultdesk/jobs/ReportPaths.h"

#include "common/DataFolder.h"
#include "platform/core/String.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// Readable failure messages for texts.
inline void PrintTo(const CString& text, std::ostream* os) { *os << '"' << platform::ToUtf8(text.str()) << '"'; }

namespace jobs_test {

// UTF-16LE with FF FE, lines ended by CR LF (as the engines write).
inline std::string ReportBytes(const std::vector<std::u16string>& lines) {
  std::u16string text;
  for (const auto& line : lines) text += line + u"\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// The header the engines write ahead of the start line (past byte 150).
inline std::vector<std::u16string> Header() {
  return {u"KPL001; Start Job Report ", u"KPL002; Qvr Keepline 5 for Linux",
          u"KPL003; Backup Format: Binary ", u"KPL004; Backup Type: full",
          u"KPL005; Job Name: Test job with a name long enough to pass the header"};
}

class DataFolderTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
    m_data = GetAppDataFolder();
    ASSERT_FALSE(m_data.IsEmpty());
    std::filesystem::create_directories(Linux(u"Jobs"));
  }
  // The Linux path of "<data>\<relative>".
  std::string Linux(const CString& relative) const {
    return *LinuxPathOf(relative.IsEmpty() ? m_data : m_data + u"\\" + relative);
  }
  CString Win(const CString& relative) const { return m_data + u"\\" + relative; }
  void Write(const CString& relative, const std::string& bytes) const {
    const std::string path = Linux(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    keepline::testing::WriteWholeFile(path, bytes);
  }
  void WriteJob(int id, const std::string& attributes, const std::string& body = "") const {
    CString name;
    name.Format(u"Jobs\\%d.bjf", id);
    Write(name, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) + "\" " +
                    attributes + ">" + body + "</job_def>\n");
  }
  bool Exists(const CString& relative) const { return std::filesystem::exists(Linux(relative)); }

  CString m_data;
};

}  // namespace jobs_test
