/*
 * Checks how a dataset orders its hooks and events, what a throwing hook leaves behind, how the
 * cursor moves, how field values convert, and what is refused in the wrong state. A recording
 * subclass writes hooks and events into one shared trace. The table-driven tests build a fresh
 * recorder for each case, fill it with two records, run a short script and compare the trace or
 * the state that results. Filling clears the trace, so only the script's own calls remain in it.
 * The later tests assert directly on the cursor, the fields and the state.
 */
#include "platform/db/data_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/db/client_data_set.h"

namespace platform::db {
namespace {

// A client dataset that records every hook (upper case) and, through the
// user events, every event (lower case) in order.
class Recorder : public TClientDataSet {
 public:
  std::vector<std::string> trace;
  std::string throw_in;  // a hook whose call throws, before the base is called

  Recorder() {
    FieldDefs().Add("CODIGO", TFieldType::ftInteger);
    FieldDefs().Add("NOME", TFieldType::ftString);
    // Builds a handler that appends a fixed name to the trace. The handlers keep this, so a
    // Recorder must stay at one address, and the name pointer, so it must be a string literal or
    // live as long.
    auto on = [this](const char* name) { return [this, name](TDataSet&) { trace.push_back(name); }; };
    BeforeInsert = on("beforeInsert");
    AfterInsert = on("afterInsert");
    BeforeEdit = on("beforeEdit");
    AfterEdit = on("afterEdit");
    BeforePost = on("beforePost");
    AfterPost = on("afterPost");
    BeforeCancel = on("beforeCancel");
    AfterCancel = on("afterCancel");
    BeforeDelete = on("beforeDelete");
    AfterDelete = on("afterDelete");
    OnNewRecord = on("newRecord");
    // The fields are made from the definitions, so both must have been added before this call.
    CreateDataSet();
  }
  // Appends and posts one record, then forgets the hooks and events this caused. The insertion
  // stays in the change log, as nothing merges it, so each call adds one to ChangeCount.
  void Add(int code, std::string name) {
    Append();
    FieldByName("CODIGO").SetAsInteger(code);
    FieldByName("NOME").SetAsString(name);
    Post();
    trace.clear();
  }

