// How long erasing or formatting a rewritable disc takes: one rule for the
// desktop's erase dialog and the prompt program's unattended erase. The
// minutes also go to the drive's BLANK command, which takes them as one byte.
// Types 3, 24, 6 and 33 (DVD+RW, DVD+RW DL, DVD-RAM, BD-RE) are formatted by
// writing; the others are blanked.
#pragma once

#include "platform/core/Win32Types.h"

namespace imgcore {

// The write-speed factor of the desktop dialog, at least 1: in format mode 9
// for DVD-RAM, 21 for a drive of 2x or less, else 9 per x (kept in 8 bits).
BYTE EraseSpeedFactor(bool formatMode, BYTE mediumType, BYTE maxSpeed);

struct EraseEstimateInput {
  bool formatMode = false;
  bool quick = true;
  BYTE mediumType = 0;
  BYTE factor = 1;
  WORD modelCode = 0;  // the drive record's second type word
  DWORD blocksToWrite = 0;
  DWORD secondSize = 0;
};

// Where the two callers differ.
struct EraseEstimateRule {
  // Blocks the drive writes per second; 0 means the factor times 75 (one CD speed).
  DWORD blocksPerSecond = 0;
  // The desktop adds a minute to a full format and times a full DVD-RAM
  // format by its size; the prompt program doubles a full DVD-RAM format.
  bool fullFormatExtraMinute = true;
  bool dvdRamBySize = true;
  bool doubleFullDvdRam = false;
};

// The rule of the prompt program: its rate per medium at the drive's current
// write speed `speed` (0 counts as 1), kept in 16 bits as its drive record does.
WORD UnattendedEraseRate(BYTE mediumType, BYTE speed);
EraseEstimateRule UnattendedEraseRule(BYTE mediumType, BYTE speed);

struct EraseEstimate {
  BYTE minutes = 0;   // for BLANK
  DWORD seconds = 1;  // for the count-down, at least 1
};
EraseEstimate EstimateErase(const EraseEstimateInput& in, const EraseEstimateRule& rule = {});
// The desktop's expected seconds of the run, at least 1.
DWORD EraseEstimateSeconds(const EraseEstimateInput& in);

}  // namespace imgcore
