#pragma once
// The scratch PostgreSQL server the tests of one program share: started by
// the first test that asks for it, stopped when the program's tests end.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/postgres_server.h"

namespace tarvel_test {

// Null when the server binaries cannot be found (`why` then says so). Raises
// std::runtime_error when they are there but the server does not start.
PostgresServer* SharedPostgres(std::string& why);

}  // namespace tarvel_test

// In a test body: `server` is the shared server, or the test is skipped.
#define TARVEL_REQUIRE_POSTGRES(server)                               \
  std::string server##_why;                                           \
  tarvel_test::PostgresServer* server = tarvel_test::SharedPostgres(server##_why); \
  if (!server) GTEST_SKIP() << server##_why
