/*
 * Builds the image source page's columns from a disk listing and turns the user's checks into the
 * lists of chosen disks and volumes. Refresh and OnRefreshCommand both tear the page down and
 * rebuild it from m_source, but only Refresh then checks the sources of an image job being edited.
 * A column reports a check to OnSelectionChanged, which drops conflicting choices in the other
 * columns and gathers both lists again. Columns and chosen volumes point to nodes owned by
 * m_nodes, so the nodes must outlive them.
 */
#include "vaultdesk/backup/image/WhatToBackupImgPage.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/backup/image/ImageStrings.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/LocationNode.h"

#include <algorithm>
#include <cstdlib>

namespace vaultdesk::backup {
namespace {

constexpr int kHeaderTop = 40, kHeaderBottom = 65, kHeaderWidth = 260;
constexpr int kColumnTop = 66;
// With no hard disk listed, the removable drives' column starts after the
// hard disks' title (which then has no column under it).
constexpr int kEmptySlotWidth = 20 + kHeaderWidth + 10;

// Accepts plain digits only: "2" gives 2, while "", "C:" and "-1" give -1. Refresh looks only for
// numbers from 0 up, so -1 never matches a job's disk.
int DiskNumberOf(const CString& text) {
  const std::string digits = platform::ToUtf8(text.GetString());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(digits.c_str());
}

}  // namespace

DiskListing ScanDiskListing() {
  DiskListing listing;
  CDiskDriveList list;
  std::vector<DiskRecord*> disks;
  list.Fill(disks, kFillDisksWithVolumes);
  // The records are copied because the listing is returned while `list` ends with this function.
  for (const DiskRecord* d : disks) listing.disks.push_back(*d);
  if (const DiskRecord* removable = list.AddRemovableDrives()) listing.removable = *removable;
  return listing;
}

CWhatToBackupImgPage::CWhatToBackupImgPage(const BackupStepContext& context, DiskListingSource source)
    : m_context(context), m_source(source ? std::move(source) : DiskListingSource(ScanDiskListing)) {}

CWhatToBackupImgPage::~CWhatToBackupImgPage() {
  DestroyAll();
  if (GetDocument()) GetDocument()->RemoveView(this);
}

CString CWhatToBackupImgPage::Caption() const { return ImageString(kIdsImageCaption); }

// Replaces what `out` held, unlike GetSelectedVolumes, which appends.
int CWhatToBackupImgPage::GetSelectedDisks(std::vector<int>& out) {
  out = m_selectedDisks;
  return static_cast<int>(out.size());
}

// Returns the number added, not the size of `out`: with two entries already there and one chosen
// volume it returns 1 and `out` holds three.
int CWhatToBackupImgPage::GetSelectedVolumes(std::vector<CLocationNode*>& out) {
  out.insert(out.end(), m_selectedVolumes.begin(), m_selectedVolumes.end());
  return static_cast<int>(m_selectedVolumes.size());
}

// m_nodes holds each disk's node followed by its volumes' nodes, and the first equal path ends the
// search. A node does not know its column, so all columns are offered it.
BOOL CWhatToBackupImgPage::SelectVolumeByPath(const CString& path) {
  for (const auto& node : m_nodes) {
    if (node->GetPath() != path) continue;
    for (const auto& column : m_columns) column->SelectNode(node.get(), true);
    return TRUE;
  }
  return FALSE;
}

// The order matters: the view drops its windows while the columns still exist, then everything
// that points to a node goes, and the nodes go last.
void CWhatToBackupImgPage::DestroyAll() {
  if (onDestroying) onDestroying();
  m_selectedVolumes.clear();
  m_selectedDisks.clear();
  m_columns.clear();
  m_headers.clear();
  m_nodes.clear();
}

void CWhatToBackupImgPage::AddHeader(UINT textId) {
  ImageColumnHeader header;
  header.text = ImageString(textId);
  // The first title has a fixed place; the second starts at m_x, which by then is past the last
  // hard disk column. Place corrects it once the final column width is known.
  const int left = (textId == kIdsHardDisksHeader ? 20 : m_x) - m_scrollX;
  header.rect = {left, kHeaderTop - m_scrollY, left + kHeaderWidth, kHeaderBottom - m_scrollY};
  m_headers.push_back(std::move(header));
}

int CWhatToBackupImgPage::FirstColumnLeft() const { return m_firstSlot ? kEmptySlotWidth : 0; }

int CWhatToBackupImgPage::ColumnWidth() const {
  const int count = static_cast<int>(m_columns.size());
  if (count <= 0) return kColumnWidth;
  // Spare room is shared equally and the remainder is left over: 100 spare pixels over three
  // columns add 33 to each. In a view too narrow for the columns the share is 0, so they keep
  // kColumnWidth.
  return kColumnWidth + std::max(0, m_clientWidth - FirstColumnLeft() - count * kColumnWidth) / count;
}

void CWhatToBackupImgPage::Place() {
  const int width = ColumnWidth();
  for (size_t i = 0; i < m_columns.size(); ++i) {
    m_columns[i]->MoveTo(FirstColumnLeft() + static_cast<int>(i) * width - m_scrollX, kColumnTop - m_scrollY);
    m_columns[i]->SetParentClientHeight(m_clientHeight);
  }
  // The removable drives' title over their column (the last).
  if (m_headers.size() == 2 && !m_columns.empty()) {
    const int left = m_columns.back()->Left();
    m_headers[1].rect.left = left;
    m_headers[1].rect.right = left + kHeaderWidth;
  }
  m_contentWidth = FirstColumnLeft() + static_cast<int>(m_columns.size()) * width;
}

bool CWhatToBackupImgPage::SetClientSize(int width, int height) {
  // Must be read before m_clientWidth changes, or the comparison below would find no difference. A
  // new height alone still places the columns again but returns false.
  const int before = ColumnWidth();
  const bool taller = height != m_clientHeight;
  m_clientWidth = width;
  m_clientHeight = height;
  if (ColumnWidth() == before && !taller) return false;
  Place();
  for (const auto& column : m_columns) column->Relayout();
  OnColumnResized();
  return ColumnWidth() != before;
}

void CWhatToBackupImgPage::AddDiskColumn(const DiskRecord& disk, bool removable) {
  auto diskNode = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, disk.name, disk.path);
  diskNode->SetInfoText(disk.info);
  CLocationNode* diskPtr = diskNode.get();
  m_nodes.push_back(std::move(diskNode));

