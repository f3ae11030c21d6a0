// Svcwarden: starts ("-s") or stops ("-k") the named services and says only
// through its exit code whether it could act at all. It does not wait for
// the services to reach their state. One call per process.
#pragma once

// 1 without a service name, with any other switch (compared exactly) or
// when the service manager cannot be opened; 0 otherwise, whatever became
// of each service.
int RunSvcwarden(int argc, char** argv);
