// Svcwarden: the service start and stop tool. It prints nothing.
#include "svcwarden/Svcwarden.h"

int main(int argc, char** argv) { return RunSvcwarden(argc, argv); }