  auto column = std::make_unique<CDiskLayoutCtrl>(m_measurer);
  CDiskLayoutCtrl& c = *column;
  // Position and parent height are set before the first entry goes in, since the column's extent
  // is reckoned from its home top.
  c.MoveTo(m_x - m_scrollX, kColumnTop - m_scrollY);
  c.SetParentClientHeight(m_clientHeight);
  c.removable = removable;
  c.diskNumber = removable ? -1 : DiskNumberOf(disk.path);
  c.greyText = removable && disk.volumes.empty();
  c.onSelectionChanged = [this](CDiskLayoutCtrl& sender) { OnSelectionChanged(sender); };
  m_x += kColumnWidth;
  CDiskLayoutItem* diskItem = c.InsertItem(nullptr, diskPtr, kItemKindDisk, false);
  for (const auto& v : disk.volumes) {
    auto node = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, v.name, v.path);
    node->SetInfoText(v.info);
    // The entry is given the plain node pointer; moving the owner into m_nodes afterwards does not
    // change the node's address.
    c.InsertItem(diskItem, node.get(), kItemKindPartition, true);
    m_nodes.push_back(std::move(node));
  }
  // Heights are reported once the column is complete.
  c.onHeightChanged = [this](CDiskLayoutCtrl&) { OnColumnResized(); };
  m_columns.push_back(std::move(column));
  m_contentWidth = m_x;
}

