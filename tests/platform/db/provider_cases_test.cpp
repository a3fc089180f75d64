// What every provider does with a client dataset's change log, run against
// each database by its own program (provider_backend.h).
#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/db/client_data_set.h"
#include "tests/platform/db/provider_backend.h"

namespace tarvel_test {

namespace db = platform::db;
namespace rtl = platform::rtl;
using db::TClientDataSet;
using db::TFieldType;
using db::TReconcileAction;
using db::TReconcileError;
using db::TUpdateKind;
using db::TUpdateMode;
using db::TVariant;

void ProviderCases::SetUp() {
  std::string why;
  backend = GetParam().open(why);
  // GTEST_SKIP returns from SetUp here, so create_clientes() never runs on a null backend.
  // googletest then leaves out the test body as well, which is why the cases use `backend` without
  // checking it.
  if (!backend) GTEST_SKIP() << why;
  create_clientes();
}

// One counter serves every stem, so a number is used once per process: "clientes1" may be followed
// by "tipos2". Tests can therefore share one database without dropping their tables.
std::string ProviderCases::fresh_name(const std::string& stem) {
  static int count = 0;
  return stem + std::to_string(++count);
}

// May be called again inside a test. Each call points `table` at the new name, so a provider() or
// rows() call made afterwards works on the new table, while providers made earlier keep the old
// one.
void ProviderCases::create_clientes() {
  table = fresh_name("clientes");
  backend->Execute("CREATE TABLE " + table + " (CODIGO " + backend->ColumnType("generated key") +
                   ", NOME TEXT NOT NULL, SALDO " + backend->ColumnType("double") + ", ATIVO BOOLEAN, DESDE " +
                   backend->ColumnType("timestamp") + ")");
  // The three rows cover a full record, nulls with a false boolean, and a negative balance. Tests
  // rely on these keys and names, so a change here changes the expected strings of rows() below.
  backend->Execute("INSERT INTO " + table + " VALUES (1, 'Ana', 10.5, TRUE, '2020-01-02 03:04:05')");
  backend->Execute("INSERT INTO " + table + " VALUES (2, 'Bruno', NULL, FALSE, NULL)");
  backend->Execute("INSERT INTO " + table + " VALUES (3, 'Carla', -1, TRUE, NULL)");
  // The rows above were given their keys: the next one the database assigns is 4.
  backend->KeysGiven(table, 3);
}

std::shared_ptr<db::TProvider> ProviderCases::provider(TUpdateMode mode) { return backend->Provider(table, mode); }

// For the starting rows this gives "1:Ana 2:Bruno 3:Carla ", with the trailing space that Rows()
// puts after each row.
std::string ProviderCases::rows() { return backend->Rows("SELECT CODIGO, NOME FROM " + table + " ORDER BY CODIGO"); }

namespace {

TEST_P(ProviderCases, OpenLoadsTheColumnsTypesKeyAndRows) {
  TClientDataSet d;
  d.SetProvider(provider());
  d.Open();
  // Fatal on a mismatch, because the loop below indexes five fields.
  ASSERT_EQ(d.Fields().Count(), 5u);
  const TFieldType types[] = {TFieldType::ftInteger, TFieldType::ftString, TFieldType::ftFloat,
                              TFieldType::ftBoolean, TFieldType::ftDateTime};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(d.Fields()[i].DataType(), types[i]) << i;
  EXPECT_TRUE(d.FieldDefs()[0].in_key);
  EXPECT_FALSE(d.FieldDefs()[1].in_key);
  ASSERT_EQ(d.RecordCount(), 3u);
  ASSERT_TRUE(d.Locate("CODIGO", TVariant(1)));
  EXPECT_EQ(d.FieldByName("NOME").AsString(), "Ana");
  // 10.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(d.FieldByName("SALDO").AsFloat(), 10.5);
  EXPECT_TRUE(d.FieldByName("ATIVO").AsBoolean());
  // The text form puts the day first: 2020-01-02 in the database is 2 January, shown as
  // 02/01/2020.
  EXPECT_EQ(d.FieldByName("DESDE").AsString(), "02/01/2020 03:04:05");
  ASSERT_TRUE(d.Locate("CODIGO", TVariant(2)));
  EXPECT_TRUE(d.FieldByName("SALDO").IsNull());
  EXPECT_FALSE(d.FieldByName("ATIVO").AsBoolean());
  EXPECT_TRUE(d.FieldByName("DESDE").IsNull());
  EXPECT_EQ(d.ChangeCount(), 0u);
}

TEST_P(ProviderCases, ApplyUpdatesSendsInsertsUpdatesAndDeletesAndMergesThem) {
  TClientDataSet d;
  d.SetProvider(provider());
  d.Open();
  d.Locate("CODIGO", TVariant(1));
  d.Edit();
  d.FieldByName("NOME").SetAsString("Ana Maria");
  d.Post();
  d.Locate("CODIGO", TVariant(2));
  d.Delete();
  d.Append();
  d.FieldByName("CODIGO").SetAsInteger(10);
  // The quote and the DROP TABLE must arrive as plain data. Were the value pasted into the SQL
  // text, the insert would break or the table would be gone when rows() reads it.
  d.FieldByName("NOME").SetAsString("Davi'); DROP TABLE " + table + "; --");
  d.Post();
  d.Append();  // the database assigns the key
  d.FieldByName("NOME").SetAsString("Eva");
  d.Post();
  EXPECT_EQ(d.ChangeCount(), 4u);
  EXPECT_EQ(d.ApplyUpdates(0), 0);
  EXPECT_EQ(d.ChangeCount(), 0u);
  // One more than the largest key (10, given by hand), or the next of the
  // database's own count.
  const bool after_largest = backend->AssignsAfterLargestKey();
  // KeysGiven() left the database's own count at 3, and the insert with key 10 does not advance
  // it. Such a database gives Eva 4, while one that looks at the largest key gives 11. In key
  // order Eva then comes before or after row 10, hence the two places in the string below.
  const std::string eva = after_largest ? "11" : "4";
  EXPECT_EQ(rows(), "1:Ana Maria 3:Carla " + std::string(after_largest ? "" : "4:Eva ") + "10:Davi'); DROP TABLE " +
                        table + "; -- " + (after_largest ? "11:Eva " : ""));
  // The cursor is still on the last appended record, so this shows that the apply wrote the
  // assigned key back into the dataset.
  EXPECT_EQ(d.FieldByName("CODIGO").AsString(), eva);
  // The assigned key lets the new row be changed again.
  d.Edit();
  // The second apply matches by key only, so it reaches Eva's row only if the key held in memory
  // is the real one.
  d.FieldByName("NOME").SetAsString("Eva B");
  d.Post();
  EXPECT_EQ(d.ApplyUpdates(0), 0);
  EXPECT_EQ(backend->Rows("SELECT NOME FROM " + table + " WHERE CODIGO = " + eva), "Eva B ");
}

TEST_P(ProviderCases, ARowChangedElsewhereIsAConflictWhenMatchingOriginalValues) {
  struct Case {
    TUpdateMode mode;
    int errors;
    std::string table;
  };
  for (const auto& c : {Case{TUpdateMode::upWhereAll, 1, "1:Ana (outro) 2:Bruno 3:Carla "},
                        Case{TUpdateMode::upWhereKeyOnly, 0, "1:Ana (meu) 2:Bruno 3:Carla "}}) {
    create_clientes();  // a fresh table each time
    TClientDataSet d;
    d.SetProvider(provider(c.mode));
    d.Open();
    // This has to run between Open() and ApplyUpdates(): the dataset still holds "Ana" as the
    // original value while the table already says "Ana (outro)". With upWhereAll the update then
    // matches no row and is reported; with upWhereKeyOnly it finds key 1 and overwrites the other
    // change.
    backend->Execute("UPDATE " + table + " SET NOME = 'Ana (outro)' WHERE CODIGO = 1");
    d.Locate("CODIGO", TVariant(1));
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
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(c.errors));
    if (c.errors) {
      EXPECT_EQ(reported[0], "Record not found or changed by another user");
    }
    // raSkip keeps a failed change in the log, so one error leaves one change and no error leaves
    // none.
    EXPECT_EQ(d.ChangeCount(), static_cast<std::size_t>(c.errors));
    EXPECT_EQ(rows(), c.table);
  }
}

TEST_P(ProviderCases, MoreErrorsThanTheMaximumRollEverythingBack) {
  // Two good changes around two that fail (a key taken, a row gone).
  auto prepare = [&](TClientDataSet& d) {
    d.SetProvider(provider());
    d.Open();
    // Deleted behind the dataset's back after Open(), so Locate() below still finds row 3 in
    // memory and its delete fails only when applied.
    backend->Execute("DELETE FROM " + table + " WHERE CODIGO = 3");
    d.Locate("CODIGO", TVariant(1));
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
    // The largest number of errors that still lets the good changes stay. With 1, the taken key is
    // the first error and the missing row the second; 2 exceeds 1, so the update to "A" is undone
    // too. With 2 the limit is reached but not exceeded, and -1 sets no limit.
    int max_errors;
    int returned;
    std::string table;
    // After a rollback all four changes stay in the log, even those that had succeeded. When the
    // errors are tolerated only the two failed ones stay.
    std::size_t changes_left;
  };
  const Case cases[] = {
      {0, 1, "1:Ana 2:Bruno ", 4},   // stops at the first error
      {1, 2, "1:Ana 2:Bruno ", 4},   // the second error exceeds one
      {2, 2, "1:A 2:Bruno 4:D ", 2},  // tolerated: the good ones are applied and merged
      {-1, 2, "1:A 2:Bruno 4:D ", 2},
  };
  for (const auto& c : cases) {
    // The tolerated cases alter the table, so each case needs fresh rows.
    create_clientes();
    TClientDataSet d;
    prepare(d);
    std::vector<std::string> reported;
    std::vector<db::TErrorKind> kinds;
    d.OnReconcileError = [&](TClientDataSet&, const TReconcileError& e) {
      reported.push_back(e.message);
      kinds.push_back(e.error_kind);
      return TReconcileAction::raSkip;
    };
    EXPECT_EQ(d.ApplyUpdates(c.max_errors), c.returned) << c.max_errors;
    EXPECT_EQ(rows(), c.table) << c.max_errors;
    EXPECT_EQ(d.ChangeCount(), c.changes_left) << c.max_errors;
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(c.returned)) << c.max_errors;
    // Errors are reported in the order of the change log: the taken key comes before the missing
    // row.
    EXPECT_EQ(kinds[0], db::TErrorKind::ekConstraint) << reported[0];  // the key taken
    if (c.returned > 1) {
      EXPECT_EQ(reported[1], "Record not found or changed by another user");
      EXPECT_EQ(kinds[1], db::TErrorKind::ekConflict);
    }
  }
}

