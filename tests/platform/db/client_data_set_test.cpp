/*
 * Takes a client dataset with no provider through insertions, edits and deletions, and checks
 * which of them its change log counts and what cancelling brings back.
 */
#include "platform/db/client_data_set.h"

#include <gtest/gtest.h>

namespace platform::db {
namespace {

TEST(ClientDataSet, ChangeLogCancelAndMerge) {
  TClientDataSet d;
  d.FieldDefs().Add("N", TFieldType::ftInteger);
  d.CreateDataSet();
  for (int n : {1, 2, 3, 4}) {
    d.Append();
    d.Fields()[0].SetAsInteger(n);
    d.Post();
  }
  // Makes the four new rows the baseline; without it, CancelUpdates below would remove them as
  // well.
  d.MergeChangeLog();
  EXPECT_EQ(d.ChangeCount(), 0u);
  d.First();
  d.Next();
  d.Delete();  // 2
  d.Edit();    // 3 -> 30
  d.Fields()[0].SetAsInteger(30);
  d.Post();
  EXPECT_EQ(d.UpdateStatus(), TUpdateStatus::usModified);
  d.Edit();  // an edit that changes nothing is no change
  d.Fields()[0].SetAsInteger(30);
  d.Post();
  d.First();
  d.Insert();  // before 1
  d.Fields()[0].SetAsInteger(0);
  d.Post();
  EXPECT_EQ(d.UpdateStatus(), TUpdateStatus::usInserted);
  d.Append();  // inserted, then deleted: never a change
  d.Fields()[0].SetAsInteger(99);
  d.Post();
  d.Delete();
  // The three are the deleted 2, the 3 edited to 30 and the inserted 0.
  EXPECT_EQ(d.ChangeCount(), 3u);
  d.CancelUpdates();
  EXPECT_EQ(d.ChangeCount(), 0u);
  std::vector<std::int64_t> seen;
  for (d.First(); !d.Eof(); d.Next()) seen.push_back(d.Fields()[0].AsLargeInt());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_THROW(d.ApplyUpdates(0), EDatabaseError);  // no provider
}

}  // namespace
}  // namespace platform::db
