// The prompt program's texts by string id (module "Promptbox"): the
// questions, the erase and format windows' lines and the drive error
// messages. The English table is built in; language files may override it
// (platform/resources/StringResources.h). Thread-safe.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr char kPromptboxModule[] = "Promptbox";

enum : UINT {
  kPbIdsInsertNextDisc = 6,
  kPbIdsUsedSpace = 40,
  kPbIdsFreeSpace = 41,
  kPbIdsWouldYouLike = 45,
  kPbIdsCancelOperation = 153,
  kPbIdsSeconds = 195,
  kPbIdsEraseFailed = 281,
  kPbIdsNotErasable = 282,
  kPbIdsMediaUndetected = 293,
  kPbIdsRecommendFullErase = 326,
  kPbIdsUnknown = 361,
  kPbIdsBlank = 362,
  kPbIdsRecordable = 363,
  kPbIdsUnrecordable = 364,
  kPbIdsMediaHoldsData = 512,
  kPbIdsFormatting = 633,
  kPbIdsErasing = 634,
  kPbIdsElapsedTime = 635,
  kPbIdsNotEnoughSpace = 1101,
  kPbIdsNoMemory = 1102,
  kPbIdsUnknownError = 1120,
  kPbIdsOutlookCountDown = 8103,
};

void RegisterPromptboxStrings();

// The text of `id` in the configured language; empty for an id without text.
CString LoadPromptboxString(UINT id);
