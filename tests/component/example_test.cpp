// The example program does what the documentation shows, on a SQLite file
// and on a PostgreSQL server alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/postgres_shared.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// What the program prints and logs, the same whatever the database.
void expect_the_documented_run(const std::string& out) {
  EXPECT_NE(out.find("Delete refused: N\xC3\xA3o \xC3\xA9 permitido exclus\xC3\xA3o.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Table clientes:\n  1 | Ana Maria\n  2 | Bruno\n  3 | Jo\xC3\xA3o\n"), std::string::npos) << out;
  // The log, in code page 1252, with the timestamps masked.
  std::string log = tarvel_test::ReadBytes("LogClientes.txt");
  log = std::regex_replace(log, std::regex(R"(\* \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)"), "* TIME");
  const std::string sep(56, '_');
  EXPECT_EQ(log, sep + "\r\n* TIME\r\n  REGISTRO INSERIDO\r\n  + codigo = \r\n  + nome = Jo\xE3o\r\n" + sep +
                     "\r\n* TIME\r\n  nome = Ana Maria\r\n");
}

TEST(ZarnExample, AuditsAppliesAndRefusesDeletionOnASQLiteFile) {
  tarvel_test::ScratchDir dir;
  expect_the_documented_run(run(ZARN_EXAMPLE));
}

TEST(ZarnExample, RunsTheSameScenarioOnAPostgreSQLServer) {
  TARVEL_REQUIRE_POSTGRES(server);
  tarvel_test::ScratchDir dir;
  server->Query("DROP TABLE IF EXISTS clientes");
  expect_the_documented_run(run(std::string(ZARN_EXAMPLE) + " --database '" + server->TcpConnectionString() + "' 2>&1"));
  EXPECT_EQ(server->Query("SELECT codigo, nome FROM clientes ORDER BY codigo"),
            "1|Ana Maria|\n2|Bruno|\n3|Jo\xC3\xA3o|\n");
}

}  // namespace
