// KeeplineJobFiles: the desktop application's job files without its
// windows. "samples <folder>" writes one job file of every kind from the
// built-in sample documents, as the Save As command writes them; "reread
// <in> <out>" loads a job file into a fresh document, lets the built-in
// pages take what was loaded as the wizard pages would, and saves it again
// as <out>. The drive list, the mapped share, the pages and the answers to
// every question are built in, so the tool runs on any machine root. A
// failure exits non-zero with the message and its reason on standard error
// and leaves no file behind.
#include "jobdef/jobfiles/tools/SampleJobs.h"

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

void PrintMessages(const CSampleKit& kit) {
  for (const auto& message : const_cast<CSampleKit&>(kit).Ui().messages)
    std::fprintf(stderr, "message %u: %s\n", message.id, platform::ToUtf8(message.text.str()).c_str());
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
    if (result != 1) {
      PrintMessages(kit);
      return fail("the sample " + name + " was not saved");
    }
    written.push_back(path);
  }
  return 0;
}

int Reread(const std::string& in, const std::string& out) {
  CSampleKit kit;
  std::string error;
  if (!RereadJobFile(kit, CString(platform::FromUtf8(Absolute(in))), CString(platform::FromUtf8(Absolute(out))), error)) {
    PrintMessages(kit);
    std::fprintf(stderr, "KeeplineJobFiles: %s: %s\n", in.c_str(), error.c_str());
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
