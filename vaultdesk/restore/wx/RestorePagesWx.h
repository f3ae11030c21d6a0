// The restore step pages' wx views as the restore page's window makes
// them: each maker puts its page's window on `parent`, attaches its view to
// the document and hands both back. Main thread only.
#pragma once

#include "vaultdesk/restore/RestorePages.h"

#include <functional>

class wxWindow;

namespace vaultdesk::restore {

struct RestoreStepWindow {
  wxWindow* window = nullptr;  // owned by `parent`
  CView* view = nullptr;       // the page's logic, owned with the window
};

// The page kinds the container makes (several share a window id).
enum class RestoreStep { SourceType, Placeholder, FileSource, ImageSource, FileTarget, PartitionTarget, DiskTarget,
                         Options, Start };

using RestoreStepMaker = std::function<RestoreStepWindow(wxWindow* parent, const RestoreStepContext& context)>;

void RegisterRestoreStepMaker(RestoreStep step, RestoreStepMaker maker);
const RestoreStepMaker* FindRestoreStepMaker(RestoreStep step);

}  // namespace vaultdesk::restore
