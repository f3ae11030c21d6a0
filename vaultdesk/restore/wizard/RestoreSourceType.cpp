/*
 * Keeps the marked set-kind button and the host's sourceMode in step. A click on a marked button
 * stores its mode and only then calls m_showSourceStep, which picks the source page by that mode.
 * Reset moves the mark alone and leaves sourceMode as it is.
 */
#include "vaultdesk/restore/wizard/RestoreSourceType.h"

namespace vaultdesk::restore {

namespace {
int ButtonOfMode(int mode) {
  return mode == kSourceImageSets ? kImageSetsButtonId : mode == kSourcePlaceholder ? kSpareKindButtonId : kFileSetsButtonId;
}
int ModeOfButton(int id) {
  return id == kImageSetsButtonId ? kSourceImageSets : id == kSpareKindButtonId ? kSourcePlaceholder : kSourceFileSets;
}
}  // namespace

void CRestoreSourceTypeLogic::Mark(int id) {
  m_marked = id;
  if (onMarkChanged) onMarkChanged(id);
}

void CRestoreSourceTypeLogic::OnInitialUpdate() {
  const int id = ButtonOfMode(m_host.sourceMode);
  Mark(id);
  OnClicked(id, true);
}

void CRestoreSourceTypeLogic::OnClicked(int id, bool marked) {
  if (!marked) return;
  // SelectFileSets and SelectImageSets have already moved the mark, so onMarkChanged is not called
  // twice.
  if (m_marked != id) Mark(id);
  m_host.sourceMode = ModeOfButton(id);
  if (m_showSourceStep) m_showSourceStep();
}

void CRestoreSourceTypeLogic::SelectFileSets() {
  Mark(kFileSetsButtonId);
  OnClicked(kFileSetsButtonId, true);
}

void CRestoreSourceTypeLogic::SelectImageSets() {
  Mark(kImageSetsButtonId);
  OnClicked(kImageSetsButtonId, true);
}

void CRestoreSourceTypeLogic::Reset() { Mark(kFileSetsButtonId); }

}  // namespace vaultdesk::restore
