#include "imgcore/disk/RestoreToPartition.h"

#include "imgcore/Ferrow32Doc.h"

namespace imgcore {

int RestoreToPartition(CFerrow32Doc& doc, const CString& imagePath, DWORD jobId, DWORD flag) {
  (void)doc;
  (void)imagePath;
  (void)jobId;
  (void)flag;
  // The rebuild is not there yet: nothing is written.
  return 1123;
}

}  // namespace imgcore
