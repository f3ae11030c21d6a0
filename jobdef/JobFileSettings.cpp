/*
 * Turns single attributes of a job file into plain values, leaving the outcome of the read in the
 * wrapper's last result. Getters on an element go through a pair of small helpers; getters on the
 * job fetch the root first and copy the outcome from that temporary wrapper to the job. The next
 * read overwrites the last result, so it has to be checked before another getter is called on the
 * same wrapper.
 */
#include "jobdef/JobFileSettings.h"

#include "jobdef/JobDefFormat.h"

namespace {

CString TextOf(CJobXmlElement& element, const char16_t* name) {
  CString value;
  const HRESULT hr = GetAttributeString(element, name, value);
  // S_FALSE is kept too, which lets a caller tell a missing attribute from one that is present but
  // empty.
  element.SetLastResult(hr);
  if (hr != S_OK) value.Empty();
  return value;
}

LONG IntOf(CJobXmlElement& element, const char16_t* name) {
  LONG value = 0;
  const HRESULT hr = GetAttributeInt(element, name, value);
  element.SetLastResult(hr);
  return hr == S_OK ? value : 0;
}

CString RootText(CJobDefXml& job, const char16_t* name) {
  CJobXmlElement root = job.GetRoot();
  CString value = TextOf(root, name);
  job.SetLastResult(root.GetLastResult());
  return value;
}

LONG RootInt(CJobDefXml& job, const char16_t* name) {
  CJobXmlElement root = job.GetRoot();
  const LONG value = IntOf(root, name);
  job.SetLastResult(root.GetLastResult());
  return value;
}

}  // namespace

CString GetEmail(CJobXmlElement& notification) { return TextOf(notification, kAttrEmail); }
CString GetHost(CJobXmlElement& ftp) { return TextOf(ftp, kAttrHost); }
CString GetName(CJobXmlElement& element) { return TextOf(element, kAttrName); }
bool GetAction(CJobXmlElement& filter) { return IntOf(filter, kAttrAction) != 0; }
LONG GetYear(CJobXmlElement& schedule) { return IntOf(schedule, kAttrYear); }
LONG GetMonth(CJobXmlElement& schedule) { return IntOf(schedule, kAttrMonth); }
LONG GetDay(CJobXmlElement& schedule) { return IntOf(schedule, kAttrDay); }

void GetTimeOfDay(CJobXmlElement& schedule, LONG& hour, LONG& minute, LONG& second) {
  // Only failures are held back here: a missing `hour` gives 0 and S_FALSE, and a successful read
  // of `second` then leaves S_OK.
  HRESULT first = S_OK;
  hour = IntOf(schedule, kAttrHour);
  if (FAILED(schedule.GetLastResult())) first = schedule.GetLastResult();
  minute = IntOf(schedule, kAttrMinute);
  if (SUCCEEDED(first) && FAILED(schedule.GetLastResult())) first = schedule.GetLastResult();
  second = IntOf(schedule, kAttrSecond);
  if (FAILED(first)) schedule.SetLastResult(first);
}

bool GetCompare(CJobDefXml& job) { return RootInt(job, kAttrCompare) != 0; }
CString GetPassword(CJobDefXml& job) { return RootText(job, kAttrPassword); }

// Reads the attribute as 64 bits, because the LONG helpers would clamp a value above 2147483647.
ULONGLONG GetSpanSize(CJobDefXml& job) {
  CJobXmlElement root = job.GetRoot();
  ULONGLONG value = 0;
  const HRESULT hr = GetAttributeUInt64(root, kAttrSpanSize, value);
  root.SetLastResult(hr);
  job.SetLastResult(hr);
  return hr == S_OK ? value : 0;
}

bool GetCompression(CJobDefXml& job) { return RootInt(job, kAttrCompression) != 0; }
LONG GetKeySize(CJobDefXml& job) { return RootInt(job, kAttrKeySize); }
bool GetOutlook(CJobDefXml& job) { return RootInt(job, kAttrOutlook) != 0; }
