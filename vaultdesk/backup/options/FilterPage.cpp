/*
 * Translates between the single ";" separated type list in BackupOptions and the filter page's
 * controls: four group boxes, a custom pattern field and an include/exclude choice. Opening the
 * page runs ParseFilterTypes, which splits the stored list into group flags and leftover custom
 * patterns. Leaving it checks the custom text, and applying it stores the controls and has
 * BuildFilterTypes join everything into one list again. A group number from 0 to 3 ties flags,
 * controls and extension tables together, so their orders must agree.
 */
#include "vaultdesk/backup/options/FilterPage.h"

#include "vaultdesk/backup/options/OptionPatterns.h"
#include "vaultdesk/backup/options/OptionStrings.h"

#include <iterator>
#include <optional>

namespace vaultdesk::options {

namespace {

constexpr const char16_t* kFilterAudioTypes[] = {u".mp3", u".wma", u".ogg", u".aac",  u".au",  u".ra",
                                                 u".aif", u".aiff", u".m4a", u".wav", u".m3u"};
constexpr const char16_t* kFilterPictureTypes[] = {u".jpg", u".jpeg", u".tif", u".tiff", u".gif",
                                                   u".bmp", u".png",  u".tga", u".psd"};
constexpr const char16_t* kFilterVideoTypes[] = {u".mpg", u".mpeg", u".avi", u".mov", u".wmv",
                                                 u".asf", u".rm",   u".swf", u".dat", u".mp4"};
// ".pptx" with its dot: the engines match a file's type from its last dot,
// so "pptx" alone would keep no presentation.
constexpr const char16_t* kFilterDocumentTypes[] = {u".doc", u".xls", u".ppt", u".docx", u".xlsx", u".pptx", u".pdf",
                                                    u".adb", u".rtf", u".xml", u".htm",  u".html", u".txt",  u".pst"};

// Returns a reference so that callers can both read and set the flag. A number outside 0 to 2
// means documents, the same fallback as in FilterGroupExtensions.
DWORD& GroupFlag(BackupOptions& o, int group) {
  switch (group) {
    case 0: return o.filterAudio;
    case 1: return o.filterPictures;
    case 2: return o.filterVideo;
    default: return o.filterDocuments;
  }
}

// Indexed by group number, in the order GroupFlag uses. Reordering one without the other would tie
// a box to the wrong flag.
constexpr int kGroupControls[] = {ids::kFilterAudio, ids::kFilterPictures, ids::kFilterVideo, ids::kFilterDocuments};

// The entries of a ";" list, blanks trimmed, empty ones dropped.
std::vector<CString> Entries(const CString& list) {
  std::vector<CString> out;
  const std::u16string& s = list.str();
  size_t start = 0;
  for (;;) {
    const size_t semi = s.find(u';', start);
    // Without a further ";" the entry runs to the end of the list. For ".mp3; ;.wav" the loop
    // yields ".mp3" and ".wav", as the blank middle entry trims to nothing.
    CString entry(s.substr(start, semi == std::u16string::npos ? std::u16string::npos : semi - start));
    entry.Trim();
    if (!entry.IsEmpty()) out.push_back(entry);
    if (semi == std::u16string::npos) break;
    // After a trailing ";" start equals the length of the text. substr accepts that position and
    // gives an empty entry, which is dropped before the loop ends.
    start = semi + 1;
  }
  return out;
}

// Lists written before ".pptx" kept its dot say "pptx".
bool SameType(const CString& entry, const char16_t* type) {
  if (entry == CString(type)) return true;
  // Only ".pptx" gets this allowance. Another entry without its dot, such as "doc", matches no
  // group and ends up among the custom patterns.
  return CString(type) == CString(u".pptx") && entry == CString(u"pptx");
}

// The custom text as the page keeps it: ";" trimmed from the right, then
// blanks from both ends; nullopt when it is not a valid pattern list.
std::optional<CString> CleanCustom(CString text) {
  // Works on its own copy, so the caller's text stays as typed. "*.log; *.tmp;;" becomes "*.log;
  // *.tmp"; separators inside the text are left to the pattern check.
  text.TrimRight(u';');
  text.Trim();
  if (text.IsEmpty() || !IsValidCustomPatterns(text)) return std::nullopt;
  return text;
}

}  // namespace

std::span<const char16_t* const> FilterGroupExtensions(int group) {
  switch (group) {
    case 0: return kFilterAudioTypes;
    case 1: return kFilterPictureTypes;
    case 2: return kFilterVideoTypes;
    default: return kFilterDocumentTypes;
  }
}

// Flags are only ever set here, not cleared, so a group already on when the call is made stays on
// even if the list lacks some of its types.
void ParseFilterTypes(BackupOptions& o) {
  std::vector<CString> entries = Entries(o.filterTypes);
  for (int group = 0; group < 4; ++group) {
    const auto types = FilterGroupExtensions(group);
    bool all = true;
    for (const char16_t* type : types) {
      bool found = false;
      for (const CString& e : entries) found = found || SameType(e, type);
      all = all && found;
    }
    if (all) GroupFlag(o, group) = 1;
  }
  // Runs after all flags are settled and removes the types a group already covers, so they don't
  // show up again as custom patterns. The types of an incomplete group stay in the list.
  for (int group = 0; group < 4; ++group) {
    if (!GroupFlag(o, group)) continue;
    const auto types = FilterGroupExtensions(group);
    std::erase_if(entries, [&](const CString& e) {
      for (const char16_t* type : types)
        if (SameType(e, type)) return true;
      return false;
    });
  }
  // With ".jpg", ".png" and "*.log" left over, the custom text becomes "*.jpg;*.png;*.log". A lone
  // "." gets no star because of the length test.
  CString rest;
  for (const CString& e : entries) {
    if (!rest.IsEmpty()) rest += u";";
    // A type the list holds as ".doc" (part of a group, or written by
    // another program) is shown in the custom field's own "*.doc" form, so
    // the page can be left without retyping it.
    if (e.GetLength() > 1 && e[0] == u'.') rest += u"*";
    rest += e;
  }
  // With nothing left over, filterCustom and customTypes keep the values they came in with.
  if (!rest.IsEmpty()) {
    o.filterCustom = 1;
    o.customTypes = rest;
  }
}

CString BuildFilterTypes(const BackupOptions& o) {
  CString types;
  // Same order as the group numbers, since the loop uses one index for both the flag and the
  // extensions.
  const DWORD flags[] = {o.filterAudio, o.filterPictures, o.filterVideo, o.filterDocuments};
  for (int group = 0; group < 4; ++group) {
    if (!flags[group]) continue;
    for (const char16_t* type : FilterGroupExtensions(group)) {
      types += type;
      types += u"; ";
    }
  }
  if (o.filterCustom) {
    types += o.customTypes;
    types += u"; ";
  }
  // Each item was added with "; " behind it, so "*.log" alone ends as "*.log;" and Entries later
  // drops the empty tail. Empty custom text gives "; ", which these three trims reduce to an empty
  // list.
  types.Trim();
  types.TrimLeft(u';');
  types.Trim();
  return types;
}

CPageBkOptFilter::CPageBkOptFilter(OptionPageContext& context) : COptionPage(5822, 842, 131, context.options, context.ui) {}

// Also called when the page opens, so a page with custom patterns starts with the focus in their
// field.
void CPageBkOptFilter::OnCustomCheck(IOptionPageControls& controls) {
  const bool on = controls.GetCheck(ids::kFilterCustom) == kChecked;
  controls.Enable(ids::kFilterCustomText, on);
  if (on) controls.Focus(ids::kFilterCustomText);
}

void CPageBkOptFilter::OnInitDialog(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  // Must come before the controls are set, because it updates the flags and custom text in the
  // options that they are filled from.
  ParseFilterTypes(o);
  for (int group = 0; group < 4; ++group) controls.SetCheck(kGroupControls[group], GroupFlag(o, group) ? kChecked : kUnchecked);
  controls.SetCheck(ids::kFilterCustom, o.filterCustom ? kChecked : kUnchecked);
  controls.SetCheck(ids::kFilterInclude, o.filterAction ? kChecked : kUnchecked);
  controls.SetCheck(ids::kFilterExclude, o.filterAction ? kUnchecked : kChecked);
  if (o.filterCustom) {
    CString shown = o.customTypes;
    // Commas are shown as ";", the separator that Entries splits at.
    shown.Replace(u',', u';');
    controls.SetText(ids::kFilterCustomText, shown);
  }
  OnCustomCheck(controls);
}

bool CPageBkOptFilter::OnKillActive(IOptionPageControls& controls) {
  // Text left in the field while the box is off isn't checked, and OnApply doesn't store it
  // either.
  if (controls.GetCheck(ids::kFilterCustom) != kChecked) return true;
  CString text = controls.GetText(ids::kFilterCustomText);
  text.Trim();
  // Bounded before any pattern is looked at.
  if (text.GetLength() > kMaxCustomTypesChars) {
    ShowOptionMessage(Ui(), 876);
  } else if (CString bare = text; bare.TrimRight(u';').Trim().IsEmpty()) {
    // Nothing but separators would keep files without a type.
    ShowOptionMessage(Ui(), 878);
  } else if (!CleanCustom(text)) {
    ShowOptionMessage(Ui(), 877);
  } else {
    return true;
  }
  // Reached only after one of the messages above. The text stays as typed for the user to correct.
  controls.Focus(ids::kFilterCustomText);
  return false;
}

void CPageBkOptFilter::OnApply(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  o.filterAction = controls.GetCheck(ids::kFilterInclude) == kChecked ? 1 : 0;
  for (int group = 0; group < 4; ++group) GroupFlag(o, group) = controls.GetCheck(kGroupControls[group]) == kChecked ? 1 : 0;
  o.filterCustom = controls.GetCheck(ids::kFilterCustom) == kChecked ? 1 : 0;
  if (o.filterCustom) {
    CString text = controls.GetText(ids::kFilterCustomText);
    text.Trim();
    if (text.GetLength() > kMaxCustomTypesChars) return;  // refused when the page was left
    const std::optional<CString> clean = CleanCustom(text);
    if (!clean) return;
    o.customTypes = *clean;
  }
  // Comes last because it reads the flags and custom text stored just above.
  o.filterTypes = BuildFilterTypes(o);
}

void CPageBkOptFilter::OnCommand(IOptionPageControls& controls, int id, int code) {
  if (code == kNotifyClicked && id == ids::kFilterCustom) OnCustomCheck(controls);
}

}  // namespace vaultdesk::options
