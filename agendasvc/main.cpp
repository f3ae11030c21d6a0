// QvrAgendasvc: the scheduler service program and its own installer.
#include "agendasvc/ServiceControl.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  const int code = SchedulerMain(argc, argv);
  std::fflush(nullptr);
  // Job threads and the command server are not waited for; the process
  // ends with them, before any static object could be torn down under them.
  ::_exit(code);
}
