#pragma once
// A provider for one table of a SQLite database. Every statement it runs is
// built from quoted identifiers and bound parameters, never from values.
#include <memory>
#include <string>

#include "platform/db/provider.h"

struct sqlite3;

namespace platform::db {

namespace detail {
struct TSqlDialect;
}

class TSQLiteProvider final : public TProvider {
 public:
  // Opens (or creates) the database file. EDatabaseError when it cannot.
  TSQLiteProvider(const std::string& database_path, std::string table_name,
                  TUpdateMode update_mode = TUpdateMode::upWhereKeyOnly);
  ~TSQLiteProvider() override;

  // The table's columns in declaration order (INTEGER, BIGINT, REAL,
  // BOOLEAN, DATE/DATETIME and text types; primary key columns are the key)
  // and all its rows.
  TDataPacket GetRecords() override;
  // Inserts, updates (only the changed columns) and deletes in one
  // transaction. A row is found by its key (by every original value with
  // upWhereAll, or when the table has no primary key); an update or delete
  // that finds no row is a conflict. An inserted row whose one INTEGER key
  // was null gets the key the database assigned.
  TApplyResult ApplyUpdates(const TFieldDefs& defs, std::span<const TChange> changes, int max_errors) override;

  // How the provider writes the statements of a change log.
  static const detail::TSqlDialect& Dialect() noexcept;

  // Runs SQL text that takes no parameters (schema set-up and the like).
  void Execute(const std::string& sql);
  sqlite3* Handle() const noexcept { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::string table_;
  TUpdateMode update_mode_;
  std::string rowid_column_;  // the INTEGER PRIMARY KEY column, if any
};

}  // namespace platform::db