void CWhatToBackupImgPage::Rebuild() {
  m_x = 20;
  AddHeader(kIdsHardDisksHeader);
  DiskListing listing = m_source();
  // Has to be set before FirstColumnLeft is asked: without hard disks the removable column starts
  // at 20 + 260 + 10 = 290, otherwise the first disk starts at 0. The removable column is added
  // last because Place puts the second title over the last column.
  m_firstSlot = listing.disks.empty() ? 1 : 0;
  m_x = FirstColumnLeft();
  for (const auto& disk : listing.disks) AddDiskColumn(disk, false);
  AddHeader(kIdsRemovableHeader);
  AddDiskColumn(listing.removable, true);
  Place();
  OnColumnResized();
}

void CWhatToBackupImgPage::Refresh() {
  m_scrollX = m_scrollY = 0;
  DestroyAll();
  Rebuild();
  CDiskLayoutCtrl* first = m_columns.empty() ? nullptr : m_columns.front().get();
  CTarvik32Doc* doc = m_context.document;
  if (m_context.host && m_context.host->wizardMode == kModeChangeImage && doc) {
    const CLoadedJobItems& loaded = *doc->GetLoadedJobItems();
    CDiskLayoutCtrl* chosen = first;
    if (loaded.m_imageSourceDiskNumber >= 0) {
      chosen = nullptr;
      for (const auto& column : m_columns) {
        if (!column->removable && column->diskNumber == loaded.m_imageSourceDiskNumber) {
          chosen = column.get();
          break;
        }
      }
      // A disk that is no longer there selects nothing.
      if (chosen) chosen->SelectAll(true);
    } else {
      for (const auto& source : loaded.GetImageSources()) {
        CString path = source->GetPath();
        // Paths are compared whole, so a source stored as "D:\" must be looked up as "D:".
        path.TrimRight(u'\\');
        SelectVolumeByPath(path);
      }
    }
    // SelectAll does not notify, so the lists are gathered by this call. For single volumes the
    // first column merely stands in as the sender; for a missing disk the lists stay empty from
    // DestroyAll.
    if (chosen) OnSelectionChanged(*chosen);
  }
  OnColumnResized();
  if (onRebuilt) onRebuilt();
}

void CWhatToBackupImgPage::OnRefreshCommand() {
  if (CTarvik32Doc* doc = m_context.document) {
    // The document is changed first because the other view loads from it.
    doc->m_imageType = 0;
    if (CBackupWhereToView* where = doc->GetBackupWhereToView()) where->LoadFromDocument();
  }
  DestroyAll();
  Rebuild();
  if (onRebuilt) onRebuilt();
}

// Checking all of hard disk 1 leaves {1} as the disks and clears the other columns. Checking a
// volume clears only columns checked as a whole, so volumes of several disks can be chosen
// together. SelectAll does not call back, so this does not recurse.
void CWhatToBackupImgPage::OnSelectionChanged(CDiskLayoutCtrl& sender) {
  m_selectedVolumes.clear();
  m_selectedDisks.clear();
  if (sender.wholeDisk && !sender.removable) {
    m_selectedDisks.push_back(sender.diskNumber);
    for (const auto& column : m_columns)
      if (column.get() != &sender) column->SelectAll(false);
  } else {
    for (const auto& column : m_columns)
      if (column.get() != &sender && column->wholeDisk) column->SelectAll(false);
  }
  for (const auto& column : m_columns) column->GetSelectedNodes(m_selectedVolumes);
  Changed();
}

void CWhatToBackupImgPage::OnColumnResized() {
  // Columns stand side by side, so the tallest extent counts, not the sum.
  int height = 0;
  for (const auto& column : m_columns) height = std::max(height, column->ScrollExtent());
  m_mapHeight = height;
  Changed();
}

}  // namespace vaultdesk::backup
