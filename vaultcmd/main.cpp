// Vaultcmd: backs this computer up to a remote backup service, or restores
// from it, as its job file says.
#include "vaultcmd/AgentJob.h"

int main(int argc, char** argv) { return RunVaultcmd(argc, argv); }
