#pragma once
// A database the table of provider cases runs against: it hands out
// providers, runs set-up SQL and reads back what really reached the
// database through a connection of its own.
#include <memory>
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
  // What differs between the dialects, `sqlite` or `postgresql`.
  virtual std::string Pick(const std::string& sqlite, const std::string& postgresql) const = 0;
};

// Null when the database cannot be had here; `why` then says why.
using ProviderBackendFactory = std::unique_ptr<ProviderBackend> (*)(std::string& why);

class ProviderCases : public testing::TestWithParam<ProviderBackendFactory> {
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
