// The loaded-job items and the string-list copy.
#include "vaultdesk/jobs/LoadedJobItems.h"

#include <gtest/gtest.h>

namespace {

// Checks ownership when a loaded job's lists are replaced: setting the file sources must drop the
// earlier nodes and leave just the new ones, and copying a string list must empty the target first
// and give it strings of its own.
TEST(LoadedJobItemsTest, ASetReplacesTheListAndOwnsTheNewItems) {
  CLoadedJobItems items;
  EXPECT_TRUE(items.GetFileSources().empty());
  EXPECT_EQ(items.m_targetDiskNumber, -1);
  LocationItemList first;
  first.push_back(std::make_unique<CHostNode>(CString(u"PC1"), CString()));
  first.push_back(std::make_unique<CHostNode>(CString(u"PC2"), CString()));
  items.SetFileSources(std::move(first));
  ASSERT_EQ(items.GetFileSources().size(), 2u);
  LocationItemList second;
  second.push_back(std::make_unique<CFileSystemNode>(CString(u"D:\\")));
  items.SetFileSources(std::move(second));  // the two computers are deleted (ASan sees a leak otherwise)
  ASSERT_EQ(items.GetFileSources().size(), 1u);
  EXPECT_EQ(items.GetFileSources()[0]->GetPath(), CString(u"D:\\"));
  items.m_ftpSite = std::make_unique<CFtpSiteNode>(CString(u"h"), CString(u"u"), CString(u"p"), 21);
}

TEST(LoadedJobItemsTest, AssignStringListReplacesWithCopies) {
  CStringList target, source;
  target.AddTail(CString(u"old"));
  source.AddTail(CString(u"C:\\a\\"));
  source.AddTail(CString(u"C:\\b.txt"));
  AssignStringList(target, source);
  ASSERT_EQ(target.GetCount(), 2);
  EXPECT_EQ(target.GetHead(), CString(u"C:\\a\\"));
  EXPECT_EQ(target.GetTail(), CString(u"C:\\b.txt"));
  source.GetHead() = CString(u"changed");
  EXPECT_EQ(target.GetHead(), CString(u"C:\\a\\")) << "copies, not shared strings";
  // Source and target are the same list here. A copy that emptied the target before reading the
  // source would lose both entries, so the count must still be 2.
  AssignStringList(target, target);
  EXPECT_EQ(target.GetCount(), 2);
}

}  // namespace
