#include "vaultdesk/restore/wizard/SetList.h"

#include "platform/paths/ShownPaths.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/restore/wizard/RestoreStrings.h"

#include "jobdef/document/UiServices.h"
#include "platform/paths/PathMap.h"

#include <algorithm>

namespace vaultdesk::restore {

int CRestoreFilesList::AddRow(const SetRow& row) {
  SetRow added = row;
  added.tick = kSetTickOff;
  m_rows.push_back(added);
  return static_cast<int>(m_rows.size()) - 1;
}

void CRestoreFilesList::UntickAll() {
  for (SetRow& row : m_rows) row.tick = kSetTickOff;
}

void CRestoreFilesList::TickOnly(int index) {
  if (index < 0 || index >= RowCount()) return;
  for (int i = 0; i < RowCount(); ++i) m_rows[static_cast<size_t>(i)].tick = i == index ? kSetTickOn : kSetTickOff;
}

int CRestoreFilesList::TickedRow() const {
  for (int i = 0; i < RowCount(); ++i)
    if (m_rows[static_cast<size_t>(i)].tick == kSetTickOn) return i;
  return -1;
}

int CRestoreFilesList::FindSetPath(const CString& path) const {
  for (int i = 0; i < RowCount(); ++i)
    if (m_rows[static_cast<size_t>(i)].texts[4].CompareNoCase(path) == 0) return i;
  return -1;
}

CString CRestoreFilesList::Text(int row, int column) const {
  if (column <= 0 || column > 5) return {};
  // The set's path (the row's key, kept in Windows form) reads as its Linux path.
  if (column == 5) return platform::ShownPath(Row(row).texts[4].str());
  return Row(row).texts[static_cast<size_t>(column - 1)];
}

const std::array<UINT, 6>& CRestoreFilesList::HeaderIds() {
  static const std::array<UINT, 6> ids{0, 137, 1459, 138, 6030, 213};
  return ids;
}

const std::array<int, 6>& CRestoreFilesList::Widths() {
  static const std::array<int, 6> widths{30, 180, 130, 70, 120, 400};
  return widths;
}

namespace {

bool IsMaskNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u' ' || c == u'#' || c == u'?' || c == u'*' || (c >= 0x4E00 && c <= 0x9FA5);
}

bool IsMaskExtensionChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'?' || c == u'*';
}

// "name.ext": one dot, an extension of at least one character.
bool IsValidMask(const std::u16string& mask) {
  const size_t dot = mask.find(u'.');
  if (dot == std::u16string::npos || dot + 1 >= mask.size()) return false;
  for (size_t i = 0; i < dot; ++i)
    if (!IsMaskNameChar(mask[i])) return false;
  for (size_t i = dot + 1; i < mask.size(); ++i)
    if (!IsMaskExtensionChar(mask[i])) return false;
  return true;
}

std::vector<std::u16string> SplitMasks(const CString& text) {
  std::vector<std::u16string> masks;
  const std::u16string all = text.str();
  size_t start = 0;
  for (;;) {
    const size_t semi = all.find(u';', start);
    masks.push_back(all.substr(start, semi == std::u16string::npos ? std::u16string::npos : semi - start));
    if (semi == std::u16string::npos) break;
    start = semi + 1;
  }
  return masks;
}

}  // namespace

bool IsValidMaskText(const CString& text) {
  if (text.IsEmpty()) return true;
  const auto masks = SplitMasks(text);
  for (size_t i = 0; i < masks.size(); ++i) {
    std::u16string mask = masks[i];
    // Blanks may follow a ";"; the first mask starts at once.
    if (i > 0) mask.erase(0, mask.find_first_not_of(u' ') == std::u16string::npos ? mask.size() : mask.find_first_not_of(u' '));
    if (!IsValidMask(mask)) return false;
  }
  return true;
}

std::vector<size_t> MatchMaskText(const CString& text, const std::vector<CString>& names) {
  std::vector<size_t> found;
  if (text.IsEmpty()) {
    for (size_t i = 0; i < names.size(); ++i) found.push_back(i);
    return found;
  }
  std::vector<std::u16string> masks;
  for (const std::u16string& part : SplitMasks(text)) {
    CString mask(part.c_str());
    mask.Trim();
    if (!mask.IsEmpty()) masks.push_back(mask.str());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // A name that several masks match is found once.
    if (std::any_of(masks.begin(), masks.end(),
                    [&](const std::u16string& mask) { return platform::MatchPattern(mask, names[i].str()); }))
      found.push_back(i);
  }
  return found;
}

void CFindFilesSearch::OnFindNext(const CString& maskText) {
  if (m_newSearch) {
    CString text = maskText;
    text.Trim();
    text.TrimRight(u';');
    if (!IsValidMaskText(text)) {
      ShowRestoreMessage(m_ui, kMsgBadMask);
      return;
    }
    const std::vector<CLocationNode*> candidates = m_owner.CandidateNodes();
    std::vector<CString> names;
    names.reserve(candidates.size());
    for (CLocationNode* node : candidates) names.push_back(node->Name());
    m_found.clear();
    for (const size_t index : MatchMaskText(text, names)) m_found.push_back(candidates[index]);
    m_next = 0;
    m_newSearch = false;
    m_editEnabled = false;
  }
  if (m_next < m_found.size()) {
    m_owner.ShowCatalogNode(m_found[m_next++]);
    return;
  }
  m_findNextEnabled = false;
  ShowRestoreMessage(m_ui, kMsgNoMoreMatches, kMbOk);
}

}  // namespace vaultdesk::restore