TEST_P(ProviderCases, ReconcileCancelUndoesTheFailedChangeInMemory) {
  TClientDataSet d;
  d.SetProvider(provider());
  d.Open();
  d.Append();
  d.FieldByName("CODIGO").SetAsInteger(1);  // taken
  d.FieldByName("NOME").SetAsString("dup");
  d.Post();
  d.OnReconcileError = [&](TClientDataSet&, const TReconcileError& e) {
    EXPECT_EQ(e.kind, TUpdateKind::ukInsert);
    EXPECT_EQ(e.error_kind, db::TErrorKind::ekConstraint) << e.message;
    return TReconcileAction::raCancel;
  };
  // The error is still counted in the result, although raCancel then takes the change out of the
  // log and the appended record out of memory, leaving the three loaded rows.
  EXPECT_EQ(d.ApplyUpdates(0), 1);
  EXPECT_EQ(d.ChangeCount(), 0u);
  EXPECT_EQ(d.RecordCount(), 3u);
}

TEST_P(ProviderCases, QuotedIdentifiersCarryAnyTableName) {
  const std::string odd = fresh_name("odd \"name");
  std::string quoted = "\"" + odd;
  // The search starts at 1 to pass over the opening quote and doubles the one inside the name: odd
  // "name7 becomes "odd ""name7". The provider below gets the plain name and has to do this
  // quoting itself.
  quoted.insert(quoted.find('"', 1), "\"");
  quoted += "\"";
  backend->Execute("CREATE TABLE " + quoted + " (\"k\"\"ey\" " + backend->ColumnType("generated key") +
                   ", \"v a\" TEXT)");
  TClientDataSet d;
  d.SetProvider(backend->Provider(odd, TUpdateMode::upWhereAll));
  d.Open();
  d.Append();
  d.Fields()[1].SetAsString("x");
  d.Post();
  d.Edit();
  d.Fields()[1].SetAsString("y");
  d.Post();
  EXPECT_EQ(d.ApplyUpdates(0), 0);
  // Closing and opening again reads the row from the database, so the checks below do not just see
  // what was left in memory.
  d.Close();
  d.Open();
  ASSERT_EQ(d.RecordCount(), 1u);
  EXPECT_EQ(d.Fields()[0].FieldName(), "k\"ey");
  EXPECT_EQ(d.Fields()[1].FieldName(), "v a");
  EXPECT_EQ(d.Fields()[1].AsString(), "y");
  TClientDataSet missing;
  // Creating the provider and setting it are outside EXPECT_THROW, so a missing table must first
  // show itself in Open().
  missing.SetProvider(backend->Provider("nada", TUpdateMode::upWhereKeyOnly));
  EXPECT_THROW(missing.Open(), db::EDatabaseError);
}

