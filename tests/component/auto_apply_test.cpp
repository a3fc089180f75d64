// The automatic apply of a change the database refuses, on SQLite and on a
// scratch PostgreSQL server: without an OnReconcileError handler Post raises
// the database's message once the post is done and the change stays in the
// log; with a handler the handler hears of it and Post returns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component/ClientDataSetZARN.h"
#include "platform/db/postgresql_provider.h"
#include "platform/db/sqlite_provider.h"
#include "tests/support/postgres_shared.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace db = platform::db;
using tarvel_test::ScratchDir;

struct Database {
  const char* name;
  // A table (codigo a key, nome NOT NULL) and a provider for it; null when
  // the database cannot be had here (`why` says why).
  std::shared_ptr<db::TProvider> (*open)(const ScratchDir& dir, std::string& why);
  const char* refused;  // the database's message for the empty nome
};

std::shared_ptr<db::TProvider> sqlite(const ScratchDir& dir, std::string&) {
  const std::string path = (dir.path() / "dados.db").string();
  db::TSQLiteProvider(path, "").Execute("CREATE TABLE clientes (codigo INTEGER PRIMARY KEY, nome TEXT NOT NULL)");
  return std::make_shared<db::TSQLiteProvider>(path, "clientes");
}

std::shared_ptr<db::TProvider> postgresql(const ScratchDir&, std::string& why) {
  tarvel_test::PostgresServer* server = tarvel_test::SharedPostgres(why);
  if (!server) return nullptr;
  static int tables = 0;
  const std::string table = "recusas" + std::to_string(++tables);
  server->Query("CREATE TABLE " + table + " (codigo integer PRIMARY KEY, nome text NOT NULL)");
  return std::make_shared<db::TPostgreSQLProvider>(server->ConnectionString(), table);
}

class AutoApplyRefused : public testing::TestWithParam<Database> {};

TEST_P(AutoApplyRefused, RaisesFromPostWithoutAHandlerAndReportsToOne) {
  ScratchDir dir;
  std::string why;
  auto provider = GetParam().open(dir, why);
  if (!provider) GTEST_SKIP() << why;
  component::TClientDataSetZARN d;
  d.SetName("Clientes");
  d.SetProvider(provider);
  d.Open();
  d.SetAutoApplyUpdates(true);
  d.SetAuditar(true);
  const std::string refused = GetParam().refused;

  d.Append();
  d.FieldByName("codigo").SetAsInteger(7);  // nome left empty
  try {
    d.Post();
    ADD_FAILURE() << "the refused insertion was not raised";
  } catch (const db::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Cannot apply the insertion of the record (codigo = 7): " + refused);
  }
  // The post itself is done and audited; the change waits in the log.
  EXPECT_EQ(d.State(), db::TDataSetState::dsBrowse);
  EXPECT_EQ(d.RecordCount(), 1u);
  EXPECT_EQ(d.ChangeCount(), 1u);
  EXPECT_EQ(d.GetLogClientDataSet().Count(), 5u);

  // Mended, a later post applies it: nothing was lost.
  d.Edit();
  d.FieldByName("nome").SetAsString("Ana");
  EXPECT_NO_THROW(d.Post());
  EXPECT_EQ(d.ChangeCount(), 0u);

  // With a handler, as ever: it hears of the refusal and Post returns.
  std::vector<std::string> heard;
  d.OnReconcileError = [&](db::TClientDataSet&, const db::TReconcileError& e) {
    heard.push_back(e.message);
    EXPECT_EQ(e.error_kind, db::TErrorKind::ekConstraint);
    return db::TReconcileAction::raSkip;
  };
  d.Append();
  d.FieldByName("codigo").SetAsInteger(8);
  EXPECT_NO_THROW(d.Post());
  EXPECT_EQ(heard, std::vector<std::string>{refused});
  EXPECT_EQ(d.ChangeCount(), 1u);
}

const Database kDatabases[] = {
    {"SQLite", &sqlite, "NOT NULL constraint failed: clientes.nome"},
    {"PostgreSQL", &postgresql, "null value in column \"nome\" of relation \"recusas1\" violates not-null constraint"},
};

inline void PrintTo(const Database& d, std::ostream* out) { *out << d.name; }

std::string name_of(const testing::TestParamInfo<Database>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Databases, AutoApplyRefused, testing::ValuesIn(kDatabases), name_of);

}  // namespace
