// The image backup source page without a GUI toolkit: one column per hard
// disk (the disk over its volumes) and a column of the removable drives,
// their headers and places, and what the user chose: whole disks or single
// volumes, never both kinds in two columns at once. The job writer asks it
// for the chosen disks and volumes; editing an image job checks the job's
// sources again. The wx view makes a native control per column and
// forwards the user's checks. Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/image/DiskDriveList.h"
#include "vaultdesk/backup/image/DiskLayoutCtrl.h"

#include <functional>
#include <memory>
#include <vector>

class CLocationNode;

namespace vaultdesk::backup {

inline constexpr UINT kCmdRefreshPage = 32786;

struct ImageColumnHeader {
  CString text;
  LayoutRect rect;
};

// What the page shows: the hard disks with their volumes, and the record
// of the removable drives.
struct DiskListing {
  std::vector<DiskRecord> disks;
  DiskRecord removable;
};
using DiskListingSource = std::function<DiskListing()>;
// The machine's disks through CDiskDriveList.
DiskListing ScanDiskListing();

class CWhatToBackupImgPage : public CWhatToBackupImgView {
 public:
  // `source` empty: ScanDiskListing.
  explicit CWhatToBackupImgPage(const BackupStepContext& context, DiskListingSource source = {});
  ~CWhatToBackupImgPage() override;

  int GetSelectedDisks(std::vector<int>& out) override;
  int GetSelectedVolumes(std::vector<CLocationNode*>& out) override;
  // Scans again; editing an image job checks its sources.
  void Reload() override { Refresh(); }
  // Checks the volume whose node path equals `path` (case-sensitive).
  BOOL SelectVolumeByPath(const CString& path);

  void OnInitDialog() { Refresh(); }
  void Refresh();
  // The refresh command: the image kind back to drive, scanned again,
  // nothing preselected.
  void OnRefreshCommand();
  void OnSelectionChanged(CDiskLayoutCtrl& column);
  void OnColumnResized();

  // The view's scroll positions and client height, read at each rebuild.
  void SetScrollPosition(int x, int y) {
    m_scrollX = x;
    m_scrollY = y;
  }
  void SetClientHeight(int height) { m_clientHeight = height; }
  // The view's client size changed: the columns share a width beyond their
  // own and reach the new height; true when a column moved or changed width.
  bool SetClientSize(int width, int height);
  // Each column's width: its own, or a share of a wider view's room.
  int ColumnWidth() const;
  void SetMeasurer(const ITextMeasurer* measurer) { m_measurer = measurer; }

  const std::vector<std::unique_ptr<CDiskLayoutCtrl>>& Columns() const { return m_columns; }
  const std::vector<ImageColumnHeader>& Headers() const { return m_headers; }
  CString Caption() const;
  int MapHeight() const { return m_mapHeight; }
  int ContentWidth() const { return m_contentWidth; }
  const BackupStepContext& Context() const { return m_context; }

  // The view's slots: the columns were made again / a column's checks or
  // height changed.
  std::function<void()> onRebuilt;
  std::function<void()> onChanged;
  // The columns are about to go: windows that show them must go first.
  std::function<void()> onDestroying;

 private:
  void DestroyAll();
  void Rebuild();
  void AddHeader(UINT textId);
  void AddDiskColumn(const DiskRecord& disk, bool removable);
  // The columns and headers at their places for the present column width.
  void Place();
  int FirstColumnLeft() const;
  void Changed() {
    if (onChanged) onChanged();
  }

  BackupStepContext m_context;
  DiskListingSource m_source;
  const ITextMeasurer* m_measurer = nullptr;
  int m_mapHeight = 0, m_contentWidth = 0, m_x = 0;
  int m_scrollX = 0, m_scrollY = 0, m_clientHeight = 0, m_clientWidth = 0;
  // 1 when no hard disk is listed: the place under the hard disks' title
  // stays empty, so the two titles do not meet.
  int m_firstSlot = 0;
  std::vector<std::unique_ptr<CLocationNode>> m_nodes;
  std::vector<CLocationNode*> m_selectedVolumes;
  std::vector<std::unique_ptr<CDiskLayoutCtrl>> m_columns;
  std::vector<ImageColumnHeader> m_headers;
  std::vector<int> m_selectedDisks;
};

}  // namespace vaultdesk::backup