 protected:
  // Records the name before it may throw, so a refusing hook still shows in the trace.
  void hook(const char* name) {
    trace.push_back(name);
    if (throw_in == name) throw rtl::Exception(std::string("refused in ") + name);
  }
  // The base method fires the user event, so the upper-case name comes before the lower-case one,
  // and a throw from hook keeps the event from firing. Operations whose hooks are not overridden
  // here, such as cancelling, leave only lower-case names.
  void DoBeforeInsert() override { hook("BeforeInsert"); TClientDataSet::DoBeforeInsert(); }
  void DoBeforeEdit() override { hook("BeforeEdit"); TClientDataSet::DoBeforeEdit(); }
  void DoBeforeDelete() override { hook("BeforeDelete"); TClientDataSet::DoBeforeDelete(); }
  void DoBeforePost() override { hook("BeforePost"); TClientDataSet::DoBeforePost(); }
  void DoAfterPost() override { hook("AfterPost"); TClientDataSet::DoAfterPost(); }
  void DoAfterDelete() override { hook("AfterDelete"); TClientDataSet::DoAfterDelete(); }
};

using Script = std::function<void(Recorder&)>;

// One script and the trace it must leave, run with two posted records and the cursor on the first.
struct OrderCase {
  const char* what;
  Script script;
  std::vector<std::string> trace;
};

TEST(DataSetHooks, RunWhereTheOperationsCallThem) {
  const OrderCase cases[] = {
      {"insert and post", [](Recorder& d) { d.Insert(); d.Fields()[0].SetAsInteger(9); d.Post(); },
       {"BeforeInsert", "beforeInsert", "newRecord", "afterInsert", "BeforePost", "beforePost", "AfterPost", "afterPost"}},
      {"append and cancel", [](Recorder& d) { d.Append(); d.Cancel(); },
       {"BeforeInsert", "beforeInsert", "newRecord", "afterInsert", "beforeCancel", "afterCancel"}},
      {"edit and post", [](Recorder& d) { d.Edit(); d.Fields()[1].SetAsString("x"); d.Post(); },
       {"BeforeEdit", "beforeEdit", "afterEdit", "BeforePost", "beforePost", "AfterPost", "afterPost"}},
      {"edit twice enters edit once", [](Recorder& d) { d.Edit(); d.Edit(); d.Cancel(); },
       {"BeforeEdit", "beforeEdit", "afterEdit", "beforeCancel", "afterCancel"}},
      {"delete", [](Recorder& d) { d.Delete(); },
       {"BeforeDelete", "beforeDelete", "AfterDelete", "afterDelete"}},
      {"delete while inserting cancels", [](Recorder& d) { d.Insert(); d.Delete(); },
       {"BeforeInsert", "beforeInsert", "newRecord", "afterInsert", "beforeCancel", "afterCancel"}},
      {"moving posts a modified record",
       [](Recorder& d) { d.Edit(); d.Fields()[1].SetAsString("x"); d.Next(); },
       {"BeforeEdit", "beforeEdit", "afterEdit", "BeforePost", "beforePost", "AfterPost", "afterPost"}},
      {"moving cancels an unmodified record", [](Recorder& d) { d.Edit(); d.Last(); },
       {"BeforeEdit", "beforeEdit", "afterEdit", "beforeCancel", "afterCancel"}},
      {"inserting posts the modified insertion first",
       [](Recorder& d) { d.Append(); d.Fields()[0].SetAsInteger(5); d.Insert(); },
       {"BeforeInsert", "beforeInsert", "newRecord", "afterInsert", "BeforePost", "beforePost", "AfterPost",
        "afterPost", "BeforeInsert", "beforeInsert", "newRecord", "afterInsert"}},
      {"post in browse state does nothing", [](Recorder& d) { d.Post(); d.Cancel(); }, {}},
  };
  for (const auto& c : cases) {
    Recorder d;
    d.Add(1, "um");
    d.Add(2, "dois");
    // Adding leaves the cursor on the second record. Going back to the first gives the moving
    // scripts somewhere to go and records nothing, since no edit is pending.
    d.First();
    c.script(d);
    EXPECT_EQ(d.trace, c.trace) << c.what;
  }
}

// With no record to edit, Edit turns into an insertion, and BeforeEdit is not even called: the
// first entry is BeforeInsert.
TEST(DataSetHooks, EditOnAnEmptyDataSetBeginsAnInsertion) {
  Recorder d;
  d.Edit();
  EXPECT_EQ(d.State(), TDataSetState::dsInsert);
  EXPECT_EQ(d.trace[0], "BeforeInsert");
}

// An exception from a before hook leaves everything as it was.
TEST(DataSetHooks, ABeforeHookThatThrowsAbandonsTheOperationUnchanged) {
  struct Case {
    const char* hook;
    Script start;      // brings the dataset to the state the operation starts from
    Script operation;  // the operation refused
    // A refused post stays in the edit or insert state, so the pending values are kept and can be
    // corrected or cancelled.
    TDataSetState state_after;
  };
  // In the last case Next has to post the modified record before it can move, so a refusal in
  // BeforePost also stops the move and RecNo stays 1.
  const Case cases[] = {
      {"BeforeInsert", [](Recorder&) {}, [](Recorder& d) { d.Insert(); }, TDataSetState::dsBrowse},
      {"BeforeInsert", [](Recorder&) {}, [](Recorder& d) { d.Append(); }, TDataSetState::dsBrowse},
      {"BeforeEdit", [](Recorder&) {}, [](Recorder& d) { d.Edit(); }, TDataSetState::dsBrowse},
      {"BeforeDelete", [](Recorder&) {}, [](Recorder& d) { d.Delete(); }, TDataSetState::dsBrowse},
      {"BeforePost", [](Recorder& d) { d.Edit(); d.Fields()[1].SetAsString("novo"); },
       [](Recorder& d) { d.Post(); }, TDataSetState::dsEdit},
      {"BeforePost", [](Recorder& d) { d.Insert(); d.Fields()[0].SetAsInteger(3); },
       [](Recorder& d) { d.Post(); }, TDataSetState::dsInsert},
      {"BeforePost", [](Recorder& d) { d.Edit(); d.Fields()[1].SetAsString("novo"); },
       [](Recorder& d) { d.Next(); }, TDataSetState::dsEdit},
  };
  for (const auto& c : cases) {
    Recorder d;
    d.Add(1, "um");
    d.Add(2, "dois");
    d.First();
    c.start(d);
    // Read after the start script, so this is "novo" for the pending edits and "um" where nothing
    // has been touched. For the insertion it is the text of a NOME not yet set.
    std::string pending = d.Fields()[1].AsString();
    // Set only now because Add itself goes through BeforeInsert and BeforePost, and would throw
    // while the records were being prepared.
    d.throw_in = c.hook;
    // Drops what the start script recorded, such as the BeforeEdit of a pending edit.
    d.trace.clear();
    EXPECT_THROW(c.operation(d), rtl::Exception) << c.hook;
    EXPECT_EQ(d.trace, std::vector<std::string>{c.hook}) << "no event fires after the refusal";
    EXPECT_EQ(d.State(), c.state_after) << c.hook;
    // A pending insertion is not counted until it is posted, so the count is 2 in the insert case
    // too.
    EXPECT_EQ(d.RecordCount(), 2u) << c.hook;
    EXPECT_EQ(d.RecNo(), 1u) << c.hook;
    EXPECT_EQ(d.Fields()[1].AsString(), pending) << c.hook;
    // Both changes are the insertions made by Add; a refused operation must not log another.
    EXPECT_EQ(d.ChangeCount(), 2u) << c.hook;
  }
}

TEST(DataSetHooks, AnAfterHookThatThrowsReachesTheCallerAfterTheChange) {
  Recorder d;
  d.Add(1, "um");
  // Replaces the recording handler. The event fires once the record is gone, so its exception
  // cannot undo the deletion; it only reaches the caller, with the dataset back in browse state.
  d.AfterDelete = [](TDataSet&) { throw rtl::Exception("after"); };
  EXPECT_THROW(d.Delete(), rtl::Exception);
  EXPECT_EQ(d.RecordCount(), 0u);
  EXPECT_EQ(d.State(), TDataSetState::dsBrowse);
}

TEST(DataSetNavigation, BofAndEofFollowTheCursor) {
  Recorder d;
  // An empty dataset is at both ends at once.
  EXPECT_TRUE(d.Bof() && d.Eof());
  d.Add(1, "um");
  d.Add(2, "dois");
  d.Add(3, "tres");
  d.First();
  EXPECT_TRUE(d.Bof());
  EXPECT_FALSE(d.Eof());
  std::vector<std::int64_t> seen;
  while (!d.Eof()) {
    seen.push_back(d.Fields()[0].AsLargeInt());
    d.Next();
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(d.RecNo(), 3u);  // Next at the last record sets Eof and stays
  // The cursor never left record 3 when Eof was set, so Prior goes to 2 rather than back onto 3.
  d.Prior();
  EXPECT_EQ(d.RecNo(), 2u);
  EXPECT_FALSE(d.Eof());
  d.First();
  d.Prior();
  EXPECT_TRUE(d.Bof());
  EXPECT_EQ(d.RecNo(), 1u);
  // Field names are matched without regard to case: "nome" finds NOME. A search that fails, as the
  // next one does, leaves the cursor where it was.
  EXPECT_TRUE(d.Locate("nome", TVariant("tres")));
  EXPECT_EQ(d.RecNo(), 3u);
  EXPECT_FALSE(d.Locate("CODIGO", TVariant(9)));
  EXPECT_EQ(d.RecNo(), 3u);
  d.Last();
  d.Delete();
  EXPECT_EQ(d.RecNo(), 2u);  // the cursor moves to the new last record
}

TEST(DataSetNavigation, InsertGoesBeforeTheCurrentRecordAndAppendAfterTheLast) {
  Recorder d;
  d.Add(1, "um");
  d.Add(3, "tres");
  d.First();
  d.Next();
  // The cursor is on the second record, value 3, so the new one takes its place as number 2 and
  // pushes it to number 3.
  d.Insert();
  d.Fields()[0].SetAsInteger(2);
  d.Post();
  EXPECT_EQ(d.RecNo(), 2u);
  d.First();
  // Append ignores the cursor, which is on the first record here, and still adds at the end.
  d.Append();
  d.Fields()[0].SetAsInteger(4);
  d.Post();
  std::vector<std::int64_t> seen;
  for (d.First(); !d.Eof(); d.Next()) seen.push_back(d.Fields()[0].AsLargeInt());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(DataSetFields, ValuesOldAndNew) {
  Recorder d;
  d.Add(1, "um");
  // The same TField is used through every state below: it reads whatever record or pending edit is
  // current, so the reference need not be fetched again.
  TField& nome = d.FieldByName("Nome");
  EXPECT_THROW(nome.SetAsString("x"), EDatabaseError);  // browse state
  d.Edit();
  nome.SetAsString("UM");
  EXPECT_EQ(nome.OldValue(), TVariant("um"));
  EXPECT_EQ(nome.NewValue(), TVariant("UM"));
  EXPECT_TRUE(d.Modified());
  d.Cancel();
  EXPECT_EQ(nome.AsString(), "um");
  d.Insert();
  // An insertion has no original record, so the old value is null. A null field still reads as an
  // empty string or as 0, which is why IsNull is needed to tell it from a real one.
  EXPECT_TRUE(nome.OldValue().IsNull());
  EXPECT_TRUE(nome.IsNull());
  EXPECT_EQ(nome.AsString(), "");
  EXPECT_EQ(d.Fields()[0].AsInteger(), 0);
  // Text is converted to the field's own type when it is set, so "17" is stored as the integer 17,
  // and text that is no number throws at once rather than at Post.
  d.Fields()[0].SetAsString("17");
  EXPECT_EQ(d.Fields()[0].Value(), TVariant(17));
  EXPECT_THROW(d.Fields()[0].SetAsString("dezessete"), rtl::EConvertError);
  EXPECT_THROW(d.FieldByName("MISSING"), EDatabaseError);
  // FindField reports an unknown name with a null pointer where FieldByName throws.
  EXPECT_EQ(d.FindField("missing"), nullptr);
}

TEST(DataSetFields, RequiredFieldsMustHaveAValue) {
  TClientDataSet d;
  d.FieldDefs().Add("ID", TFieldType::ftInteger, /*required=*/true);
  d.CreateDataSet();
  d.Append();
  // Caught by hand rather than with EXPECT_THROW so that the message can be checked. The check
  // runs at Post, and its failure leaves the insertion pending.
  try {
    d.Post();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'ID' must have a value");
  }
  EXPECT_EQ(d.State(), TDataSetState::dsInsert);
}

TEST(DataSetFields, CalculatedFieldsFollowTheRecordAndAreSetOnlyWhenCalculating) {
  TClientDataSet d;
  d.FieldDefs().Add("PRECO", TFieldType::ftFloat);
  d.FieldDefs().Add("QTD", TFieldType::ftInteger);
  d.AddCalculatedField("TOTAL", TFieldType::ftFloat);
  int runs = 0;
  // The dataset enters dsCalcFields while this handler runs, which is what permits writing to
  // TOTAL, and then returns to its former state. The handler depends only on the current record's
  // PRECO and QTD.
  d.OnCalcFields = [&](TDataSet& ds) {
    ++runs;
    EXPECT_EQ(ds.State(), TDataSetState::dsCalcFields);
    ds.FieldByName("TOTAL").SetAsFloat(ds.FieldByName("PRECO").AsFloat() * ds.FieldByName("QTD").AsInteger());
  };
  d.CreateDataSet();
  ASSERT_EQ(d.Fields().Count(), 3u);
  EXPECT_EQ(d.Fields()[2].FieldKind(), TFieldKind::fkCalculated);
  d.Append();
  d.FieldByName("PRECO").SetAsFloat(2.5);
  d.FieldByName("QTD").SetAsInteger(4);
  // 2.5 times 4, available before Post and written without decimals.
  EXPECT_EQ(d.FieldByName("TOTAL").AsString(), "10");  // recalculated while editing
  EXPECT_EQ(d.State(), TDataSetState::dsInsert);
  d.Post();
  d.Append();
  d.FieldByName("QTD").SetAsInteger(1);
  d.FieldByName("PRECO").SetAsFloat(1);
  d.Post();
  d.First();
  // Each move recalculates for the record reached: 2.5 times 4 here, then 1 times 1 on the next.
  EXPECT_EQ(d.FieldByName("TOTAL").AsFloat(), 10.0);
  d.Next();
  EXPECT_EQ(d.FieldByName("TOTAL").AsFloat(), 1.0);
  EXPECT_THROW(d.FieldByName("TOTAL").SetAsFloat(3), EDatabaseError);
  // Guards against a handler that is never called, whose expectation on the state would then pass
  // unnoticed.
  EXPECT_GT(runs, 0);
}

TEST(DataSetState, ClosedDataSetsRefuseOperations) {
  TClientDataSet d;
  // The failed Open must leave the dataset inactive, where Insert and First throw but RecordCount
  // simply answers 0.
  EXPECT_THROW(d.Open(), EDatabaseError);  // neither provider nor fields
  EXPECT_FALSE(d.Active());
  EXPECT_THROW(d.Insert(), EDatabaseError);
  EXPECT_THROW(d.First(), EDatabaseError);
  EXPECT_EQ(d.RecordCount(), 0u);
  d.FieldDefs().Add("A", TFieldType::ftString);
  d.CreateDataSet();
  EXPECT_THROW(d.Delete(), EDatabaseError);  // empty
  d.Append();
  d.Fields()[0].SetAsString("x");
  // Unlike moving to another record, which posts modified values, closing does not save them.
  d.Close();  // the pending insertion is discarded
  EXPECT_EQ(d.State(), TDataSetState::dsInactive);
}

}  // namespace
}  // namespace platform::db
