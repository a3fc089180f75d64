// Applies per second of one-row changes through the two providers: a
// TClientDataSet edits (or inserts) one row and ApplyUpdates(0) sends it, one
// transaction each. SQLite: a database file with SQLite's defaults (rollback
// journal, synchronous FULL). PostgreSQL: a scratch server of its own on
// 127.0.0.1 over TCP, with its defaults for durability (fsync on,
// synchronous_commit on), started by this program as the user postgres when
// run as root and stopped at its end. Both write to the same disk.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/db/client_data_set.h"
#include "platform/db/postgresql_provider.h"
#include "platform/db/sqlite_provider.h"
#include "tests/support/postgres_server.h"

namespace {

namespace db = platform::db;
namespace fs = std::filesystem;

// A table whose key the database assigns, with the row 1.
const char* const kSqliteTable =
    "CREATE TABLE bench (codigo INTEGER PRIMARY KEY, nome TEXT NOT NULL, saldo REAL);"
    "INSERT INTO bench (nome, saldo) VALUES ('Ana', 0)";
const char* const kPostgresTable =
    "CREATE TABLE bench (codigo serial PRIMARY KEY, nome text NOT NULL, saldo double precision);"
    "INSERT INTO bench (nome, saldo) VALUES ('Ana', 0)";

struct SqliteFile {
  fs::path dir = fs::temp_directory_path() / ("tarvel-provider-bench-" + std::to_string(::getpid()));
  std::string path = (dir / "bench.db").string();
  SqliteFile() {
    fs::create_directories(dir);
    db::TSQLiteProvider(path, "").Execute(kSqliteTable);
  }
  ~SqliteFile() { fs::remove_all(dir); }
};

// The server, started on first use; null (with `why`) when it cannot be had.
tarvel_test::PostgresServer* postgres(std::string& why) {
  static std::unique_ptr<tarvel_test::PostgresServer> server;
  static std::string failure;
  if (!server && failure.empty()) {
    auto binaries = tarvel_test::PostgresServer::FindBinaries();
    try {
      if (!binaries) throw std::runtime_error("PostgreSQL server binaries not found");
      // TARVEL_PROVIDER_BENCH_NO_FLUSH=1: a server without the flushes to
      // disk that make a commit durable, so that round trips and CPU, not
      // the disk, make the figures.
      const char* no_flush = std::getenv("TARVEL_PROVIDER_BENCH_NO_FLUSH");
      server = std::make_unique<tarvel_test::PostgresServer>(*binaries, !(no_flush && *no_flush == '1'));
      server->Query(kPostgresTable);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  why = failure;
  return server.get();
}

std::shared_ptr<db::TProvider> provider(benchmark::State& state, bool postgresql) {
  if (!postgresql) {
    static SqliteFile file;
    return std::make_shared<db::TSQLiteProvider>(file.path, "bench");
  }
  std::string why;
  auto* server = postgres(why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  return std::make_shared<db::TPostgreSQLProvider>(server->TcpConnectionString(), "bench");
}

// range(0): 0 SQLite, 1 PostgreSQL.
void BM_ApplyOneRowEdit(benchmark::State& state) {
  auto p = provider(state, state.range(0) == 1);
  if (!p) return;
  db::TClientDataSet d;
  d.SetProvider(p);
  d.Open();
  d.Locate("codigo", db::TVariant(1));
  std::int64_t n = 0;
  for (auto _ : state) {
    d.Edit();
    d.FieldByName("saldo").SetAsFloat(static_cast<double>(++n));
    d.Post();
    if (d.ApplyUpdates(0) != 0) state.SkipWithError("an edit was not applied");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "PostgreSQL loopback" : "SQLite file");
}
BENCHMARK(BM_ApplyOneRowEdit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ApplyOneRowInsert(benchmark::State& state) {
  auto p = provider(state, state.range(0) == 1);
  if (!p) return;
  db::TClientDataSet d;
  d.SetProvider(p);
  d.Open();
  for (auto _ : state) {
    d.Append();  // the database assigns the key
    d.FieldByName("nome").SetAsString("Bia");
    d.Post();
    if (d.ApplyUpdates(0) != 0) state.SkipWithError("an insert was not applied");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "PostgreSQL loopback" : "SQLite file");
}
BENCHMARK(BM_ApplyOneRowInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor a provider is measured against: the same one-row change as a
// statement prepared once and run in autocommit, through libpq alone, over
// the same kind of connection (TCP loopback) to the same server: one round
// trip and one WAL flush per change. range(0): 0 the edit, 1 the insert.
void BM_PreparedAutocommitBaseline(benchmark::State& state) {
  std::string why;
  auto* server = postgres(why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(server->TcpConnectionString().c_str()), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(c.get()));
    return;
  }
  const bool insert = state.range(0) == 1;
  const char* sql = insert ? "INSERT INTO \"bench\" (\"nome\") VALUES ($1) RETURNING \"codigo\""
                           : "UPDATE \"bench\" SET \"saldo\" = $1 WHERE \"codigo\" = $2";
  PGresult* prepared = PQprepare(c.get(), "change", sql, insert ? 1 : 2, nullptr);
  const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  PQclear(prepared);
  if (!ok) {
    state.SkipWithError(PQerrorMessage(c.get()));
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    std::string first = insert ? std::string("Bia") : std::to_string(++n);
    const char* values[] = {first.c_str(), "1"};
    PGresult* r = PQexecPrepared(c.get(), "change", insert ? 1 : 2, values, nullptr, nullptr, 0);
    auto status = PQresultStatus(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) state.SkipWithError("a change was not applied");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(insert ? "insert, PostgreSQL loopback" : "edit, PostgreSQL loopback");
}
BENCHMARK(BM_PreparedAutocommitBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
