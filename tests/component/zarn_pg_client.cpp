// A TClientDataSetZARN on a PostgreSQL table, driven line by line from
// stdin, for the tests of several processes sharing one table.
// Usage: zarn_pg_client <directory> <connection string> <table>
// The component, named Clientes, audits (Log file in <directory>), applies
// after every post with rows found by all their original values, and
// answers each command with one line:
//   open                 -> "rows N"
//   edit <codigo> <nome> -> "ok" or "conflict <message>", then " pending N"
//   insert <count> <tag> -> "inserted N": rows with nome <tag>-0, <tag>-1, ...
//                           and a key the database assigns
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "component/ClientDataSetZARN.h"
#include "platform/db/postgresql_provider.h"

namespace db = platform::db;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <directory> <connection string> <table>\n", argv[0]);
    return 2;
  }
  if (::chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  try {
    component::TClientDataSetZARN d;
    d.SetName("Clientes");
    d.SetProvider(std::make_shared<db::TPostgreSQLProvider>(argv[2], argv[3], db::TUpdateMode::upWhereAll));
    d.SetAuditar(true);
    d.SetAutoApplyUpdates(true);
    std::vector<std::string> conflicts;
    d.OnReconcileError = [&](db::TClientDataSet&, const db::TReconcileError& e) {
      conflicts.push_back(e.message);
      return db::TReconcileAction::raSkip;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      if (command == "open") {
        d.Open();
        std::cout << "rows " << d.RecordCount() << std::endl;
      } else if (command == "edit") {
        long codigo = 0;
        std::string nome;
        in >> codigo >> nome;
        conflicts.clear();
        if (!d.Locate("codigo", db::TVariant(std::int64_t{codigo}))) {
          std::cout << "missing " << codigo << std::endl;
          continue;
        }
        d.Edit();
        d.FieldByName("nome").SetAsString(nome);
        d.Post();
        std::cout << (conflicts.empty() ? "ok" : "conflict " + conflicts[0]) << " pending " << d.ChangeCount()
                  << std::endl;
      } else if (command == "insert") {
        long count = 0;
        std::string tag;
        in >> count >> tag;
        for (long i = 0; i < count; ++i) {
          d.Append();
          d.FieldByName("nome").SetAsString(tag + "-" + std::to_string(i));
          d.Post();
        }
        std::cout << "inserted " << count << " pending " << d.ChangeCount() << std::endl;
      } else {
        std::cout << "unknown " << command << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
