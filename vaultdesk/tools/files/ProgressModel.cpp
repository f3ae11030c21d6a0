/*
 * Turns a work count into a percentage, and a confirmed Cancel into a flag that the working code
 * reads back through Result.
 */
#include "vaultdesk/tools/files/ProgressModel.h"

#include "jobdef/document/DeskStrings.h"

namespace vaultdesk::tools {

ProgressKind ProgressKindOf(int kind) {
  switch (kind) {
    case 0: return {389, 359};
    case 3: return {197, 184};
    case 5: return {309, 184};
    case 7: return {198, 361};
    case 8: return {197, 358};
    default: return {198, 182};
  }
}

bool CProgressModel::Update(QWORD done, QWORD total) {
  if (total == 0) return false;
  // Keeps the percentage within 100 when the count overshoots. The division rounds down: 3 of 8
  // gives 37.
  if (done > total) done = total;
  // 128 bits: done * 100 of a 64-bit count does not fit 64.
  const auto percent = static_cast<unsigned __int128>(done) * 100 / total;
  m_percent = static_cast<int>(percent);
  return true;
}

void CProgressModel::OnCancel() {
  // The flag is never cleared again; any answer but Yes leaves it as it was.
  if (SkinMessageBoxId(m_ui, kMsgProgressCancelQuestion, kMbYesNo) == kIdYes) m_cancelled = true;
}

CString CProgressModel::TitleText() const {
  CString text = LoadDeskString(m_kind.titleId);
  if (text.IsEmpty()) text = m_kind.titleId == 389 ? u"Downloading" : m_kind.titleId == 197 ? u"Comparing" : u"Working";
  return text;
}

}  // namespace vaultdesk::tools
