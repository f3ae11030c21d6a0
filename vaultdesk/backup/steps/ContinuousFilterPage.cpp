/*
 * Converts the page's check boxes and own-pattern field to one filter text and back. Writing and
 * reading both walk kGroups and take each group's text from GroupFilterText, so they agree as long
 * as the tables do. The choices live in the controls alone; the document is touched when the text
 * is built or loaded.
 */
#include "vaultdesk/backup/steps/ContinuousFilterPage.h"

#include "jobdef/document/Tarvik32Doc.h"

namespace vaultdesk::backup {

namespace {

using options::kChecked;
using options::kUnchecked;
namespace fid = filter_ids;

// Each group's table; this page shares no table with the options sheet's
// filter page, whose groups differ.
constexpr const char16_t* kAudioTypes[] = {u".mp3", u".wma", u".ogg", u".aac", u".au", u".ra",
                                           u".aif", u".aiff", u".m4a", u".wav", u".m3u"};
constexpr const char16_t* kPictureTypes[] = {u".jpg", u".jpeg", u".tif", u".tiff", u".gif",
                                             u".bmp", u".png", u".tga", u".psd"};
constexpr const char16_t* kVideoTypes[] = {u".mpg", u".mpeg", u".avi", u".mov", u".wmv",
                                           u".asf", u".rm", u".swf", u".dat", u".mp4"};
constexpr const char16_t* kDocumentTypes[] = {u".doc", u".xls", u".pdf", u".ppt", u".adb", u".rtf", u".xml",
                                              u".htm", u".html", u".txt", u".docx", u".pptx", u".XLSX"};

// Order and spelling here are part of the stored format. If an extension were added to a table, a
// job saved earlier would no longer match that group, and its extensions would come back as own
// patterns.
const FilterGroup kGroups[] = {
    {fid::kAudio, kAudioTypes},
    {fid::kPictures, kPictureTypes},
    {fid::kVideo, kVideoTypes},
    {fid::kDocuments, kDocumentTypes},
};

constexpr char16_t kBlanks[] = u" \t\r\n";

}  // namespace

std::span<const FilterGroup> ContinuousFilterGroups() { return kGroups; }

// The text ends in "; ", so groups and own patterns can be appended without a separator of their
// own.
CString GroupFilterText(const FilterGroup& group) {
  CString text;
  for (const char16_t* extension : group.extensions) {
    text += extension;
    text += u"; ";
  }
  return text;
}

CContinuousFilterPage::CContinuousFilterPage(const BackupStepContext& context, options::IOptionPageControls& controls)
    : m_context(context), m_controls(controls) {}

// The refresh command is taken before the code is looked at, so it works with whatever code it
// carries.
void CContinuousFilterPage::OnCommand(int id, int code) {
  if (id == kCmdRefreshPage) return ResetFilter();
  if (code != options::kNotifyClicked) return;
  if (id == fid::kOwnPatterns) OnOwnPatternsCheck();
  else if (id == fid::kShowSources) OnShowSources();
}

void CContinuousFilterPage::OnOwnPatternsCheck() {
  if (m_controls.GetCheck(fid::kOwnPatterns) == kChecked) {
    m_controls.Enable(fid::kOwnPatternsText, true);
    // Focus selects the whole text of an edit field.
    m_controls.Focus(fid::kOwnPatternsText);
  } else {
    // The field is disabled but keeps its text, so checking the box again brings the patterns
    // back.
    m_controls.Enable(fid::kOwnPatternsText, false);
  }
}

void CContinuousFilterPage::OnShowSources() {
  if (!m_context.host) return;
  // Set before the call, so the flag is in place when the source page is shown.
  m_context.host->showShadowSources = 1;
  m_context.host->ShowShadowSourcePage();
}

void CContinuousFilterPage::ResetFilter() {
  for (const FilterGroup& group : kGroups) m_controls.SetCheck(group.checkId, kUnchecked);
  m_controls.SetCheck(fid::kOwnPatterns, kUnchecked);
  m_controls.SetText(fid::kOwnPatternsText, CString());
  m_controls.Enable(fid::kOwnPatternsText, false);
  m_controls.SetCheck(fid::kExclude, kUnchecked);
  m_controls.SetCheck(fid::kInclude, kChecked);
  // Loading comes last because LoadFilterString checks groups but never unchecks one; it relies on
  // the cleared state made above.
  if (m_context.host && m_context.host->wizardMode == kModeChangeContinuous) LoadFilterString();
}

CString CContinuousFilterPage::BuildFilterString() {
  const bool include = m_controls.GetCheck(fid::kInclude) == kChecked;
  // Building the text also writes the include choice to the document, so this call is more than a
  // query.
  if (m_context.document) m_context.document->m_options.filterAction = include ? 1 : 0;
  CString text;
  for (const FilterGroup& group : kGroups)
    if (m_controls.GetCheck(group.checkId) == kChecked) text += GroupFilterText(group);
  // Text left in the disabled field is ignored while its box is unchecked.
  if (m_controls.GetCheck(fid::kOwnPatterns) == kChecked) {
    CString own = m_controls.GetText(fid::kOwnPatternsText);
    own.Trim(kBlanks);
    text += own;
  }
  text.Trim(u';');
  return text;
}

void CContinuousFilterPage::LoadFilterString() {
  if (!m_context.document) return;
  const BackupOptions& o = m_context.document->m_options;
  // Both choices are set before the empty text returns, so a job without types still shows its
  // stored action.
  m_controls.SetCheck(fid::kInclude, o.filterAction ? kChecked : kUnchecked);
  m_controls.SetCheck(fid::kExclude, o.filterAction ? kUnchecked : kChecked);
  // The text is eaten from the front, group by group. With the audio group and the own pattern
  // "*.bak" stored, the audio text matches and "; *.bak" is left; the trims make it "*.bak", no
  // later group matches, and it ends up in the own-pattern field.
  CString rest = o.filterTypes;
  rest.Trim(kBlanks);
  if (rest.IsEmpty()) return;
  for (const FilterGroup& group : kGroups) {
    // The group's whole text, its last separator possibly trimmed away by
    // whoever stored the text: what follows is the end or a ";".
    CString written = GroupFilterText(group);
    written.TrimRight(u"; ");
    const int n = written.GetLength();
    // A remainder shorter than the group fails the first test. The second wants a whole last
    // extension: audio text ending in ".m3u8" is not taken as the audio group.
    if (rest.Left(n) != written || (rest.GetLength() > n && rest[n] != u';')) continue;
    m_controls.SetCheck(group.checkId, kChecked);
    rest = rest.Mid(n);
    rest.Trim(u';');
    rest.Trim(kBlanks);
    if (rest.IsEmpty()) return;
  }
  // Needed where no group matched and the loop trimmed nothing: a stored ";" becomes empty here
  // and leaves the own patterns unchecked.
  rest.Trim(u';');
  rest.Trim(kBlanks);
  if (rest.IsEmpty()) return;
  m_controls.SetCheck(fid::kOwnPatterns, kChecked);
  m_controls.Enable(fid::kOwnPatternsText, true);
  m_controls.SetText(fid::kOwnPatternsText, rest);
}

CContinuousFilterPage::~CContinuousFilterPage() {
  // The document is null for a page that is not attached; an attached one must leave, or the
  // document would keep a pointer to a destroyed view.
  if (GetDocument()) GetDocument()->RemoveView(this);
}

}  // namespace vaultdesk::backup
