// A continuous job's definition: what it protects, where and how it copies,
// when it runs and what it runs around a pass; the files that belong to a
// job under the data folder; and how a new job gets its id. Values without
// thread affinity: whoever owns the job guards it.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "twinsvc/TwinsvcTypes.h"
#include "twinsvc/implementation/ScheduleArithmetic.h"

#include <optional>
#include <span>
#include <vector>

namespace twinsvc {

struct DirectoryEntry {
  CString path;            // normalised
  GUID volume_id{};        // stored in the job file; zero for jobs made by clients
  std::vector<CString> files;  // names in that folder; empty: the whole tree
};

struct File_Filter {
  bool include = false;
  CString pattern;         // ASCII letters in lower case
};

struct JobDefinition {
  CString name;
  CString description;
  std::vector<DirectoryEntry> directories;  // in the order of adding
  CString destination;
  CString pre_job_script;
  CString post_job_script;
  GUID destination_volume_id{};
  std::optional<File_Filter> filter;
  bool retain_full_path = true;
  bool active = false;
  INT id = 0;
  DWORD revision = 0;
  bool compression = false;
  // category, weekday, every hours, every minutes, start time
  JobSchedule schedule;
  bool synch_deletion = true;

  // A new filter replaces the old one; the pattern loses its ASCII capitals.
  void set_filter(bool include, const CString& pattern);
  // "Now" is kept as continuous: the value 1 is never stored.
  void set_category(ScheduleCategory category);
};

// ASCII A..Z to a..z, nothing else changed.
CString LowerAscii(const CString& text);

// The lowest positive id that none of `ids` uses, and its file name
// "<id>.xml" when `fileName` is given.
INT AllocateJobFileName(std::span<const INT> ids, CString* fileName = nullptr);

// "<data>\shadow_data\job\<id>.xml" and the folder it lies in. The folder
// holds commands the service runs, so it is root's alone (0700).
CString JobFolder();
CString JobFilePath(INT id);
// "<data>\shadow_data\log\<id>.log", "...\catalog\<id>.db",
// "...\history\<id>.txt"; the log and catalog folders are created first
// (log and history 0755, catalog 0700). Empty with the last error set when
// a folder cannot be made.
CString LogPath(DWORD id);
CString CatalogPath(DWORD id);
CString HistoryPath(DWORD id);
// Creates the job folder (0700) when missing; 0 or a Win32 error.
DWORD EnsureJobFolder();

// The 36-character lower-case form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
// and its parse (either case); a malformed text gives the zero id.
CString GuidToString(const GUID& id);
GUID GuidFromString(std::u16string_view text);
bool IsZeroGuid(const GUID& id);
bool operator==(const GUID& a, const GUID& b);

}  // namespace twinsvc
