// The SQL text the providers send for each kind of change: quoted names,
// parameters in order, and the dialects' differences.
#include "platform/db/detail/change_sql.h"

#include "platform/db/postgresql_provider.h"
#include "platform/db/sqlite_provider.h"

#include <gtest/gtest.h>

namespace platform::db::detail {
namespace {

// CODIGO (key), NOME, "o""dd" (a name to quote).
TFieldDefs defs() {
  // The positions 0, 1 and 2 of these fields are the indexes that the expected parameter lists
  // below use.
  TFieldDefs d;
  d.Add("CODIGO", TFieldType::ftInteger).in_key = true;
  d.Add("NOME", TFieldType::ftString);
  d.Add("o\"dd", TFieldType::ftFloat);
  return d;
}

TEST(ChangeSql, EachChangeIsOneStatementOfQuotedNamesAndParameters) {
  const TFieldDefs d = defs();
  // A change holds the original values first and the new ones second. An insertion has no original
  // values and a deletion no new ones.
  const TChange insert{TUpdateKind::ukInsert, {}, {TVariant(7), TVariant("Ana"), TVariant()}};
  const TChange insert_no_key{TUpdateKind::ukInsert, {}, {TVariant(), TVariant("Ana"), TVariant()}};
  const TChange modify{TUpdateKind::ukModify, {TVariant(7), TVariant("Ana"), TVariant()},
                       {TVariant(7), TVariant("Bia"), TVariant(1.5)}};
  const TChange modify_key{TUpdateKind::ukModify, {TVariant(7), TVariant("Ana"), TVariant()},
                           {TVariant(8), TVariant("Ana"), TVariant()}};
  const TChange remove{TUpdateKind::ukDelete, {TVariant(7), TVariant("Ana"), TVariant()}, {}};
  // With CODIGO as the key this gives {0}, while upWhereAll below gives {0, 1, 2}.
  const std::vector<std::size_t> by_key = match_fields(d, TUpdateMode::upWhereKeyOnly);
  const std::vector<std::size_t> by_all = match_fields(d, TUpdateMode::upWhereAll);
  struct Case {
    // The cases hold references, so the dialects, changes and match lists must outlive the table.
    const TSqlDialect& dialect;
    const TChange& change;
    const std::vector<std::size_t>& match;
    // Index of the field the database can fill itself. When it is given and the new value is null,
    // the column is left out and asked back with RETURNING. Otherwise a null key is sent like any
    // other value, as the SQLite case shows.
    std::optional<std::size_t> generated;
    std::string sql;
    std::vector<std::size_t> fields;  // of the parameters, in order
    std::size_t sets = 0;             // of an update: how many of them set a field
  };
  const TSqlDialect& sqlite = TSQLiteProvider::Dialect();
  const TSqlDialect& pg = TPostgreSQLProvider::Dialect();
  const Case cases[] = {
      {sqlite, insert, by_key, {}, R"(INSERT INTO "t" ("CODIGO", "NOME", "o""dd") VALUES (?, ?, ?))", {0, 1, 2}},
      {pg, insert, by_key, 0, R"(INSERT INTO "t" ("CODIGO", "NOME", "o""dd") VALUES ($1, $2, $3))", {0, 1, 2}},
      {pg, insert_no_key, by_key, 0, R"(INSERT INTO "t" ("NOME", "o""dd") VALUES ($1, $2) RETURNING "CODIGO")",
       {1, 2}},
      {sqlite, insert_no_key, by_key, {}, R"(INSERT INTO "t" ("CODIGO", "NOME", "o""dd") VALUES (?, ?, ?))",
       {0, 1, 2}},
      // Only the changed fields are set; the row is found by its key...
      {pg, modify, by_key, 0, R"(UPDATE "t" SET "NOME" = $1, "o""dd" = $2 WHERE "CODIGO" = $3)", {1, 2, 0}, 2},
      {sqlite, modify, by_key, {}, R"(UPDATE "t" SET "NOME" = ?, "o""dd" = ? WHERE "CODIGO" = ?)", {1, 2, 0}, 2},
      // ...or by every original value, a null one matching null.
      {pg, modify, by_all, 0,
       R"(UPDATE "t" SET "NOME" = $1, "o""dd" = $2 WHERE "CODIGO" = $3 AND "NOME" IS NOT DISTINCT FROM $4)"
       R"( AND "o""dd" IS NOT DISTINCT FROM $5)",
       {1, 2, 0, 1, 2}, 2},
      {sqlite, modify, by_all, {}, R"(UPDATE "t" SET "NOME" = ?, "o""dd" = ? WHERE "CODIGO" = ? AND "NOME" IS ?)"
                                   R"( AND "o""dd" IS ?)",
       {1, 2, 0, 1, 2}, 2},
      {pg, modify_key, by_key, 0, R"(UPDATE "t" SET "CODIGO" = $1 WHERE "CODIGO" = $2)", {0, 0}, 1},
      {pg, remove, by_key, 0, R"(DELETE FROM "t" WHERE "CODIGO" = $1)", {0}},
      {sqlite, remove, by_all, {}, R"(DELETE FROM "t" WHERE "CODIGO" = ? AND "NOME" IS ? AND "o""dd" IS ?)",
       {0, 1, 2}},
  };
  // The table name, field definitions and matching fields go in unchanged, so the cases differ
  // just in dialect, change, match list and generated field.
  for (const Case& c : cases) {
    TChangeStatement s = change_statement(c.dialect, "t", d, c.change, c.match, c.generated);
    EXPECT_EQ(s.sql, c.sql);
    EXPECT_EQ(s.fields, c.fields) << c.sql;
    // The parameters that set or insert carry the new values, those that
    // find the row the original ones.
    ASSERT_EQ(s.values.size(), c.fields.size()) << c.sql;
    // In an insertion all parameters are new values, and in a deletion sets stays 0, so all are
    // original ones. For the update matched by all fields, the fields are {1, 2, 0, 1, 2} with 2
    // sets: "Bia" and 1.5 come from the new values, then 7, "Ana" and null from the original ones.
    const std::size_t sets = c.change.kind == TUpdateKind::ukInsert ? s.values.size() : c.sets;
    for (std::size_t p = 0; p < s.values.size(); ++p) {
      const auto& from = p < sets ? c.change.new_values : c.change.old_values;
      // Compares addresses: the statement points into the change and does not copy its values, so
      // the change must outlive the statement.
      EXPECT_EQ(s.values[p], &from[c.fields[p]]) << c.sql << " parameter " << p;
    }
  }
}

TEST(ChangeSql, AnEditThatChangesNothingSendsNothingAndKeylessTablesMatchEverything) {
  TFieldDefs d = defs();
  const TChange same{TUpdateKind::ukModify, {TVariant(7), TVariant("Ana"), TVariant()},
                     {TVariant("7"), TVariant("Ana"), TVariant()}};  // "7" equals 7 as typed values
  // With no changed field there is nothing to put after SET, and the result is an empty text in
  // place of a statement.
  EXPECT_EQ(change_statement(TPostgreSQLProvider::Dialect(), "t", d, same, match_fields(d, TUpdateMode::upWhereKeyOnly)).sql,
            "");
  // Without a key field, matching by key falls back to all fields. A condition with no fields
  // would otherwise not tell rows apart.
  d[0].in_key = false;
  EXPECT_EQ(match_fields(d, TUpdateMode::upWhereKeyOnly), (std::vector<std::size_t>{0, 1, 2}));
  // CODIGO is null here. An SQL comparison with = does not match null to null, so a field that is
  // not a key is compared with IS NOT DISTINCT FROM.
  const TChange remove{TUpdateKind::ukDelete, {TVariant(), TVariant("Ana"), TVariant()}, {}};
  EXPECT_EQ(change_statement(TPostgreSQLProvider::Dialect(), "t", d, remove, match_fields(d, TUpdateMode::upWhereKeyOnly)).sql,
            R"(DELETE FROM "t" WHERE "CODIGO" IS NOT DISTINCT FROM $1 AND "NOME" IS NOT DISTINCT FROM $2)"
            R"( AND "o""dd" IS NOT DISTINCT FROM $3)");
  // A row of nothing but a key the database fills.
  TFieldDefs key_only;
  // Leaving out the null generated key leaves no column at all. An INSERT with an empty column
  // list is not valid in PostgreSQL, hence DEFAULT VALUES.
  key_only.Add("id", TFieldType::ftInteger).in_key = true;
  const TChange empty{TUpdateKind::ukInsert, {}, {TVariant()}};
  EXPECT_EQ(change_statement(TPostgreSQLProvider::Dialect(), "t", key_only, empty, {}, 0).sql,
            R"(INSERT INTO "t" DEFAULT VALUES RETURNING "id")");
}

TEST(ChangeSql, NamesAreQuotedWholeAndANulIsRefused) {
  // A quote inside a name is doubled, so it cannot end the quoted name early. A name of two quotes
  // becomes four, and with the enclosing pair six.
  for (auto [name, quoted] : {std::pair{"t", R"("t")"}, {R"(a"b)", R"("a""b")"}, {R"(x"; DROP TABLE t; --)",
                                                                                  R"("x""; DROP TABLE t; --")"},
                              {"", R"("")"}, {"\"\"", R"("""""")"}})
    EXPECT_EQ(QuoteIdentifier(name), quoted);
  // The length is given because a view made from the bare literal would end at the NUL and hold
  // just "a".
  EXPECT_THROW(QuoteIdentifier(std::string_view("a\0b", 3)), EDatabaseError);
}

}  // namespace
}  // namespace platform::db::detail
