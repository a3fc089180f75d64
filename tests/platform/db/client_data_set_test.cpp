#include "platform/db/client_data_set.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "platform/db/sqlite_provider.h"
#include "tests/component/scratch_dir.h"

namespace platform::db {
namespace {

// A SQLite table in a scratch directory, and a second connection to look at
// what really reached the database.
class SqliteTable : public testing::Test {
 protected:
  void SetUp() override {
    TSQLiteProvider setup(db_path, "");
    setup.Execute(
        "CREATE TABLE clientes (CODIGO INTEGER PRIMARY KEY, NOME TEXT NOT NULL, SALDO REAL, ATIVO BOOLEAN,"
        " DESDE DATETIME);"
        "INSERT INTO clientes VALUES (1, 'Ana', 10.5, 1, '2020-01-02 03:04:05');"
        "INSERT INTO clientes VALUES (2, 'Bruno', NULL, 0, NULL);"
        "INSERT INTO clientes VALUES (3, 'Carla', -1, 1, NULL);");
  }
  std::shared_ptr<TSQLiteProvider> provider(TUpdateMode mode = TUpdateMode::upWhereKeyOnly) {
    return std::make_shared<TSQLiteProvider>(db_path, "clientes", mode);
  }
  // The table as "CODIGO:NOME" lines, in key order.
  std::string rows() {
    TSQLiteProvider look(db_path, "");
    std::string out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(look.Handle(), "SELECT CODIGO, NOME FROM clientes ORDER BY CODIGO", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::to_string(sqlite3_column_int64(st, 0)) + ":" +
             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + " ";
    sqlite3_finalize(st);
    return out;
  }
  void touch_elsewhere(const std::string& sql) { TSQLiteProvider(db_path, "").Execute(sql); }

  tarvel_test::ScratchDir dir;
  std::string db_path = (dir.path() / "dados.db").string();
};

TEST_F(SqliteTable, OpenLoadsTheColumnsTypesKeyAndRows) {
  TClientDataSet d;
  d.SetProvider(provider());
  d.Open();
  ASSERT_EQ(d.Fields().Count(), 5u);
  const TFieldType types[] = {TFieldType::ftInteger, TFieldType::ftString, TFieldType::ftFloat,
                              TFieldType::ftBoolean, TFieldType::ftDateTime};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(d.Fields()[i].DataType(), types[i]) << i;
  EXPECT_TRUE(d.FieldDefs()[0].in_key);
  EXPECT_FALSE(d.FieldDefs()[1].in_key);
  EXPECT_EQ(d.RecordCount(), 3u);
  EXPECT_EQ(d.FieldByName("NOME").AsString(), "Ana");
  EXPECT_EQ(d.FieldByName("SALDO").AsFloat(), 10.5);
  EXPECT_TRUE(d.FieldByName("ATIVO").AsBoolean());
  EXPECT_EQ(d.FieldByName("DESDE").AsString(), "02/01/2020 03:04:05");
  d.Next();
  EXPECT_TRUE(d.FieldByName("SALDO").IsNull());
  EXPECT_EQ(d.ChangeCount(), 0u);
}

TEST_F(SqliteTable, ApplyUpdatesSendsInsertsUpdatesAndDeletesAndMergesThem) {
  TClientDataSet d;
  d.SetProvider(provider());
  d.Open();
  d.Edit();
  d.FieldByName("NOME").SetAsString("Ana Maria");
  d.Post();
  d.Next();
  d.Delete();
  d.Append();
  d.FieldByName("CODIGO").SetAsInteger(10);
  d.FieldByName("NOME").SetAsString("Davi'); DROP TABLE clientes; --");
  d.Post();
  d.Append();  // the database assigns the key
  d.FieldByName("NOME").SetAsString("Eva");
  d.Post();
  EXPECT_EQ(d.ChangeCount(), 4u);
  EXPECT_EQ(d.ApplyUpdates(0), 0);
  EXPECT_EQ(d.ChangeCount(), 0u);
  EXPECT_EQ(rows(), "1:Ana Maria 3:Carla 10:Davi'); DROP TABLE clientes; -- 11:Eva ");
  EXPECT_EQ(d.FieldByName("CODIGO").AsInteger(), 11);
  // The assigned key lets the new row be changed again.
  d.Edit();
  d.FieldByName("NOME").SetAsString("Eva B");
  d.Post();
  EXPECT_EQ(d.ApplyUpdates(0), 0);
  EXPECT_EQ(rows(), "1:Ana Maria 3:Carla 10:Davi'); DROP TABLE clientes; -- 11:Eva B ");
}

TEST_F(SqliteTable, ARowChangedElsewhereIsAConflictWhenMatchingOriginalValues) {
  struct Case {
    TUpdateMode mode;
    int errors;
    std::string table;
  };
  for (const auto& c : {Case{TUpdateMode::upWhereAll, 1, "1:Ana (outro) 2:Bruno 3:Carla "},
                        Case{TUpdateMode::upWhereKeyOnly, 0, "1:Ana (meu) 2:Bruno 3:Carla "}}) {
    std::filesystem::remove(db_path);
    SetUp();  // a fresh table each time
    TClientDataSet d;
    d.SetProvider(provider(c.mode));
    d.Open();
    touch_elsewhere("UPDATE clientes SET NOME = 'Ana (outro)' WHERE CODIGO = 1");
    d.Edit();
    d.FieldByName("NOME").SetAsString("Ana (meu)");
    d.Post();
    std::vector<std::string> reported;
    d.OnReconcileError = [&](TClientDataSet&, const TReconcileError& e) {
      reported.push_back(e.message);
      EXPECT_EQ(e.kind, TUpdateKind::ukModify);
      EXPECT_EQ(e.new_values[1], TVariant("Ana (meu)"));
      return TReconcileAction::raSkip;
    };
    EXPECT_EQ(d.ApplyUpdates(0), c.errors);
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(c.errors));
    if (c.errors) {
      EXPECT_EQ(reported[0], "Record not found or changed by another user");
    }
    EXPECT_EQ(d.ChangeCount(), static_cast<std::size_t>(c.errors));
    EXPECT_EQ(rows(), c.table);
  }
}

TEST_F(SqliteTable, MoreErrorsThanTheMaximumRollEverythingBack) {
  // Two good changes around two that fail (a key taken, a row gone).
  auto prepare = [&](TClientDataSet& d) {
    d.SetProvider(provider());
    d.Open();
    touch_elsewhere("DELETE FROM clientes WHERE CODIGO = 3");
    d.Edit();
    d.FieldByName("NOME").SetAsString("A");
    d.Post();
    d.Append();
    d.FieldByName("CODIGO").SetAsInteger(2);  // taken
    d.FieldByName("NOME").SetAsString("dup");
    d.Post();
    d.Locate("CODIGO", TVariant(3));
    d.Delete();  // already gone
    d.Append();
    d.FieldByName("CODIGO").SetAsInteger(4);
    d.FieldByName("NOME").SetAsString("D");
    d.Post();
  };
  struct Case {
    int max_errors;
    int returned;
    std::string table;
    std::size_t changes_left;
  };
  const Case cases[] = {
      {0, 1, "1:Ana 2:Bruno ", 4},   // stops at the first error
      {1, 2, "1:Ana 2:Bruno ", 4},   // the second error exceeds one
      {2, 2, "1:A 2:Bruno 4:D ", 2},  // tolerated: the good ones are applied and merged
      {-1, 2, "1:A 2:Bruno 4:D ", 2},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(db_path);
    SetUp();
    TClientDataSet d;
    prepare(d);
    EXPECT_EQ(d.ApplyUpdates(c.max_errors), c.returned) << c.max_errors;
    EXPECT_EQ(rows(), c.table) << c.max_errors;
    EXPECT_EQ(d.ChangeCount(), c.changes_left) << c.max_errors;
  }
}

TEST_F(SqliteTable, ReconcileCancelUndoesTheFailedChangeInMemory) {
  TClientDataSet d;
  d.SetProvider(provider());
  d.Open();
  d.Append();
  d.FieldByName("CODIGO").SetAsInteger(1);  // taken
  d.FieldByName("NOME").SetAsString("dup");
  d.Post();
  d.OnReconcileError = [](TClientDataSet&, const TReconcileError& e) {
    EXPECT_EQ(e.kind, TUpdateKind::ukInsert);
    EXPECT_NE(e.message.find("UNIQUE"), std::string::npos) << e.message;
    return TReconcileAction::raCancel;
  };
  EXPECT_EQ(d.ApplyUpdates(0), 1);
  EXPECT_EQ(d.ChangeCount(), 0u);
  EXPECT_EQ(d.RecordCount(), 3u);
}

TEST_F(SqliteTable, QuotedIdentifiersCarryAnyTableName) {
  touch_elsewhere("CREATE TABLE \"odd \"\"name\" (\"k\"\"ey\" INTEGER PRIMARY KEY, \"v a\" TEXT)");
  TClientDataSet d;
  d.SetProvider(std::make_shared<TSQLiteProvider>(db_path, "odd \"name"));
  d.Open();
  d.Append();
  d.Fields()[1].SetAsString("x");
  d.Post();
  d.Edit();
  d.Fields()[1].SetAsString("y");
  d.Post();
  EXPECT_EQ(d.ApplyUpdates(0), 0);
  d.Close();
  d.Open();
  ASSERT_EQ(d.RecordCount(), 1u);
  EXPECT_EQ(d.Fields()[0].FieldName(), "k\"ey");
  EXPECT_EQ(d.Fields()[1].AsString(), "y");
  TClientDataSet missing;
  missing.SetProvider(std::make_shared<TSQLiteProvider>(db_path, "nada"));
  EXPECT_THROW(missing.Open(), EDatabaseError);
}

TEST(ClientDataSet, ChangeLogCancelAndMerge) {
  TClientDataSet d;
  d.FieldDefs().Add("N", TFieldType::ftInteger);
  d.CreateDataSet();
  for (int n : {1, 2, 3, 4}) {
    d.Append();
    d.Fields()[0].SetAsInteger(n);
    d.Post();
  }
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
