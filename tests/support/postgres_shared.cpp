#include "tests/support/postgres_shared.h"

#include <memory>

namespace tarvel_test {

namespace {

std::unique_ptr<PostgresServer>& shared() {
  static std::unique_ptr<PostgresServer> server;
  return server;
}

// Stops the server after the last test, while the thread that started it
// (and whose end would stop it too) is still running.
class StopAtTheEnd : public testing::Environment {
 public:
  void TearDown() override { shared().reset(); }
};

[[maybe_unused]] testing::Environment* const kStop = testing::AddGlobalTestEnvironment(new StopAtTheEnd);

}  // namespace

PostgresServer* SharedPostgres(std::string& why) {
  if (!shared()) {
    auto binaries = PostgresServer::FindBinaries();
    if (!binaries) {
      why = "PostgreSQL server binaries not found (no pg_config --bindir, no /usr/lib/postgresql/N/bin): "
            "install the package postgresql (scripts/bootstrap)";
      return nullptr;
    }
    shared() = std::make_unique<PostgresServer>(*binaries);
  }
  return shared().get();
}

}  // namespace tarvel_test
