// Stand-ins for the page views the job document finds and asks: each
// answers what the test put in its fields and counts the calls. Attach them
// to a document with AddView; they detach themselves when destroyed. For
// tests only.
#pragma once

#include "jobdef/document/PageViews.h"

#include <vector>

class CCheckTreeModel;
class CLocationNode;

template <class View>
class FakeViewBase : public View {
 public:
  // The check lets a fake that was never attached be destroyed as well. By the time this body
  // runs, the derived fake's fields and overrides are already gone, so RemoveView may use the
  // pointer for identity but must not ask the view its questions. The "this->" is required because
  // View is a template parameter and its members are not looked up without it.
  ~FakeViewBase() override {
    if (this->GetDocument()) this->GetDocument()->RemoveView(this);
  }
};

class FakeBackupView : public FakeViewBase<CBackupView> {
 public:
  int validateResult = 0;
  int validateCalls = 0;
  int reloadCalls = 0;
  void ReloadFromDocument() override { ++reloadCalls; }
  int ValidateSelection() override {
    // The call is counted whatever the answer is, so a test can tell a refused validation from one
    // that was not asked for.
    ++validateCalls;
    return validateResult;
  }
};

class FakeBackupWhereToView : public FakeViewBase<CBackupWhereToView> {
 public:
  int destinationType = kDestinationLocal;
  // Raw pointers that this fake does not free; the test keeps the nodes alive while the document
  // may use them.
  std::vector<CLocationNode*> destinations;
  int GetDestinationType() override { return destinationType; }
  // Assignment replaces whatever the caller had in the list, so an empty field empties it.
  void GetChosenDestinations(std::vector<CLocationNode*>& out) override { out = destinations; }
};

class FakeRestoreSourcePage : public FakeViewBase<CRestoreSourcePage> {
 public:
  // Null until the test supplies a tree, which makes the caller see a page without a selection.
  CCheckTreeModel* selection = nullptr;
  CCheckTreeModel* GetSelection() override { return selection; }
};

class FakeRestoreSourceView : public FakeViewBase<CRestoreSourceView> {
 public:
  CCheckTreeModel* selection = nullptr;
  CString imagePath;
  std::vector<CString> partitions;
  CCheckTreeModel* GetSelection() override { return selection; }
  void GetSelectedImagePath(CString& out) override { out = imagePath; }
  int GetSelectedPartitions(std::vector<CString>& out) override {
    // The count is taken from the copied list, so number and contents cannot disagree: two
    // partitions answer 2, none answers 0 with an emptied list.
    out = partitions;
    return static_cast<int>(out.size());
  }
};

class FakeRestoreView : public FakeViewBase<CRestoreView> {
 public:
  int validateResult = 0;
  int validateCalls = 0;
  int imageRestore = 0;
  // The two pages are independent of imageRestore. A test that sets the flag must also set the
  // page its case needs, or the caller is handed null.
  CRestoreSourcePage* filePage = nullptr;
  CRestoreSourcePage* imagePage = nullptr;
  int ValidateSelection() override {
    ++validateCalls;
    return validateResult;
  }
  int IsImageRestore() override { return imageRestore; }
  CRestoreSourcePage* GetFileSourcePage() override { return filePage; }
  CRestoreSourcePage* GetImageSourcePage() override { return imagePage; }
  // The file restore flag of each OnJobLoaded call.
  std::vector<bool> jobLoadedCalls;
  int refreshCalls = 0;
  void RefreshPages() override { ++refreshCalls; }
  void OnJobLoaded(bool fileRestore) override { jobLoadedCalls.push_back(fileRestore); }
};

class FakeRestoreImageTargetView : public FakeViewBase<CRestoreImageTargetView> {
 public:
  CString partition;
  void GetTargetPartition(CString& out) override { out = partition; }
};

class FakeRestoreImageTargetHDView : public FakeViewBase<CRestoreImageTargetHDView> {
 public:
  // Starts at -1, so disk 0 is reported only when a test sets it.
  int diskNumber = -1;
  ULONGLONG diskSize = 0;
  int GetTargetDiskNumber() override { return diskNumber; }
  ULONGLONG GetTargetDiskSize() override { return diskSize; }
};

class FakeWhatToBackupImgView : public FakeViewBase<CWhatToBackupImgView> {
 public:
  std::vector<int> disks;
  std::vector<CLocationNode*> volumes;
  int GetSelectedDisks(std::vector<int>& out) override {
    out = disks;
    return static_cast<int>(out.size());
  }
  int GetSelectedVolumes(std::vector<CLocationNode*>& out) override {
    // As with the disks, the list is replaced and its size returned; the disk and volume lists are
    // filled separately and one does not affect the other.
    out = volumes;
    return static_cast<int>(out.size());
  }
};

class FakeRestoreOptionView : public FakeViewBase<CRestoreOptionView> {
 public:
  int refreshCalls = 0;
  void Refresh() override { ++refreshCalls; }
};

class FakeMigrateView : public FakeViewBase<CMigrateView> {
 public:
  int validateResult = 0;
  int validateCalls = 0;
  int refreshCalls = 0;
  void RefreshPages() override { ++refreshCalls; }
  int ValidateSelection() override {
    ++validateCalls;
    return validateResult;
  }
};

class FakeMigrateDestView : public FakeViewBase<CMigrateDestView> {
 public:
  int destinationKind = 0;
  // The nodes stay the test's property and are handed out in the order given here.
  std::vector<CLocationNode*> destinations;
  int GetDestinationKind() override { return destinationKind; }
  void GetChosenDestinations(std::vector<CLocationNode*>& out) override { out = destinations; }
};

class FakeWhatToMigrateView : public FakeViewBase<CWhatToMigrateView> {
 public:
  CLocationNode* folder = nullptr;
  CLocationNode* GetSelectedFolderNode() override { return folder; }
};

// A view of a class with no questions, for the finders.
template <class View>
class FakePlainView : public FakeViewBase<View> {};
