// One-attribute getters over the job XML layer, as the engines read a job
// file: each reads one attribute, keeps the layer's HRESULT as the wrapper's
// last result and answers the value, which is 0, false or empty text when
// the attribute is missing. Same threading as the wrappers: one thread at a
// time per document.
#pragma once

#include "jobdef/JobDefXml.h"
#include "jobdef/JobXmlElement.h"

// `notification` `email`: the recipients, ";"-separated.
CString GetEmail(CJobXmlElement& notification);
// `ftp` `host`.
CString GetHost(CJobXmlElement& ftp);
// `name` of any element.
CString GetName(CJobXmlElement& element);
// `filter` `action`.
bool GetAction(CJobXmlElement& filter);
// `schedule` `year`, `month`, `day`.
LONG GetYear(CJobXmlElement& schedule);
LONG GetMonth(CJobXmlElement& schedule);
LONG GetDay(CJobXmlElement& schedule);
// `schedule` `hour`, `minute`, `second`; the last result is the first
// failure of the three, else the last read's.
void GetTimeOfDay(CJobXmlElement& schedule, LONG& hour, LONG& minute, LONG& second);

// Attributes of `job_def`.
bool GetCompare(CJobDefXml& job);
// The job password exactly as stored (the scrambled form); not decoded.
CString GetPassword(CJobDefXml& job);
// MiB; 0 means no span limit.
ULONGLONG GetSpanSize(CJobDefXml& job);
bool GetCompression(CJobDefXml& job);
// As written; ReadEngineKeySize gives the key length the engines use.
LONG GetKeySize(CJobDefXml& job);
bool GetOutlook(CJobDefXml& job);
