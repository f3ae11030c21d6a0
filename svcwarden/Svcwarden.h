// Svcwarden: starts ("-s") or stops ("-k") the named services; its exit code
// says whether it could act at all, standard error what went wrong (a usage
// line, a name no service has). It does not wait for the services to reach
// their state. One call per process.
#pragma once

// 1 without a service name, with any other switch (compared exactly) or
// when the service manager cannot be opened; 0 otherwise, whatever became
// of each service.
int RunSvcwarden(int argc, char** argv);
