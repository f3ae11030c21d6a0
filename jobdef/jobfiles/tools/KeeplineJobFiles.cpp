// KeeplineJobFiles: the desktop application's job files without its
// windows. "samples <folder>" writes one job file of every kind from the
// built-in sample documents, as the Save As command writes them; "reread
// <in> <out>" loads a job file into a fresh document, lets the built-in
// pages take what was loaded as the wizard pages would, and saves it again
// as <out>. The drive list, the mapped share, the pages and the answers to
// every question are built in, so the tool runs on any machine root. A
// failure exits non-zero with one line on standard error: the messages the
// pages showed, with the line and column where a file is no XML; it leaves
// no file behind.
#include "jobdef/jobfiles/tools/SampleJobs.h"

#include "jobdef/JobDefXml.h"
#include "platform/core/String.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: KeeplineJobFiles samples <folder>\n       KeeplineJobFiles reread <in> <out>\n");
  return 2;
}

// A message box's text on one line: its lines joined, each ended as a sentence.
std::string OneLine(const CString& text) {
  std::string line;
  std::string part;
  auto flush = [&] {
    while (!part.empty() && (part.back() == ' ' || part.back() == '\r')) part.pop_back();
    if (part.empty()) return;
    if (!line.empty()) line += (line.back() == '.' || line.back() == ':') ? " " : ": ";
    line += part;
    part.clear();
  };
  for (char c : platform::ToUtf8(text.str())) {
    if (c == '\n') flush();
    else part += c;
  }
  flush();
  return line;
}

// Every message the pages showed, one line each, after the failure it explains.
std::string Messages(const CSampleKit& kit) {
  std::string text;
  for (const auto& message : const_cast<CSampleKit&>(kit).Ui().messages) {
    text += text.empty() ? ": " : "; ";
    text += "message " + std::to_string(message.id) + ": " + OneLine(message.text);
  }
  return text;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

int Samples(const std::string& folder) {
  std::vector<std::string> written;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "KeeplineJobFiles: %s\n", what.c_str());
    std::error_code ec;
    for (const std::string& path : written) std::filesystem::remove(path, ec);
    return 1;
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail("no folder " + folder);
  for (const std::string& name : SampleJobNames()) {
    const std::string path = Absolute(folder) + "/" + name + ".bjf";
    CSampleKit kit;
    if (!BuildSampleJob(kit, name)) return fail("no sample " + name);
    const CString target(platform::FromUtf8(path));
    const int result = name == "boot_disc" ? kit.SaveBootDisc(u"f:\\", target) : kit.Save(target);
    if (result != 1) return fail("the sample " + name + " was not saved to " + path + Messages(kit));
    written.push_back(path);
  }
  return 0;
}

int Reread(const std::string& in, const std::string& out) {
  CSampleKit kit;
  std::string error;
  const CString inPath(platform::FromUtf8(Absolute(in)));
  if (!RereadJobFile(kit, inPath, CString(platform::FromUtf8(Absolute(out))), error)) {
    // The message names the file and the system's reason; where the file is no XML, also where and why.
    std::string line = kit.Ui().messages.empty() ? error : Messages(kit).substr(2);
    CJobDefXml xml;
    if (!xml.Load(inPath) && !xml.GetParseError().empty()) line += " (" + xml.GetParseError() + ")";
    std::fprintf(stderr, "KeeplineJobFiles: %s\n", line.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "samples" && argc == 3) return Samples(argv[2]);
  if (command == "reread" && argc == 4) return Reread(argv[2], argv[3]);
  return Usage();
}
