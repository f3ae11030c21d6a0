// The continuous protection service's job object as the desktop
// application's reader sees it: the job, its protected directories with
// their files, and its schedule, in automation types (strings, 32-bit
// numbers, automation booleans of -1 and 0, automation dates). Abstract:
// the service's D-Bus proxy implements them, tests a plain fake. The reader
// does not check these calls for failure. One thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>

using VARIANT_BOOL = short;
inline constexpr VARIANT_BOOL kVariantTrue = -1;
inline constexpr VARIANT_BOOL kVariantFalse = 0;
// Days since 1899-12-30; the fraction is the time of day.
using DATE = double;

class IFileCollection {
 public:
  virtual ~IFileCollection() = default;
  virtual LONG Count() = 0;
  // 1-based.
  virtual CString Item(LONG index) = 0;
};

class IDirectorySource {
 public:
  virtual ~IDirectorySource() = default;
  virtual CString Path() = 0;
  // Null when the directory is protected whole.
  virtual IFileCollection* Files() = 0;
};

class IDirectoryCollection {
 public:
  virtual ~IDirectoryCollection() = default;
  virtual LONG Count() = 0;
  // 1-based; null outside 1..Count.
  virtual IDirectorySource* Item(LONG index) = 0;
};

class ISchedule {
 public:
  virtual ~ISchedule() = default;
  virtual LONG Category() = 0;
  virtual DATE StartAt() = 0;
  // Hours in the high 16 bits, minutes in the low 8.
  virtual LONG EveryTime() = 0;
  // Bit 0 Sunday; 0 is every day.
  virtual BYTE Weekday() = 0;
  // The day of the month; 0 when not set.
  virtual WORD Day() = 0;
};

class IJob {
 public:
  virtual ~IJob() = default;
  virtual CString Name() = 0;
  virtual CString Description() = 0;
  virtual LONG Revision() = 0;
  virtual CString PreJobScript() = 0;
  virtual CString PostJobScript() = 0;
  virtual VARIANT_BOOL RetainFullPath() = 0;
  virtual VARIANT_BOOL SynchDeletion() = 0;
  virtual void GetFilterPattern(VARIANT_BOOL& include, CString& pattern) = 0;
  virtual CString Destination() = 0;
  // The object's other interfaces; null when it has none.
  virtual IDirectoryCollection* Directories() = 0;
  virtual ISchedule* Schedule() = 0;
};

// An automation date as a local date and time; false for a value outside
// the years 100 to 9999 (or not a number).
bool DateToSystemTime(DATE date, SYSTEMTIME& out);
