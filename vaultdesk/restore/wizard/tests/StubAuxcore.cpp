// A libAuxcore.so that lacks most exports, for the missing-export message.
extern "C" __attribute__((visibility("default"))) int GetBackupFileVersion(const char16_t*) { return 5; }
