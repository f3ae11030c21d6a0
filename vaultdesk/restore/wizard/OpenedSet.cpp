/*
 * Reaches through the wizard's file source page to its contents tree.
 */
#include "vaultdesk/restore/wizard/OpenedSet.h"

#include "vaultdesk/restore/wizard/RestoreSourcePage.h"
#include "vaultdesk/restore/wizard/RestoreWizard.h"

namespace vaultdesk::restore {

CBakDirView* FileSetContents(CRestoreWizard& wizard) {
  // A page of another class gives null too, not just a missing one.
  auto* page = dynamic_cast<CRestoreSourcePageLogic*>(wizard.GetFileSourcePage());
  return page ? &page->Tree() : nullptr;
}

}  // namespace vaultdesk::restore
