// Writes audit entries in a loop, for the tests of several writers of one
// log file. Usage: zarn_log_writer <directory> <component name> <count> <tag>
// Each entry inserts CODIGO = i and NOME = <tag>-i for i = 0, 1, ...;
// a count of 0 writes until the process is killed. Prints "ready" after
// the first entry.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "component/ClientDataSetZARN.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <directory> <name> <count> <tag>\n", argv[0]);
    return 2;
  }
  if (::chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  long count = std::strtol(argv[3], nullptr, 10);
  std::string tag = argv[4];
  try {
    component::TClientDataSetZARN d;
    d.SetName(argv[2]);
    d.FieldDefs().Add("CODIGO", platform::db::TFieldType::ftInteger);
    d.FieldDefs().Add("NOME", platform::db::TFieldType::ftString);
    d.CreateDataSet();
    d.SetAuditar(true);
    for (long i = 0; count == 0 || i < count; ++i) {
      d.Append();
      d.FieldByName("CODIGO").SetAsLargeInt(i);
      d.FieldByName("NOME").SetAsString(tag + "-" + std::to_string(i));
      d.Post();
      if (i == 0) {
        std::puts("ready");
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
