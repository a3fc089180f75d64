#pragma once
// A provider for one table of a PostgreSQL database, over libpq. Every
// statement it runs is built from quoted identifiers and bound parameters,
// never from values.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/db/provider.h"

struct pg_conn;
struct pg_result;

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
  // One change that touches one row at most (an insert, or a row found by
  // its key) is one statement in a transaction of its own, one round trip;
  // several changes are one transaction between BEGIN and COMMIT.
  // A connection that is lost (the server restarted, the connection was
  // ended) before anything was committed raises EDatabaseError with the
  // server's message and changes nothing; the next call connects again. When
  // it is lost as the changes are committed, the provider connects again and
  // asks the server whether the transaction committed: if so, the apply
  // succeeded; if that cannot be found out (the server cannot be reached,
  // or a lone change's answer was lost, which leaves no transaction to ask
  // about), EUpdateOutcomeUnknown says that the changes may or may not be in
  // the database.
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
  struct ResultCloser {
    void operator()(pg_result* result) const noexcept;
  };
  using Result = std::unique_ptr<pg_result, ResultCloser>;

  pg_conn* connection();
  std::string message(const std::string& what, std::string server_message) const;
  [[noreturn]] void fail(const std::string& what, std::string server_message) const;
  [[noreturn]] void fail_unknown(const std::string& what, std::string server_message) const;
  // Runs a change's statement, prepared on first use (the first
  // kMostPrepared distinct ones) and then only bound and executed.
  // `ran`: false when the statement never went to run (its preparation
  // failed).
  Result execute(const std::string& sql, int n, const char* const* values, const int* lengths, const int* formats,
                 bool& ran);
  // Runs one change's statement on the connection; `done` keeps the answer,
  // `ran` says whether the statement itself was sent to run.
  TChangeResult run_change(const TFieldDefs& defs, const TChange& change, std::span<const std::size_t> match,
                           std::optional<std::size_t> generated_key, Result& done, bool& ran);
  // After COMMIT's answer was lost: connects again and asks the state of
  // the transaction `xact`. True when it committed, false when it did not;
  // EUpdateOutcomeUnknown when that cannot be found out.
  bool committed_after_all(const std::string& xact, const std::string& said);
  void connect();

  std::string connection_string_;
  std::string password_;  // only to keep it out of messages
  std::string table_;
  TUpdateMode update_mode_;
  std::unique_ptr<pg_conn, Closer> connection_;
  std::string generated_key_;  // the one key column the database fills, if any
  static constexpr std::size_t kMostPrepared = 100;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name in the session
  std::string last_words_;     // the server's last notice or warning outside an answer
};

}  // namespace platform::db
