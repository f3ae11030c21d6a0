/*
 * Finds a job manager text by its id in two steps, first in the desktop's string table and then in
 * a fixed English list.
 */
#include "vaultdesk/jobs/JobTexts.h"

#include "jobdef/document/DeskStrings.h"

namespace {

struct JobTextEntry {
  UINT id;
  const char16_t* text;
};

// JobText returns placeholders such as %s and %d unfilled.
constexpr JobTextEntry kJobTexts[] = {
    {kTextFinished, u"Finished"},
    {kTextRunning, u"Running"},
    {kTextNoReport, u"No report"},
    {kTextFinishedWithErrors, u"Finished with errors"},
    {kTextCancelled, u"Cancelled"},
    {kTextReady, u"Ready"},
    {kTextDisabled, u"Disabled"},
    {kTextNoDestination, u"(no destination)"},
    {kTextJobFileNotLoaded, u"The job file %s cannot be opened: %s"},
    {kTextConfirmDelete, u"Delete the selected job?"},
    {kTextMenuDisable, u"Disable"},
    {kTextMenuEnable, u"Enable"},
    {kTextServiceNotRunning,
     u"The continuous protection service is not running (%d): %s\nStart it with: sudo systemctl start twinsvc"},
    {kTextBusy, u"busy"},
    {kTextJobBanner, u"Job menu"},
    {888, u"Reports and logs"},
    {9005, u"Choose a report or a log on the left to read it."},
};

}  // namespace

CString JobText(UINT id) {
  // An empty result counts as no entry, so a blank text in the desktop's table falls back to the
  // English one.
  CString text = LoadDeskString(id);
  if (!text.IsEmpty()) return text;
  for (const JobTextEntry& entry : kJobTexts) {
    if (entry.id == id) return CString(entry.text);
  }
  // An id found in neither place gives an empty text.
  return {};
}