// Every column type a provider maps, in a table without a key: each row is
// found by all its original values, NULL matching NULL, so every value must
// come back from the database exactly as it was sent.
TEST_P(ProviderCases, EveryMappedTypeAndNullGoesAndComesBackAndFindsItsRow) {
  struct TypeCase {
    std::string column;  // through ColumnType
    TFieldType type;
    TVariant value;
  };
  // The values are picked to expose lossy conversions. 9007199254740993 is 2^53 + 1, which a
  // double would round to ...992; 0.1 + 0.2 needs 17 significant digits; the timestamp carries 250
  // milliseconds; the bytes include a NUL, a quote and a backslash, so their length, 6, is given
  // explicitly.
  const TypeCase kTypes[] = {
      {"INTEGER", TFieldType::ftInteger, TVariant(std::int64_t{-2147483647 - 1})},
      {"SMALLINT", TFieldType::ftInteger, TVariant(-32768)},
      {"BIGINT", TFieldType::ftLargeint, TVariant(std::int64_t{9007199254740993})},
      {"double", TFieldType::ftFloat, TVariant(0.1 + 0.2)},
      {"NUMERIC(12,4)", TFieldType::ftFloat, TVariant(12.25)},
      {"TEXT", TFieldType::ftString, TVariant("Jo\xC3\xA3o 'x' \"y\" \\z")},
      {"VARCHAR(40)", TFieldType::ftString, TVariant("Ana")},
      {"BOOLEAN", TFieldType::ftBoolean, TVariant(true)},
      {"DATE", TFieldType::ftDateTime, TVariant(rtl::EncodeDateTime({2024, 3, 7}))},
      {"timestamp", TFieldType::ftDateTime, TVariant(rtl::EncodeDateTime({2024, 3, 7, 9, 5, 3, 250}))},
      {"bytes", TFieldType::ftBlob, TVariant(std::string("\0\x01\xFF'\\x", 6))},
  };
  const std::string types = fresh_name("tipos");
  std::string columns;
  for (std::size_t i = 0; i < std::size(kTypes); ++i)
    columns += (i ? ", v" : "v") + std::to_string(i) + " " + backend->ColumnType(kTypes[i].column);
  backend->Execute("CREATE TABLE " + types + " (" + columns + ")");

  // A fatal assertion inside a lambda only leaves the lambda, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  auto open = [&](TClientDataSet& d) {
    d.SetProvider(backend->Provider(types, TUpdateMode::upWhereKeyOnly));  // no key: all values
    d.Open();
    ASSERT_EQ(d.Fields().Count(), std::size(kTypes));
    for (std::size_t i = 0; i < std::size(kTypes); ++i) EXPECT_EQ(d.Fields()[i].DataType(), kTypes[i].type) << i;
  };
  {
    TClientDataSet d;
    ASSERT_NO_FATAL_FAILURE(open(d));
    d.Append();
    for (std::size_t i = 0; i < std::size(kTypes); ++i) d.Fields()[i].SetValue(kTypes[i].value);
    d.Post();
    d.Append();  // every field null
    d.Post();
    ASSERT_EQ(d.ApplyUpdates(0), 0);
  }
  {
    TClientDataSet d;
    ASSERT_NO_FATAL_FAILURE(open(d));
    ASSERT_EQ(d.RecordCount(), 2u);
    for (d.First(); !d.Eof(); d.Next()) {
      // Without a key the order of the two rows is not fixed, so the first field tells which one
      // this is.
      bool nulls = d.Fields()[0].IsNull();
      for (std::size_t i = 0; i < std::size(kTypes); ++i) {
        if (nulls) {
          EXPECT_TRUE(d.Fields()[i].IsNull()) << i;
          continue;
        }
        EXPECT_EQ(d.Fields()[i].Value().storage(), kTypes[i].value.storage())
            << i << ": " << d.Fields()[i].AsString() << " for " << db::VarToStr(kTypes[i].value);
      }
      // One field changes in each row, and the update has to find its row by all eleven original
      // values. A value that came back slightly different, or a NULL compared with plain "=",
      // would match nothing and make the apply below report an error.
      d.Edit();
      if (nulls) d.Fields()[0].SetAsInteger(1);
      else d.Fields()[6].SetAsString("Bia");
      d.Post();
    }
    ASSERT_EQ(d.ApplyUpdates(0), 0);
  }
  // The second row's v6 is still null and reads as empty text, which leaves "1:" before the row's
  // space.
  EXPECT_EQ(backend->Rows("SELECT v0, v6 FROM " + types + " ORDER BY v0"), "-2147483648:Bia 1: ");
  {
    // A new dataset loads the updated values as its originals, so the deletes also match rows by
    // every column, one of them mostly null.
    TClientDataSet d;
    ASSERT_NO_FATAL_FAILURE(open(d));
    while (!d.IsEmpty()) d.Delete();
    ASSERT_EQ(d.ApplyUpdates(0), 0);
  }
  EXPECT_EQ(backend->Rows("SELECT COUNT(*) FROM " + types), "0 ");
}

}  // namespace
}  // namespace tarvel_test
