// Jobconv: upgrades the job files and schedules of older versions. One
// switch: "-G" all old jobs of every older version's schedule file, "-A"
// the customer template job, "-F <file>" one old job file as a job that
// runs once now. Prints nothing; everything goes to its log. Exit code 0,
// and -1 (255 to the shell) when "-F" cannot read its file.
#include "jobconv/JobConverter.h"

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  int exitCode = 0;
  if (argc == 2 && std::strcmp(argv[1], "-G") == 0) {
    JobConverter converter;
    converter.RunUpgradeAll();
  } else if (argc == 2 && std::strcmp(argv[1], "-A") == 0) {
    JobConverter converter;
    converter.CreateTemplateJob();
  } else if (argc >= 2 && std::strcmp(argv[1], "-F") == 0) {
    // The arguments after the switch are the path, so that a path with
    // blanks needs no quotes; the program's own path plays no part.
    std::string path;
    for (int i = 2; i < argc; ++i) {
      if (i > 2) path += ' ';
      path += argv[i];
    }
    JobConverter converter;
    if (!converter.ConvertOneJobFile(jobconv::Trimmed(path))) exitCode = -1;
  }
  return exitCode;
}
