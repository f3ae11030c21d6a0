// Jobconv: upgrades the job files and schedules of older versions. One
// switch: "-G" all old jobs of every older version's schedule file, "-A"
// the customer template job, "-F <file>" one old job file as a job that
// runs once now. The log gets every step; standard error gets one line for
// each job not made and for wrong use. Exit codes: 0 when every job was
// made, 1 when one was not, -1 (255 to the shell) when "-F" cannot read
// its file, 2 for wrong use (with the usage line).
#include "jobconv/JobConverter.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kUsage[] = "usage: Jobconv -G | -A | -F <old job file>\n";

int Usage(const std::string& why) {
  if (!why.empty()) JobConverter::Tell(why);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h" || mode == "-?") {
    std::fputs(kUsage, stderr);
    return 0;
  }
  if ((mode == "-G" || mode == "-A") && argc > 2) return Usage(mode + " takes no argument");
  if (mode == "-G") {
    JobConverter converter;
    converter.RunUpgradeAll();
    return converter.Failures() == 0 ? 0 : 1;
  }
  if (mode == "-A") {
    JobConverter converter;
    converter.CreateTemplateJob();
    return converter.Failures() == 0 ? 0 : 1;
  }
  if (mode == "-F") {
    // The arguments after the switch are the path, so that a path with
    // blanks needs no quotes; the program's own path plays no part.
    std::string path;
    for (int i = 2; i < argc; ++i) {
      if (i > 2) path += ' ';
      path += argv[i];
    }
    path = jobconv::Trimmed(path);
    if (path.empty()) return Usage("-F needs the path of an old job file");
    JobConverter converter;
    if (!converter.ConvertOneJobFile(path)) return -1;
    return converter.Failures() == 0 ? 0 : 1;
  }
  return Usage("unknown option " + mode);
}
