// Hostile job files against the checks the reader makes before it touches
// the job document: each is refused with a reason that names what is
// wrong, whatever its size or shape, and real job files pass.
#include "jobdef/jobfiles/JobFileLimits.h"

#include "jobdef/JobPassword.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

using keepline::testing::WriteWholeFile;

constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Both arguments are inserted unescaped, so a case can pass broken markup: the child "<schedule>"
// leaves an element open and the file is not well-formed.
std::string Job(const std::string& rootAttributes, const std::string& children = "") {
  return std::string(kHeader) + "<job_def major_type=\"standard\" " + rootAttributes + ">" + children + "</job_def>\n";
}

// Empty when the file may be read; else the reason (or the load's failure).
std::string Refusal(const std::string& linuxPath) {
  CJobDefXml xml;
  // The "load: " prefix lets a test tell a file that could not be loaded from one that loaded and
  // then broke a limit.
  if (!xml.Load(CString(platform::FromUtf8(linuxPath)))) return "load: " + platform::ToUtf8(GetHResultText(xml.GetLastResult()).str());
  CString reason;
  if (CheckJobFileLimits(xml, reason)) return {};
  return platform::ToUtf8(reason.str());
}

class JobFileLimitsTest : public keepline::testing::MachineRootTest {
 protected:
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = Root().Under(name);
    WriteWholeFile(path, bytes);
    return path;
  }
};

TEST_F(JobFileLimitsTest, HostileFilesAreRefusedWithTheirReason) {
  // An empty reason marks a case that must pass. The bytes come from a function, so large inputs
  // such as the 16 MiB attribute are built only when their case runs.
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* reason;  // part of the refusal
  };
  // Several values have an accepted counterpart in RealJobFilesPass: port 99999 against 65535, a
  // label of 256 characters against 255, span 8589934592 against 4294967295. The refused recipient
  // has 50 characters, while two of 49 pass although that whole attribute is longer, so the limit
  // applies to each recipient. The 20-digit minute doesn't fit in 64 bits, and its case expects
  // only the attribute and element to be named.
  const Case cases[] = {
      {"port", [] { return Job("", "<ftp host=\"h\" port=\"99999\"/>"); }, "port of ftp holds 99999"},
      {"negative port", [] { return Job("", "<ftp port=\"-1\"/>"); }, "port of ftp holds -1"},
      {"month", [] { return Job("", "<schedule category=\"daily\" month=\"13\"/>"); }, "month of schedule holds 13"},
      {"hour", [] { return Job("", "<schedule hour=\"25\"/>"); }, "hour of schedule holds 25"},
      {"day", [] { return Job("", "<schedule day=\"0\"/>"); }, "day of schedule holds 0"},
      {"huge minute", [] { return Job("", "<schedule minute=\"99999999999999999999\"/>"); }, "minute of schedule"},
      {"span", [] { return Job("span_size=\"8589934592\""); }, "span_size of job_def holds 8589934592"},
      {"negative span", [] { return Job("span_size=\"-1\""); }, "span_size of job_def"},
      {"disc label", [] { return Job("", "<optical_disk name=\"" + std::string(256, 'L') + "\"/>"); },
       "name of optical_disk holds 256 characters"},
      {"script", [] { return Job("pre_job_script=\"" + std::string(260, 's') + "\""); }, "pre_job_script"},
      {"recipients", [] { return Job("", "<notification email=\"a@b;" + std::string(50, 'r') + "\"/>"); },
       "email of notification"},
      {"password", [] { return Job("password=\"" + platform::ToUtf8(EncodePassword(u"p").str()) + "\""); }, ""},
      {"long text", [] { return Job("name=\"" + std::string(32768, 'n') + "\""); },
       "name of job_def holds 32768 characters"},
      {"16 MiB attribute", [] { return Job("description=\"" + std::string(16 << 20, 'd') + "\""); },
       "description of job_def holds 16777216 characters"},
      {"nesting",
       [] {
         std::string text = kHeader;
         text += "<job_def>";
         // Each opened element is closed again, so the text is well-formed and only its depth of
         // 100,000 levels is wrong.
         for (int i = 0; i < 100000; ++i) text += "<a>";
         for (int i = 0; i < 100000; ++i) text += "</a>";
         return text + "</job_def>";
       },
       "nested more than 16"},
      {"no root", [] { return std::string(kHeader); }, "load:"},
      {"other root", [] { return std::string(kHeader) + "<job><schedule/></job>"; }, "root element is job"},
      {"not well-formed", [] { return Job("", "<schedule>"); }, "load:"},
      {"garbage",
       [] {
         std::string bytes(4096, '\0');
         // A fixed formula gives the same bytes on every run, starting 13, 252, 235. Because 7919
         // is odd, each run of 256 bytes holds every byte value once.
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
         return bytes;
       },
       "load:"},
  };
  for (const Case& c : cases) {
    const std::string refusal = Refusal(File(std::string(c.name) + ".bjf", c.bytes()));
    // Searching for an empty string always succeeds, so a case that must pass needs an exact
    // comparison with the empty refusal.
    if (c.reason[0] == 0) {
      EXPECT_EQ(refusal, "") << c.name;
    } else {
      // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the streamed
      // name and refusal show which one it was.
      EXPECT_NE(refusal.find(c.reason), std::string::npos) << c.name << ": " << refusal;
    }
  }
}

