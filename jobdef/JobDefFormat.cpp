/*
 * Turns the attributes of a job definition into numbers, flags and records, and back again. Word
 * tables pair fixed words with numbers, and the schedule reader and writer combine the category
 * table, plain integer attributes and the weekday bit helpers. The two key size readers look at
 * the same attribute but answer differently when its value is unusable. The tables are constant
 * and the functions keep no state, so calls need no set order.
 */
#include "jobdef/JobDefFormat.h"

// No word carries the number 0, so the initial category of a fresh JobScheduleValues matches no
// entry.
const JobEnumEntry JobCategory[] = {
    {u"now", kCategoryNow},
    {u"once", kCategoryOnce},
    {u"hourly", kCategoryHourly},
    {u"daily", kCategoryDaily},
    {u"weekly", kCategoryWeekly},
    {u"monthly", kCategoryMonthly},
    {u"continous", kCategoryContinuous},
    {nullptr, 0},
};

const JobEnumEntry JobMajorType[] = {
    {u"standard", kMajorTypeStandard},
    {u"continuous", kMajorTypeContinuous},
    {u"image", kMajorTypeImage},
    {u"migrate", kMajorTypeMigrate},
    {nullptr, 0},
};

const JobEnumEntry JobMinorType[] = {
    {u"completed_backup", kMinorTypeCompletedBackup},
    {u"incremental_backup", kMinorTypeIncrementalBackup},
    {u"restore", kMinorTypeRestore},
    {nullptr, 0},
};

const JobEnumEntry MigrationAction[] = {
    {u"move", kMigrationActionMove},
    {u"copy", kMigrationActionCopy},
    {nullptr, 0},
};

const JobEnumEntry MigrationMode[] = {
    {u"standard", kMigrationModeStandard},
    {u"low", kMigrationModeLow},
    {nullptr, 0},
};

const JobEnumEntry AvScanAction[] = {
    {u"skip", kAvScanSkip},
    {u"repair", kAvScanRepair},
    {u"stop", kAvScanStop},
    {nullptr, 0},
};

HRESULT GetAttributeFlag(const CJobXmlElement& element, const char16_t* name, bool& out) {
  LONG value = 0;
  const HRESULT hr = GetAttributeInt(element, name, value);
  // Only S_OK itself writes to out; on any other code, success codes included, the caller's
  // default survives.
  if (hr == S_OK) out = value != 0;
  return hr;
}

HRESULT SetAttributeFlag(const CJobXmlElement& element, const char16_t* name, bool value) {
  return SetAttributeInt(element, name, value ? 1 : 0);
}

void WeekdayFlagsFromMask(LONG mask, bool weekdays[7]) {
  // Example: mask 65 (64 + 1) sets entries 0 and 6 and clears the other five.
  for (int day = 0; day < 7; ++day) weekdays[day] = (mask >> day) & 1;
}

BYTE WeekdayMaskFromFlags(const bool weekdays[7]) {
  BYTE mask = 0;
  for (int day = 0; day < 7; ++day) {
    // Bit 6 is the highest set, so the result is at most 127 and fits a BYTE.
    if (weekdays[day]) mask = static_cast<BYTE>(mask | (1u << day));
  }
  return mask;
}

JobScheduleValues ReadJobSchedule(const CJobXmlElement& schedule) {
  JobScheduleValues values;
  GetAttributeEnum(JobCategory, schedule, kAttrCategory, values.category);
  GetAttributeInt(schedule, kAttrYear, values.year);
  GetAttributeInt(schedule, kAttrMonth, values.month);
  GetAttributeInt(schedule, kAttrDay, values.day);
  GetAttributeInt(schedule, kAttrHour, values.hour);
  GetAttributeInt(schedule, kAttrMinute, values.minute);
  GetAttributeInt(schedule, kAttrSecond, values.second);
  LONG mask = 0;
  GetAttributeInt(schedule, kAttrWeekday, mask);
  WeekdayFlagsFromMask(mask, values.weekdays);
  GetAttributeInt(schedule, kAttrEveryHour, values.everyHour);
  GetAttributeInt(schedule, kAttrEveryMinute, values.everyMinute);
  // The same attribute fills both fields, so day="15" gives day 15 and monthlyDay 15, and
  // WriteJobSchedule can pick either.
  GetAttributeInt(schedule, kAttrDay, values.monthlyDay);
  return values;
}

HRESULT WriteJobSchedule(const CJobXmlElement& schedule, const JobScheduleValues& values, unsigned parts) {
  HRESULT first = S_OK;
  auto keep = [&first](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  };
  if (parts & kScheduleDateTime) {
    // With kScheduleBackup, category monthly, day 3 and monthlyDay 15, the attribute becomes 15;
    // with kScheduleImageRestore it becomes 3.
    const bool monthly = (parts & kScheduleMonthlyDay) && values.category == kCategoryMonthly;
    keep(SetAttributeEnum(JobCategory, schedule, kAttrCategory, values.category));
    keep(SetAttributeInt(schedule, kAttrYear, values.year));
    keep(SetAttributeInt(schedule, kAttrMonth, values.month));
    keep(SetAttributeInt(schedule, kAttrDay, monthly ? values.monthlyDay : values.day));
    keep(SetAttributeInt(schedule, kAttrHour, values.hour));
    keep(SetAttributeInt(schedule, kAttrMinute, values.minute));
    keep(SetAttributeInt(schedule, kAttrSecond, values.second));
  }
  // Attributes of a part that was not asked for are left as they are on the element, not removed.
  if (parts & kScheduleInterval) {
    keep(SetAttributeInt(schedule, kAttrEveryHour, values.everyHour));
    keep(SetAttributeInt(schedule, kAttrEveryMinute, values.everyMinute));
    keep(SetAttributeByte(schedule, kAttrWeekday, WeekdayMaskFromFlags(values.weekdays)));
  }
  return first;
}

LONG ReadEngineKeySize(const CJobXmlElement& root) {
  LONG bits = 0;
  GetAttributeInt(root, kAttrKeySize, bits);
  // A result of 128 does not show whether the attribute was present; ReadDesktopKeySize tells
  // these cases apart.
  return (bits == kKeySize192 || bits == kKeySize256) ? bits : kKeySize128;
}

bool ReadDesktopKeySize(const CJobXmlElement& root, LONG& bits) {
  LONG value = 0;
  if (GetAttributeInt(root, kAttrKeySize, value) != S_OK) return false;
  if (value != kKeySize128 && value != kKeySize192 && value != kKeySize256) return false;
  bits = value;
  return true;
}
