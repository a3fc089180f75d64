#pragma once
// A provider for one table of a PostgreSQL database, over libpq. Every
// statement it runs is built from quoted identifiers and bound parameters,
// never from values.
#include <memory>
#include <string>

#include "platform/db/provider.h"

struct pg_conn;

namespace platform::db {

namespace detail {
struct TSqlDialect;
}

class TPostgreSQLProvider final : public TProvider {
 public:
  // Connects with `connection_string`, a URI ("postgresql://user@host/db")
  // or key=value pairs ("host=/run/postgresql dbname=app"). EDatabaseError
  // when it cannot. Messages never show the password. `table_name` is one
  // name, looked up through the session's search_path (a connection string
  // can set it: options=-csearch_path=app).
  TPostgreSQLProvider(std::string connection_string, std::string table_name,
                      TUpdateMode update_mode = TUpdateMode::upWhereKeyOnly);
  ~TPostgreSQLProvider() override;

  // The table's columns in declaration order (integer types, numeric and
  // floating point, boolean, date and timestamp, bytea and text types;
  // primary key columns are the key) and all its rows, in key order.
  TDataPacket GetRecords() override;
  // Inserts, updates (only the changed columns) and deletes in one
  // transaction. A row is found by its key (by every original value with
  // upWhereAll, or when the table has no primary key, NULL matching NULL);
  // an update or delete that finds no row is a conflict. An inserted row
  // whose one key column has a default (serial, identity) and was left null
  // gets the key the database assigned.
  // A connection that is lost (the server restarted, the connection was
  // ended) raises EDatabaseError with the server's message and changes
  // nothing; the next call connects again.
  TApplyResult ApplyUpdates(const TFieldDefs& defs, std::span<const TChange> changes, int max_errors) override;

  // How the provider writes the statements of a change log.
  static const detail::TSqlDialect& Dialect() noexcept;

  // Runs SQL text that takes no parameters (schema set-up and the like);
  // several statements separated by ";" run in one transaction.
  void Execute(const std::string& sql);

  // Where the provider connects, for messages: database, user, host and
  // port, never the password.
  std::string Target() const;

 private:
  struct Closer {
    void operator()(pg_conn* connection) const noexcept;
  };
  pg_conn* connection();
  [[noreturn]] void fail(const std::string& what, std::string server_message) const;
  void connect();

  std::string connection_string_;
  std::string password_;  // only to keep it out of messages
  std::string table_;
  TUpdateMode update_mode_;
  std::unique_ptr<pg_conn, Closer> connection_;
  std::string generated_key_;  // the one key column the database fills, if any
};

}  // namespace platform::db
