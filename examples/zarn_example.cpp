// The audited client dataset at work: opens the table clientes through a
// provider, audits every change to LogClientes.txt, applies each change to
// the database at once, and refuses deletions.
//
// Usage: zarn-example [--database DATABASE]
//   DATABASE: a SQLite file (default exemplo.db, created if missing), or a
//   PostgreSQL connection string: a URI (postgresql://user@host/db) or
//   key=value pairs (host=/run/postgresql dbname=app).
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "component/ClientDataSetZARN.h"
#include "platform/db/postgresql_provider.h"
#include "platform/db/sqlite_provider.h"
#include "platform/rtl/cp1252.h"

namespace db = platform::db;
namespace rtl = platform::rtl;
using component::TBloqueio;
using component::TClientDataSetZARN;

namespace {

bool is_postgresql(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0 ||
         database.find('=') != std::string::npos;
}

// A provider for the table clientes, created with two rows if missing.
std::shared_ptr<db::TProvider> open_clientes(const std::string& database) {
  if (is_postgresql(database)) {
    auto provider = std::make_shared<db::TPostgreSQLProvider>(database, "clientes");
    provider->Execute(
        "CREATE TABLE IF NOT EXISTS clientes (codigo serial PRIMARY KEY, nome text NOT NULL);"
        "INSERT INTO clientes VALUES (1, 'Ana'), (2, 'Bruno') ON CONFLICT DO NOTHING;"
        // The rows above were given their keys; new rows get the next ones.
        "SELECT setval(pg_get_serial_sequence('clientes', 'codigo'), (SELECT max(codigo) FROM clientes))");
    return provider;
  }
  auto provider = std::make_shared<db::TSQLiteProvider>(database, "clientes");
  provider->Execute(
      "CREATE TABLE IF NOT EXISTS clientes (codigo INTEGER PRIMARY KEY, nome TEXT NOT NULL);"
      "INSERT OR IGNORE INTO clientes VALUES (1, 'Ana'), (2, 'Bruno');");
  return provider;
}

void print_table(const std::shared_ptr<db::TProvider>& provider) {
  db::TClientDataSet look;
  look.SetProvider(provider);
  look.Open();
  std::printf("Table clientes:\n");
  for (look.First(); !look.Eof(); look.Next())
    std::printf("  %s | %s\n", look.FieldByName("codigo").AsString().c_str(), look.FieldByName("nome").AsString().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string database = "exemplo.db";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--database") == 0 && i + 1 < argc) {
      database = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("Usage: zarn-example [--database DATABASE]\n"
                  "  DATABASE: a SQLite file (default exemplo.db), or a PostgreSQL connection string\n"
                  "  (postgresql://user@host/db, or key=value pairs such as \"host=/run/postgresql dbname=app\")\n");
      return 0;
    } else if (argv[i][0] != '-') {
      database = argv[i];  // the database as the one argument, as before --database
    } else {
      std::fprintf(stderr, "zarn-example: unknown argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  try {
    auto provider = open_clientes(database);

    TClientDataSetZARN clientes;
    clientes.SetName("Clientes");
    clientes.SetProvider(provider);
    clientes.SetAuditar(true);
    clientes.SetAutoApplyUpdates(true);
    clientes.SetBloquear({TBloqueio::bqDelecao});
    clientes.Open();

    clientes.Append();  // the database assigns the key
    clientes.FieldByName("nome").SetAsString("Jo\xC3\xA3o");
    clientes.Post();

    clientes.First();
    clientes.Edit();
    clientes.FieldByName("nome").SetAsString("Ana Maria");
    clientes.Post();

    try {
      clientes.Delete();
    } catch (const rtl::Exception& refused) {
      std::printf("Delete refused: %s\n", rtl::cp1252_to_utf8(refused.Message()).c_str());
    }

    print_table(provider);
    std::printf("Audit log %s:\n", clientes.LogFileName().c_str());
    for (const auto& line : clientes.GetLogClientDataSet())
      std::printf("%s\n", rtl::cp1252_to_utf8(line).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn-example: %s\n", e.what());
    return 1;
  }
  return 0;
}
