#include "auxcore/backup/JobFile.h"

#include "jobdef/JobDefFormat.h"
#include "jobdef/JobFileSettings.h"
#include "platform/core/FileTime.h"

#include <tuple>

LONG GetEffectiveMinorType(CJobDefXml& job, bool forced, const SYSTEMTIME& nowLocal) {
  CJobXmlElement schedule = job.GetSchedule();
  LONG category = 0;
  GetAttributeEnum(JobCategory, schedule, kAttrCategory, category);
  LONG minorType = 0;
  GetAttributeEnum(JobMinorType, job.GetRoot(), kAttrMinorType, minorType);

  if (forced || minorType == kMinorTypeCompletedBackup) return minorType;
  if (category == kCategoryNow || category == kCategoryOnce) return minorType;

  LONG hour = 0, minute = 0, second = 0;
  GetTimeOfDay(schedule, hour, minute, second);
  const LONGLONG nowMs = ((static_cast<LONGLONG>(nowLocal.wHour) * 60 + nowLocal.wMinute) * 60 + nowLocal.wSecond) *
                             1000 +
                         nowLocal.wMilliseconds;
  const LONGLONG scheduledMs = ((static_cast<LONGLONG>(hour) * 60 + minute) * 60 + second) * 1000;
  // The whole date is compared, so a run in an earlier month of a later
  // year still counts as on or before the start date.
  const auto today = std::make_tuple(LONG{nowLocal.wYear}, LONG{nowLocal.wMonth}, LONG{nowLocal.wDay});
  const auto startDate = std::make_tuple(GetYear(schedule), GetMonth(schedule), GetDay(schedule));
  if (nowMs - scheduledMs < 60000 && today <= startDate) return kMinorTypeCompletedBackup;
  return minorType;
}

LONG GetEffectiveMinorType(CJobDefXml& job, bool forced) {
  SYSTEMTIME now{};
  platform::GetLocalTime(&now);
  return GetEffectiveMinorType(job, forced, now);
}

void SplitTypeList(const CString& text, std::vector<CString>& list) {
  const std::u16string& s = text.str();
  size_t start = 0;
  for (size_t end = s.find(u';'); end != std::u16string::npos; end = s.find(u';', start)) {
    // Built from a view: GCC 12 misreads a moved temporary string here (-Wmaybe-uninitialized).
    list.emplace_back(std::u16string_view(s).substr(start, end - start));
    start = end + 1;
  }
}
