// The audited client dataset at work: opens a SQLite table through the
// provider, audits every change to LogClientes.txt, applies each change to
// the database at once, and refuses deletions.
//
// Usage: zarn-example [database file]   (default: exemplo.db, created if missing)
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "component/ClientDataSetZARN.h"
#include "platform/db/sqlite_provider.h"
#include "platform/rtl/cp1252.h"

namespace db = platform::db;
namespace rtl = platform::rtl;
using component::TBloqueio;
using component::TClientDataSetZARN;

namespace {

void print_table(const std::string& path) {
  db::TClientDataSet look;
  look.SetProvider(std::make_shared<db::TSQLiteProvider>(path, "clientes"));
  look.Open();
  std::printf("Table clientes:\n");
  for (look.First(); !look.Eof(); look.Next())
    std::printf("  %s | %s\n", look.FieldByName("codigo").AsString().c_str(), look.FieldByName("nome").AsString().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "exemplo.db";
  try {
    auto provider = std::make_shared<db::TSQLiteProvider>(path, "clientes");
    provider->Execute(
        "CREATE TABLE IF NOT EXISTS clientes (codigo INTEGER PRIMARY KEY, nome TEXT NOT NULL);"
        "INSERT OR IGNORE INTO clientes VALUES (1, 'Ana'), (2, 'Bruno');");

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

    print_table(path);
    std::printf("Audit log %s:\n", clientes.LogFileName().c_str());
    for (const auto& line : clientes.GetLogClientDataSet())
      std::printf("%s\n", rtl::cp1252_to_utf8(line).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn-example: %s\n", e.what());
    return 1;
  }
  return 0;
}
