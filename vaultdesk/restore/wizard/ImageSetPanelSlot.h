// The image set panel as the restore source page's image mode uses it,
// apart from the page's other names so the panel's own window can be
// joined to it in one source.
#pragma once

#include "platform/core/String.h"

#include <vector>

namespace vaultdesk::restore {

// The image set panel as the image page uses it (the image restore
// pages' panel, or a test's fake).
class IImageSetPanel {
 public:
  virtual ~IImageSetPanel() = default;
  virtual void Clear() = 0;
  // Mode 1 a whole-disk set (".QPS"), 0 a partition image set.
  virtual void SetImage(const CString& path, int mode) = 0;
  virtual void GetSelectedImagePath(CString& out) = 0;
  // The chosen partitions; answers their number.
  virtual int GetPartitionNodes(std::vector<CString>& out) = 0;
  virtual void CollectSelection() = 0;
  virtual bool IsWholeSetSelected() = 0;
  // Ticks every partition of the set shown; ticks the partition whose
  // image is `path` (an edited job's choice ticked again).
  virtual void SelectAll() = 0;
  virtual void SelectByPath(const CString& path) = 0;
};

}  // namespace vaultdesk::restore
