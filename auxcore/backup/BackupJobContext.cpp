#include "auxcore/backup/BackupJobContext.h"

#include "auxcore/backup/FtpFile.h"

CBackupJobContext::CBackupJobContext() = default;

// The remote volume goes before the engine that logs its failures.
CBackupJobContext::~CBackupJobContext() {
  ftpFile.reset();
  writer.reset();
}
