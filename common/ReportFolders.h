// The folders under the data folder where the engines write their reports
// and the services their logs, spelled once for the writers and for the job
// manager that reads them. Readers resolve them without regard to case, so
// reports left by an older spelling are found too.
#pragma once

inline constexpr char16_t kReportsFolder[] = u"Reports";
inline constexpr char16_t kLogsFolder[] = u"Logs";
inline constexpr char16_t kBackupStandardReports[] = u"Reports\\Backup\\Standard";
inline constexpr char16_t kRestoreStandardReports[] = u"Reports\\Restore\\Standard";
inline constexpr char16_t kBackupImageReports[] = u"Reports\\Backup\\Image";
inline constexpr char16_t kRestoreImageReports[] = u"Reports\\Restore\\Image";
inline constexpr char16_t kMigrateReports[] = u"Reports\\Migrate";
