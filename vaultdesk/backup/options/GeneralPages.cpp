/*
 * Fills and stores the general option pages of file jobs and image jobs. Both load their controls
 * from BackupOptions in OnInitDialog and write them back in OnApply, sharing the span size list
 * helpers. The image page also hands its script controls to CScriptControls, which covers loading,
 * storing, enabling and browsing. Where a list has no valid selection, the stored value is kept,
 * so a span size or after-job action the page can't show survives an apply.
 */
#include "vaultdesk/backup/options/GeneralPages.h"

#include "vaultdesk/backup/options/OptionStrings.h"

#include <iterator>

namespace vaultdesk::options {

namespace {

// Row i stands for the stored action i + 1, so the order of these texts is part of the option's
// meaning.
constexpr UINT kAfterJobTexts[] = {967, 968, 969, 970, 971};
// Parallel to kSpanSizes: text i describes size i, so the two must have the same length and order.
constexpr UINT kSpanTexts[] = {866, 867, 868, 869};

int CheckOf(bool on) { return on ? kChecked : kUnchecked; }
bool IsChecked(const IOptionPageControls& controls, int id) { return controls.GetCheck(id) == kChecked; }

}  // namespace

void FillSpanList(IOptionPageControls& controls, int id, DWORD value) {
  std::vector<CString> texts;
  for (UINT text : kSpanTexts) texts.push_back(OptionString(text));
  controls.SetItems(id, texts);
  // A size that isn't in the table selects no row, rather than showing a wrong one.
  int selected = -1;
  for (int i = 0; i < static_cast<int>(std::size(kSpanSizes)); ++i)
    if (kSpanSizes[i] == value) selected = i;
  controls.SetSelection(id, selected);
}

// The counterpart of FillSpanList. A size outside the table leaves the list without a selection,
// and passing the old value as previous then returns it unchanged.
DWORD SelectedSpan(const IOptionPageControls& controls, int id, DWORD previous) {
  const int selected = controls.GetSelection(id);
  if (selected < 0 || selected >= static_cast<int>(std::size(kSpanSizes))) return previous;
  return kSpanSizes[selected];
}

// Disabling a field leaves its text in place, so switching a script off and on again loses
// nothing.
void CScriptControls::EnableByChecks(IOptionPageControls& controls) {
  const bool pre = IsChecked(controls, ids::kPreScriptCheck), post = IsChecked(controls, ids::kPostScriptCheck);
  controls.Enable(ids::kPreScriptText, pre);
  controls.Enable(ids::kPreScriptBrowse, pre);
  controls.Enable(ids::kPostScriptText, post);
  controls.Enable(ids::kPostScriptBrowse, post);
}

void CScriptControls::Load(IOptionPageControls& controls, const BackupOptions& options) const {
  // m_pre and m_post pick this page's entries in the option arrays, and Store has to use the same
  // ones.
  controls.SetCheck(ids::kPreScriptCheck, CheckOf(options.scriptSwitch[m_pre] != 0));
  controls.SetCheck(ids::kPostScriptCheck, CheckOf(options.scriptSwitch[m_post] != 0));
  controls.SetText(ids::kPreScriptText, options.scriptText[m_pre]);
  controls.SetText(ids::kPostScriptText, options.scriptText[m_post]);
  // Must follow the SetCheck calls, because it reads the state of the boxes back from the
  // controls.
  EnableByChecks(controls);
}

void CScriptControls::Store(const IOptionPageControls& controls, BackupOptions& options) const {
  options.scriptSwitch[m_pre] = IsChecked(controls, ids::kPreScriptCheck) ? 1 : 0;
  options.scriptSwitch[m_post] = IsChecked(controls, ids::kPostScriptCheck) ? 1 : 0;
  // Command lines are the job's to run, as typed (also empty).
  options.scriptText[m_pre] = controls.GetText(ids::kPreScriptText);
  // The text is stored whether or not its box is checked, so a disabled command line is still
  // there the next time the page opens.
  options.scriptText[m_post] = controls.GetText(ids::kPostScriptText);
}

// Returns true when the id is one of the script controls, even if the user cancels the file
// choice, and false for an id the caller may handle itself.
bool CScriptControls::OnCommand(IOptionPageControls& controls, int id, const OptionPageHooks& hooks) const {
  if (id == ids::kPreScriptCheck || id == ids::kPostScriptCheck) {
    EnableByChecks(controls);
    return true;
  }
  if (id != ids::kPreScriptBrowse && id != ids::kPostScriptBrowse) return false;
  const int edit = id == ids::kPreScriptBrowse ? ids::kPreScriptText : ids::kPostScriptText;
  CString initial = controls.GetText(edit);
  initial.Trim();
  CString chosen;
  // The hook is optional. The field changes only when it reports a choice; otherwise what was
  // typed remains.
  if (hooks.browseFile && hooks.browseFile(initial, chosen)) controls.SetText(edit, chosen);
  return true;
}

// ------------------------------------------------------------ file general

CPageBkOptGeneral::CPageBkOptGeneral(OptionPageContext& context)
    : COptionPage(5815, 390, 13, context.options, context.ui), m_jobKind(context.jobKind) {}

void CPageBkOptGeneral::OnInitDialog(IOptionPageControls& controls) {
  const BackupOptions& o = Options();
  controls.SetCheck(ids::kCompare, CheckOf(o.compare != 0));
  controls.SetCheck(ids::kTone, CheckOf(o.tone == 1));
  // Only 3 counts as checked, and OnApply writes 3 or 1. A stored 2 therefore shows as unchecked
  // and becomes 1 when applied.
  controls.SetCheck(ids::kCompression, CheckOf(o.compression == 3));
  controls.SetCheck(ids::kOutlook, CheckOf(o.outlook == 1));
  // The two unnamed flags mean nothing on this system: not shown, their
  // values kept as the option file has them.
  controls.SetCheck(ids::kGeneralFlag1, static_cast<int>(o.optionWord2));
  // OnApply reads both hidden flags back from their controls, so they have to be set here even
  // though nobody sees them.
  controls.SetCheck(ids::kGeneralFlag2, static_cast<int>(o.optionWord3));
  controls.Show(ids::kGeneralFlag1, false);
  controls.Show(ids::kGeneralFlag2, false);
  // Continuous jobs can't change the after-job action, but the list is still filled and selected,
  // so OnApply writes the same value back.
  controls.Enable(ids::kAfterJob, m_jobKind != kJobKindContinuous);
  std::vector<CString> actions;
  for (UINT text : kAfterJobTexts) actions.push_back(OptionString(text));
  controls.SetItems(ids::kAfterJob, actions);
  // Stored values 1 to 5 map to rows 0 to 4: a 3 selects row 2, and OnApply adds the 1 again. Any
  // other value selects nothing.
  controls.SetSelection(ids::kAfterJob, o.optionWord1 >= 1 && o.optionWord1 <= 5 ? static_cast<int>(o.optionWord1) - 1 : -1);
  FillSpanList(controls, ids::kFileSpan, o.spanSize);
}

void CPageBkOptGeneral::OnApply(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  o.compare = IsChecked(controls, ids::kCompare) ? 1 : 0;
  o.tone = IsChecked(controls, ids::kTone) ? 1 : 0;
  o.compression = IsChecked(controls, ids::kCompression) ? 3 : 1;
  o.outlook = IsChecked(controls, ids::kOutlook) ? 1 : 0;
  o.optionWord2 = static_cast<DWORD>(controls.GetCheck(ids::kGeneralFlag1));
  o.optionWord3 = static_cast<DWORD>(controls.GetCheck(ids::kGeneralFlag2));
  // The after-job action the jobs page carries out when a job ends.
  const int action = controls.GetSelection(ids::kAfterJob);
  // Without a selection the stored action stays, including one outside 1 to 5.
  if (action >= 0 && action < static_cast<int>(std::size(kAfterJobTexts))) o.optionWord1 = static_cast<DWORD>(action) + 1;
  o.spanSize = SelectedSpan(controls, ids::kFileSpan, o.spanSize);
}

// ----------------------------------------------------------- image general

CPageBkOptImgGeneral::CPageBkOptImgGeneral(OptionPageContext& context)
    : COptionPage(6033, 390, 13, context.options, context.ui), m_hooks(context.hooks) {}

void CPageBkOptImgGeneral::OnInitDialog(IOptionPageControls& controls) {
  const BackupOptions& o = Options();
  FillSpanList(controls, ids::kImageSpan, o.imageSpanSize);
  controls.SetCheck(ids::kImageCompression, static_cast<int>(o.imageCompression));
  // Verification passes through as the plain check state in both directions, while OnApply reduces
  // compression to 0 or 1.
  controls.SetCheck(ids::kImageVerification, static_cast<int>(o.imageVerification));
  m_scripts.Load(controls, o);
}

void CPageBkOptImgGeneral::OnApply(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  o.imageVerification = static_cast<DWORD>(controls.GetCheck(ids::kImageVerification));
  o.imageSpanSize = SelectedSpan(controls, ids::kImageSpan, o.imageSpanSize);
  o.imageCompression = IsChecked(controls, ids::kImageCompression) ? 1 : 0;
  // Script switches and command lines go into the same options as the rest of the page, so one
  // apply stores them all.
  m_scripts.Store(controls, o);
}

void CPageBkOptImgGeneral::OnCommand(IOptionPageControls& controls, int id, int code) {
  // Only clicks are forwarded, so typing in a script field triggers nothing. The result is ignored
  // because this page handles no other commands.
  if (code == kNotifyClicked) m_scripts.OnCommand(controls, id, m_hooks);
}

}  // namespace vaultdesk::options
