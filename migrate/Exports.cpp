// The library's one export, called by the scheduler for a migration job.
#include "migrate/MigrationTask.h"
#include "resources/migrate/MigrateStrings.h"

#include "platform/core/Win32Types.h"

#include <exception>

extern "C" __attribute__((visibility("default"))) int Migrate(const char16_t* jobFile, LONG* stopFlag) {
  try {
    RegisterMigrateStrings();
    CMigrationTask task(CString(jobFile ? jobFile : u""), stopFlag);
    return task.Run();
  } catch (const std::exception&) {
    // Nothing of the job's failure may unwind into the scheduler's thread.
    return -1;
  }
}
