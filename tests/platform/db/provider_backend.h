#pragma once
// A database the table of provider cases runs against: it hands out
// providers, runs set-up SQL and reads back what really reached the
// database through a connection of its own.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/db/provider.h"

namespace tarvel_test {

class ProviderBackend {
 public:
  virtual ~ProviderBackend() = default;
  virtual std::shared_ptr<platform::db::TProvider> Provider(const std::string& table,
                                                            platform::db::TUpdateMode mode) = 0;
  // One or more statements, through a connection of its own.
  virtual void Execute(const std::string& sql) = 0;
  // The rows of a query: fields joined by ":", each row followed by " ".
  virtual std::string Rows(const std::string& sql) = 0;
  // This database's column type for a type of the cases: "generated key" (a
  // whole-number primary key the database assigns when left null), "double",
  // "timestamp", "bytes"; any other name is the same in every database.
  virtual std::string ColumnType(const std::string& type) const = 0;
  // After rows with the keys 1 to `largest` were inserted with their keys:
  // whatever makes `largest` + 1 the next key the database assigns.
  virtual void KeysGiven(const std::string& table, int largest) = 0;
  // True when the database assigns one more than the largest key in the
  // table, false when it counts on from the last key it assigned itself.
  virtual bool AssignsAfterLargestKey() const = 0;
};

// A database by name, and how to get it: null when it cannot be had here,
// `why` then says why.
struct ProviderDatabase {
  const char* name;
  std::unique_ptr<ProviderBackend> (*open)(std::string& why);
};
// Test names show the database's name, never an address.
inline void PrintTo(const ProviderDatabase& database, std::ostream* out) { *out << database.name; }

class ProviderCases : public testing::TestWithParam<ProviderDatabase> {
 protected:
  void SetUp() override;
  // A fresh table "clientesN" (CODIGO a key the database assigns, NOME,
  // SALDO, ATIVO, DESDE) with three rows; each test has tables of its own.
  void create_clientes();
  std::shared_ptr<platform::db::TProvider> provider(
      platform::db::TUpdateMode mode = platform::db::TUpdateMode::upWhereKeyOnly);
  // The table as "CODIGO:NOME " in key order.
  std::string rows();
  // A name no other table of this program has.
  static std::string fresh_name(const std::string& stem);

  std::unique_ptr<ProviderBackend> backend;
  std::string table;
};

}  // namespace tarvel_test
