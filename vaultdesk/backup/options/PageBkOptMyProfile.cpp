/*
 * Edits a working list of profile folders and copies it to the option set on apply. Commands
 * change m_list first, then ShowRows redraws the control and the selection is set again.
 * m_selectedRow mirrors the control's selection and is the row that removal acts on. Adding keeps
 * the list free of duplicates and of folders nested in one another.
 */
#include "vaultdesk/backup/options/PageBkOptMyProfile.h"

#include "jobdef/document/DeskStrings.h"

namespace vaultdesk::options {

namespace {

// Makes a form for prefix comparison only; stored paths keep their spelling. "C:\Data" becomes
// "c:\data\", while "C:\" gets no second backslash. The empty test guards the index of the last
// character.
CString ProfilePathWithBackslash(const CString& path) {
  CString p = path;
  if (p.IsEmpty() || p[p.GetLength() - 1] != u'\\') p += u"\\";
  p.MakeLower();
  return p;
}

// The English texts, for a string table without them.
const char16_t* ProfilePageFallbackText(UINT id) {
  switch (id) {
    case kMsgLastProfileItem: return u"The last item cannot be removed.";
    case kMsgProfileItemHoldsIt: return u"This folder is already part of \"%s\" in the list.";
    case kMsgProfileItemInside: return u"This folder holds \"%s\", which is already in the list. Remove it first.";
    default: return u"";
  }
}

}  // namespace

CPageBkOptMyProfile::CPageBkOptMyProfile(BackupOptions& options, IUiServices& ui, CShellHelper& helper)
    : COptionPage(kMyProfilePageTemplate, kMyProfilePageCaption, kMyProfilePageHelp, options, ui),
      m_list(helper),
      m_tree(helper) {}

void CPageBkOptMyProfile::ShowRows(IOptionPageControls& c) {
  std::vector<CString> names;
  // Names go in list order, so a row index in the control is also an index into m_list.
  for (const ProfileItemRecord& r : m_list.Rows()) names.push_back(r.displayName);
  c.SetItems(kIdProfileItemList, names);
}

void CPageBkOptMyProfile::OnInitDialog(IOptionPageControls& c) {
  m_tree.Initialize();
  m_list.DeleteAll();
  // An empty set stands for the standard items. Applying the page then stores them explicitly,
  // even if the user changed nothing.
  if (Options().myProfileItems.empty()) m_list.AddStandardProfileItems();
  else m_list.FillFromPathList(Options().myProfileItems);
  ShowRows(c);
  c.SetSelection(kIdProfileItemList, 0);
  c.Focus(kIdProfileItemList);
  m_selectedRow = 0;
}

void CPageBkOptMyProfile::OnApply(IOptionPageControls& c) {
  (void)c;
  std::vector<MyProfileItem> items;
  for (const ProfileItemRecord& r : m_list.Rows()) items.push_back({r.displayName, r.path});
  Options().myProfileItems = std::move(items);
  // Runs after the store, so the reloaded page finds the new items in the set.
  if (m_reload) m_reload();
}

void CPageBkOptMyProfile::OnCommand(IOptionPageControls& c, int id, int code) {
  (void)code;
  switch (id) {
    case kIdProfileAdd: OnAddProfileItem(c); break;
    case kIdProfileRemove: OnRemoveProfileItem(c); break;
    case kIdProfileStandard: OnStandardProfileItems(c); break;
    // This can store -1 when no row is selected; OnRemoveProfileItem checks for it.
    case kIdProfileItemList: m_selectedRow = c.GetSelection(kIdProfileItemList); break;
    default: break;
  }
}

bool CPageBkOptMyProfile::HasProfilePath(const CString& path) const {
  for (const ProfileItemRecord& r : m_list.Rows())
    if (r.path.CompareNoCase(path) == 0) return true;
  return false;
}

void CPageBkOptMyProfile::Message(UINT id, const CString& name) {
  CString format = LoadDeskString(id);
  if (format.IsEmpty()) format = ProfilePageFallbackText(id);
  CString text = format;
  // Replaces the first "%s" by cutting the text, not by formatting, so a percent sign in a folder
  // name is shown as it is. A text without "%s" is used whole.
  if (const int at = format.Find(u"%s"); at >= 0) text = format.Left(at) + name + format.Mid(at + 2);
  Ui().MessageBox(text, kMbOk | kMbIconWarning, id);
}

void CPageBkOptMyProfile::OnAddProfileItem(IOptionPageControls& c) {
  const ShellItemRecord* folder = m_selection ? m_selection->SelectedFolder() : nullptr;
  if (!folder) return;
  c.Focus(kIdProfileItemList);
  ProfileItemRecord record;
  record.icon = folder->icon;
  record.displayName = folder->name;
  record.path = CShellHelper::GetPathFromRecord(*folder);
  // The computer has no folder of its own.
  if (record.path.IsEmpty()) return;
  // A listed folder is ignored without a message. This must come before the loop below, where
  // equal paths would match as a prefix and be reported as already held.
  if (HasProfilePath(record.path)) return;
  // The option file keeps 259 characters of a path; a longer one would come
  // back as another folder.
  if (record.path.GetLength() > kMaxProfilePathLength) {
    Ui().MessageBox(CString(u"The path of this folder is longer than 259 characters, too long to keep among the "
                            u"profile items. Choose a folder with a shorter path."),
                    kMbOk | kMbIconWarning, 0);
    return;
  }
  // With a backslash on both, "Data2" is not inside "Data".
  const CString added = ProfilePathWithBackslash(record.path);
  for (const ProfileItemRecord& row : m_list.Rows()) {
    const CString listed = ProfilePathWithBackslash(row.path);
    // The shorter path is tested as a prefix of the longer. Adding "C:\Users" with "C:\Users\Ann"
    // listed compares 9 characters with 13; the first 9 match, so the new folder holds the listed
    // one. The other way round, the listed item holds the new folder. The first conflict ends the
    // add with the list unchanged.
    if (added.GetLength() < listed.GetLength()) {
      if (listed.Left(added.GetLength()) == added) {
        Message(kMsgProfileItemInside, row.displayName);
        return;
      }
    } else if (added.Left(listed.GetLength()) == listed) {
      Message(kMsgProfileItemHoldsIt, row.displayName);
      return;
    }
  }
  const size_t at = m_list.InsertProfileItem(m_list.Count(), record);
  ShowRows(c);
  m_selectedRow = static_cast<int>(at);
  c.SetSelection(kIdProfileItemList, m_selectedRow);
}

void CPageBkOptMyProfile::OnRemoveProfileItem(IOptionPageControls& c) {
  c.Focus(kIdProfileItemList);
  // At least one row must stay, because an empty set would bring the standard items back the next
  // time the page is filled.
  if (m_list.Count() <= 1) {
    Message(kMsgLastProfileItem, CString());
    return;
  }
  // No row selected (a click beside the rows): nothing to remove.
  if (m_selectedRow < 0 || static_cast<size_t>(m_selectedRow) >= m_list.Count()) return;
  m_list.DeleteRow(static_cast<size_t>(m_selectedRow));
  // The same number now names the row that followed. Deleting row 2 of 3 leaves 2 rows, so the
  // selection steps back to 1; with one row always left it cannot go below 0.
  if (static_cast<size_t>(m_selectedRow) >= m_list.Count()) --m_selectedRow;
  ShowRows(c);
  c.SetSelection(kIdProfileItemList, m_selectedRow);
  c.Focus(kIdProfileItemList);
}

void CPageBkOptMyProfile::OnStandardProfileItems(IOptionPageControls& c) {
  // Affects just the working list; the option set keeps its items until OnApply, so cancelling the
  // sheet undoes this.
  m_list.DeleteAll();
  m_list.AddStandardProfileItems();
  ShowRows(c);
  // The old row number means nothing in the new list: the first row again.
  m_selectedRow = 0;
  c.SetSelection(kIdProfileItemList, 0);
  c.Focus(kIdProfileItemList);
}

}  // namespace vaultdesk::options
