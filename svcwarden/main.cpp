// Svcwarden: the service start and stop tool. Its exit code tells whether it
// could act; what went wrong is one line each on standard error.
#include "svcwarden/Svcwarden.h"

int main(int argc, char** argv) { return RunSvcwarden(argc, argv); }
