// The location items and the check-state model of a selection tree.
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Both kind and name are derived from the path's text: a drive root keeps the whole path as its
// name, other paths give their last part without the trailing backslash.
TEST(LocationNodeTest, AFileSystemItemTakesItsKindAndNameFromThePath) {
  struct Case {
    const char16_t* path;
    DWORD kind;
    const char16_t* name;
  };
  const Case cases[] = {
      {u"C:\\", CLocationNode::kKindLocalDrive, u"C:\\"},
      {u"D:\\Data\\", CLocationNode::kKindFolder, u"Data"},
      {u"D:\\Data\\Sub\\", CLocationNode::kKindFolder, u"Sub"},
      {u"D:\\Data\\a.txt", CLocationNode::kKindFile, u"a.txt"},
      {u"notes", CLocationNode::kKindFile, u"notes"},
  };
  for (const Case& c : cases) {
    CFileSystemNode node{CString(c.path)};
    EXPECT_EQ(node.GetKind(), c.kind) << platform::ToUtf8(c.path);
    CString name;
    node.GetName(name);
    EXPECT_EQ(name, CString(c.name)) << platform::ToUtf8(c.path);
    // Only the name loses the trailing backslash; the path is kept exactly as given.
    EXPECT_EQ(node.GetPath(), CString(c.path));
  }
  CFileSystemNode drive{CString(u"E:\\")};
  // The path alone makes `E:\` a local drive, so the optical kind has to be set afterwards, and
  // IsDrive must accept it as well.
  drive.SetKind(CLocationNode::kKindOpticalDrive);
  EXPECT_TRUE(drive.IsDrive());
}

TEST(LocationNodeTest, AComputerGivesItsStoredAddressElseItsName) {
  CString text;
  // The octets are read as decimal and written without leading zeros: `010` becomes 10, not the 8
  // it would be in octal.
  CHostNode stored(CString(u"PC2"), CString(u"192.168.010.7"));
  stored.GetAddressText(text);
  EXPECT_EQ(text, CString(u"192.168.10.7"));
  CHostNode local(CString(u"localhost"), CString());
  local.GetAddressText(text);
  EXPECT_EQ(text, CString(u"127.0.0.1")) << "an empty address is resolved from the name";
  // 300 does not fit in an octet, so the stored address is rejected and the name is given as the
  // text.
  CHostNode bad(CString(u"PC3"), CString(u"300.1.1.1"));
  bad.GetAddressText(text);
  EXPECT_EQ(text, CString(u"PC3"));
}

// AddSelected takes ownership while AddSelectedRef only borrows, yet both add to the same list and
// return its new length, here 1 and then 2.
TEST(LocationNodeTest, AComputerOwnsWhatItIsGivenAndCountsBothKinds) {
  CHostNode host(CString(u"PC1"), CString(u"10.0.0.1"));
  EXPECT_TRUE(host.HasNoSelection());
  EXPECT_EQ(host.AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\"))), 1);
  // Lives on the stack, so the host must never delete it; ClearSelection may only forget the
  // pointer.
  CFileSystemNode tree{CString(u"D:\\x\\")};
  EXPECT_EQ(host.AddSelectedRef(&tree), 2);
  EXPECT_FALSE(host.HasNoSelection());
  EXPECT_EQ(host.GetSelected()[1], &tree);
  host.ClearSelection();
  EXPECT_TRUE(host.HasNoSelection());
}

TEST(LocationNodeTest, AnFtpSiteItemHasItsFixedNameKindAndNoCheckBox) {
  CFtpSiteNode site(CString(u"ftp.example"), CString(u"anna"), CString(u"secret"), 2121);
  EXPECT_EQ(site.GetKind(), 0x30000u);
  EXPECT_EQ(site.Name(), CString(u"Site"));
  EXPECT_EQ(site.GetPath(), CString(u"/"));
  EXPECT_FALSE(site.HasCheckBox());
  CString server, user, password;
  DWORD port = 0;
  // The port comes second here but last in the constructor; mind the order when changing either.
  site.GetConnection(server, port, user, password);
  EXPECT_EQ(server, CString(u"ftp.example"));
  EXPECT_EQ(user, CString(u"anna"));
  EXPECT_EQ(password, CString(u"secret"));
  EXPECT_EQ(port, 2121u);
  // The two-part path makes a single item directly below the site, with no item for `backup`
  // between them. The path gains a leading slash and the name is the last part.
  CLocationNode* folder = site.AddFolder(CString(u"backup/daily"));
  EXPECT_EQ(folder->GetPath(), CString(u"/backup/daily"));
  EXPECT_EQ(folder->Name(), CString(u"daily"));
  EXPECT_EQ(folder->GetParent(), &site);
}

// Notes each change the model reports. The node pointers are borrowed from the model's tree.
class Recorder : public ICheckTreeObserver {
 public:
  void OnCheckStateChanged(CLocationNode* node, int state) override { changes.push_back({node, state}); }
  std::vector<std::pair<CLocationNode*, int>> changes;
};

TEST(CheckTreeModelTest, MarksSpreadDownAndUpAndCollectTheSelection) {
  CCheckTreeModel model;
  Recorder recorder;
  model.SetObserver(&recorder);
  // AddChild returns the base type; the cast is sound because the node was made as a CHostNode in
  // the same call.
  auto* host = static_cast<CHostNode*>(
      model.GetRoot()->AddChild(std::make_unique<CHostNode>(CString(u"PC1"), CString(u"10.0.0.1"))));
  CLocationNode* c = host->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\")));
  CLocationNode* data = c->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\Data\\")));
  CLocationNode* a = data->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\Data\\a.txt")));
  CLocationNode* b = data->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\Data\\b.txt")));
  CLocationNode* win = c->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\Windows\\")));
  CLocationNode* d = host->AddChild(std::make_unique<CFileSystemNode>(CString(u"D:\\")));

  model.SetCheck(data, CLocationNode::kChecked);
  EXPECT_EQ(a->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(b->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(c->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_EQ(host->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_EQ(win->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_FALSE(recorder.changes.empty());

  model.SetCheck(b, CLocationNode::kUnchecked);
  EXPECT_EQ(data->GetCheckState(), CLocationNode::kPartlyChecked);
  model.SetCheck(d, CLocationNode::kChecked);

  // Checked items are selected, partly checked ones are walked into, and unchecked ones such as
  // Windows and b.txt appear in neither list.
  model.CollectChecked(host);
  // a.txt and D:\ are checked; C:\ and C:\Data\ were walked.
  EXPECT_EQ(host->GetSelected(), (std::vector<CLocationNode*>{a, d}));
  EXPECT_EQ(host->GetWalked(), (std::vector<CLocationNode*>{c, data}));
  EXPECT_EQ(model.GetCheckedList().size(), 2u);

  model.SetCheck(c, CLocationNode::kChecked);
  model.SetCheck(d, CLocationNode::kChecked);
  EXPECT_EQ(host->GetCheckState(), CLocationNode::kChecked);
  // A second collection replaces the first: were the lists only added to, a.txt and the walked
  // folders would still be there.
  model.CollectChecked(host);
  EXPECT_EQ(host->GetSelected(), (std::vector<CLocationNode*>{c, d})) << "a checked folder is not walked";
  EXPECT_TRUE(host->GetWalked().empty());
  // The recorder was declared after the model and is destroyed before it, so the model must let go
  // of its pointer first.
  model.SetObserver(nullptr);
}

}  // namespace
