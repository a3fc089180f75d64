/*
 * Drives TClientDataSet through inserts, edits and deletions and checks what its change log then
 * holds. The first test works without a provider and looks at change counts, record status and the
 * rows left after a cancel. The second sends the log to a provider that notes each change as text
 * and refuses some, which shows the order of sending and what remains for the next call.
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
  // Makes the four rows the starting state. Without it they would still be insertions, and
  // CancelUpdates would take them away too.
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
  // The deletion of 2, the change of 3 to 30 and the insertion of 0. The row 99 cancels itself
  // out.
  EXPECT_EQ(d.ChangeCount(), 3u);
  d.CancelUpdates();
  EXPECT_EQ(d.ChangeCount(), 0u);
  std::vector<std::int64_t> seen;
  for (d.First(); !d.Eof(); d.Next()) seen.push_back(d.Fields()[0].AsLargeInt());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_THROW(d.ApplyUpdates(0), EDatabaseError);  // no provider
}

// Records what it is sent; refuses the changes whose new N is negative.
class RecordingProvider : public TProvider {
 public:
  // One text per change: "+" inserted, "~" modified, "-" deleted, then N. An insertion of -2 reads
  // "+-2".
  std::vector<std::string> sent;
  TDataPacket GetRecords() override { return {}; }
  TApplyResult ApplyUpdates(const TFieldDefs&, std::span<const TChange> changes, int max_errors) override {
    TApplyResult result;
    for (const TChange& c : changes) {
      // A deletion carries no new values, so N is taken from the original ones.
      const TVariant& v = c.kind == TUpdateKind::ukDelete ? c.old_values[0] : c.new_values[0];
      sent.push_back(std::string(c.kind == TUpdateKind::ukInsert ? "+" : c.kind == TUpdateKind::ukDelete ? "-" : "~") +
                     VarToStr(v));
      TChangeResult r;
      r.applied = VarToStr(v)[0] != '-';
      if (!r.applied) ++result.error_count;
      result.results.push_back(r);
    }
    // A negative limit means any number of errors is accepted. With a limit of 0 a single refusal
    // prevents the commit.
    result.committed = max_errors < 0 || result.error_count <= max_errors;
    return result;
  }
};

TEST(ClientDataSet, ApplyUpdatesSendsTheChangeLogInOrderAndOnlyWhatIsLeftNextTime) {
  auto provider = std::make_shared<RecordingProvider>();
  TClientDataSet d;
  d.FieldDefs().Add("N", TFieldType::ftInteger);
  d.CreateDataSet();
  d.SetProvider(provider);
  auto add = [&](int n) {
    d.Append();
    d.Fields()[0].SetAsInteger(n);
    d.Post();
  };
  add(1);
  add(-2);  // refused
  add(3);
  d.First();
  d.Edit();
  d.Fields()[0].SetAsInteger(10);  // still an insertion
  d.Post();
  EXPECT_EQ(d.ApplyUpdates(-1), 1);
  // Editing the first row moved its insertion to the end of the log, so 10 comes after 3.
  EXPECT_EQ(provider->sent, (std::vector<std::string>{"+-2", "+3", "+10"}));
  EXPECT_EQ(d.ChangeCount(), 1u);  // the refused one stays
  provider->sent.clear();
  d.Last();
  d.Edit();
  d.Fields()[0].SetAsInteger(30);
  d.Post();
  d.First();
  d.Delete();  // 10
  // The refused insertion of -2, the change of 3 to 30 and the deletion of 10. Rows 3 and 10 were
  // applied before, so they no longer count as insertions.
  EXPECT_EQ(d.ChangeCount(), 3u);
  EXPECT_EQ(d.ApplyUpdates(-1), 1);
  EXPECT_EQ(provider->sent, (std::vector<std::string>{"+-2", "~30", "-10"}));
  // Merging accepts the refused insertion as it stands, so the next call has nothing to send.
  d.MergeChangeLog();
  EXPECT_EQ(d.ChangeCount(), 0u);
  provider->sent.clear();
  EXPECT_EQ(d.ApplyUpdates(0), 0);
  EXPECT_TRUE(provider->sent.empty());
}

}  // namespace
}  // namespace platform::db
