// The migration engine's texts by string id (module "Migrate"): the lines
// of its log and report and the questions it asks. The English table is
// built in; language files may override it (platform/resources/
// StringResources.h). The "KPLnnn; " codes at the start of report lines are
// what the job manager reads: change wording only, never the codes.
// Thread-safe.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr char kMigrateModule[] = "Migrate";

enum : UINT {
  kMigIdsVersion = 2,
  kMigIdsCaption = 103,
  kMigIdsQuestionCaption = 104,
  kMigIdsStartJobReport = 110,
  kMigIdsSeparator = 111,
  kMigIdsJobType = 113,
  kMigIdsActionCopy = 114,
  kMigIdsActionMove = 115,
  kMigIdsJobName = 117,
  kMigIdsJobStarted = 118,
  kMigIdsTotalBytes = 119,
  kMigIdsFileNumber = 120,
  kMigIdsCurrentFile = 121,
  kMigIdsPercent = 123,
  kMigIdsErrorEnd = 127,
  kMigIdsFailed = 128,
  kMigIdsJobEnded = 130,
  kMigIdsEndJobReport = 131,
  kMigIdsTargetExists = 132,
  kMigIdsDiscWriteFailed = 133,
  kMigIdsDiscNotReady = 134,
  kMigIdsCancelled = 136,
  kMigIdsUnknownAction = 137,
  kMigIdsCopyDiffers = 138,
  kMigIdsNotRegularFile = 139,
  kMigIdsSourceNotDeleted = 140,
  kMigIdsProductLine = 1002,
  kMigIdsFilePercent = 1027,
};

// Registers the built-in table with the resource layer; later calls do
// nothing. LoadMigrateString calls it.
void RegisterMigrateStrings();

// The text of `id` in the configured language (English when no language
// file has it); empty for an id without text.
CString LoadMigrateString(UINT id);