TEST_F(JobFileLimitsTest, AFileBeyondTheSizeCapIsRefusedBeforeItIsRead) {
  const std::string path = Root().Under("big.bjf");
  {
    std::string bytes = Job("description=\"");
    WriteWholeFile(path, bytes);
  }
  // A sparse file of 65 MiB: the size alone refuses it.
  ASSERT_EQ(::truncate(path.c_str(), 65ll << 20), 0);
  const std::string refusal = Refusal(path);
  // Searching backwards from position 0 can match only at the start, so the refusal has to come
  // from Load and not from the limit check that follows it.
  EXPECT_EQ(refusal.rfind("load:", 0), 0u) << refusal;
}

TEST_F(JobFileLimitsTest, RealJobFilesPass) {
  // Values at the upper end of their ranges must pass, such as span 4294967295, port 65535 and the
  // time 23:59:59. The hd_number of -1 passes too, although -1 is refused for a port or a span.
  const std::string job = Job(
      "id=\"12\" span_size=\"4294967295\" replace=\"2\" name=\"Daily\"",
      "<schedule category=\"monthly\" year=\"2024\" month=\"12\" day=\"31\" hour=\"23\" minute=\"59\" second=\"59\" "
      "every_hour=\"12\" every_minute=\"0\" weekday=\"255\"/>"
      "<source><host name=\"PC\" ip=\"1.2.3.4\"><filesystem><node path=\"C:\\\" hd_number=\"-1\"/></filesystem></host>"
      "</source><ftp host=\"h\" port=\"65535\"/><optical_disk name=\"" +
          std::string(255, 'L') + "\" speed=\"16x\"/><notification email=\"" + std::string(49, 'a') + ";" +
          std::string(49, 'b') + "\"/>");
  EXPECT_EQ(Refusal(File("real.bjf", job)), "");
  // Characters, not bytes, are counted: 20,000 two-byte characters fit.
  std::string wide;
  // These two bytes are one character in UTF-8, so the name has 20,000 characters in 40,000 bytes.
  // Counting bytes would put it above the 32,768 that the long text case expects to be refused.
  for (int i = 0; i < 20000; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(Refusal(File("wide.bjf", Job("name=\"" + wide + "\""))), "");
}

// The hand-written job files of every kind pass (xmllint checks the same
// bytes where the tool's files are compared with them).
TEST_F(JobFileLimitsTest, TheExpectedFilesOfEveryKindPass) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(JOBFILES_EXPECTED_DIR)) {
    // Other files in the folder are skipped and don't count towards the total checked below.
    if (entry.path().extension() != ".bjf") continue;
    ++files;
    EXPECT_EQ(Refusal(entry.path().string()), "") << entry.path();
  }
  // Without a minimum count, a folder holding no job files would pass with nothing checked.
  EXPECT_GE(files, 15);
}

}  // namespace
