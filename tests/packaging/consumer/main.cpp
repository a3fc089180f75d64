// Uses TClientDataSetZARN as an application would: a SQLite table, every
// change applied at once and audited, deletions refused. Exit status 0 only
// when the refusal, the table and the audit log are what they should be.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "component/ClientDataSetZARN.h"
#include "platform/db/sqlite_provider.h"
#include "platform/rtl/exception.h"

namespace db = platform::db;

int main() {
  std::remove("consumer.db");
  std::remove("LogPedidos.txt");
  auto provider = std::make_shared<db::TSQLiteProvider>("consumer.db", "pedidos");
  provider->Execute("CREATE TABLE pedidos (codigo INTEGER PRIMARY KEY, item TEXT NOT NULL)");

  component::TClientDataSetZARN pedidos;
  pedidos.SetName("Pedidos");
  pedidos.SetProvider(provider);
  pedidos.SetAuditar(true);
  pedidos.SetAutoApplyUpdates(true);
  pedidos.SetBloquear({component::TBloqueio::bqDelecao});
  pedidos.Open();
  pedidos.Append();
  pedidos.FieldByName("item").SetAsString("caneta");
  pedidos.Post();

  std::string refusal;
  try {
    pedidos.Delete();
  } catch (const platform::rtl::Exception& e) {
    refusal = e.Message();
  }

  db::TClientDataSet look;
  look.SetProvider(std::make_shared<db::TSQLiteProvider>("consumer.db", "pedidos"));
  look.Open();
  const std::string row = look.Eof() ? "" : look.FieldByName("item").AsString();
  std::ifstream log_file("LogPedidos.txt", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());

  // The refusal text is code page 1252: "Não é permitido exclusão."
  const bool ok = refusal == "N\xE3o \xE9 permitido exclus\xE3o." && row == "caneta" &&
                  log.find("REGISTRO INSERIDO") != std::string::npos && log.find("+ item = caneta") != std::string::npos;
  std::printf("refusal %s, row '%s', audit log %zu bytes: %s\n", refusal.empty() ? "missing" : "raised", row.c_str(),
              log.size(), ok ? "ok" : "WRONG");
  return ok ? 0 : 1;
}
