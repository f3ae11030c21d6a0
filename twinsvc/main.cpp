#include "twinsvc/ServiceHost.h"

int main(int argc, char** argv) { return twinsvc::TwinsvcMain(argc, argv); }
