// The image set panel's window for the restore source page's image mode,
// and the page logic's view of the panel inside it. Main thread only.
#pragma once

#include "vaultdesk/restore/RestorePages.h"
#include "vaultdesk/restore/wizard/ImageSetPanelSlot.h"

#include <memory>

class wxWindow;

namespace vaultdesk::restore {

struct ImageSourcePanel {
  wxWindow* window = nullptr;              // a child of the page, which destroys it
  std::unique_ptr<IImageSetPanel> link;  // goes before the window
};

// The panel opens sets through the image engine in the program folder and
// asks a set's password through the context's set password dialog.
ImageSourcePanel MakeImageSourcePanelWx(wxWindow* parent, const RestoreStepContext& context);

}  // namespace vaultdesk::restore
