#include "platform/db/postgresql_provider.h"

#include <libpq-fe.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/db/detail/change_sql.h"
#include "platform/db/detail/postgresql_values.h"

namespace platform::db {

namespace {

constexpr std::string_view kProvider = "PostgreSQL provider";


// The table's columns: name, type (a domain's base type), whether it is part
// of the primary key, whether the database fills it when it is left out.
constexpr const char* kColumnsSql =
    "SELECT a.attname,"
    " CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END,"
    " COALESCE(a.attnum = ANY (i.indkey), false),"
    " a.atthasdef OR a.attidentity <> ''"
    " FROM pg_catalog.pg_attribute a"
    " JOIN pg_catalog.pg_type t ON t.oid = a.atttypid"
    " LEFT JOIN pg_catalog.pg_index i ON i.indrelid = a.attrelid AND i.indisprimary"
    " WHERE a.attrelid = pg_catalog.to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped"
    " ORDER BY a.attnum";

// The text forms postgresql_value reads, whatever the server's defaults;
// notices (such as "already exists, skipping") stay off the error stream.
constexpr const char* kSessionSql =
    "SET DateStyle = ISO; SET bytea_output = hex; SET extra_float_digits = 3;"
    " SET client_min_messages = warning";

// libpq's messages end with a line break and go on in indented lines.
std::string one_line(std::string_view text) {
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A connection string that cannot be read is quoted in parts by libpq's
// message, and such a part may hold the password (itself perhaps holding a
// quote): everything from the first quote to the last is left out, but for
// the "=" of "missing "=" after".
std::string without_quoted_parts(std::string_view text) {
  std::size_t first = text.find('"'), last = text.rfind('"');
  if (first == last) return std::string(text.substr(0, first));
  std::string kept(text.substr(0, first));
  if (text.substr(first).starts_with("\"=\" after ")) kept += "\"=\" after ";
  return kept + "\"...\"" + std::string(text.substr(last + 1));
}

bool succeeded(const PGresult* result) {
  auto status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string statement_error(const PGresult* result) {
  if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return primary;
  return one_line(PQresultErrorMessage(result));
}

// Parameters "$1", "$2", ..., NULL matched with "IS NOT DISTINCT FROM", a
// generated key handed back by RETURNING.
std::string numbered(std::size_t n) { return "$" + std::to_string(n); }
const detail::TSqlDialect kDialect{&numbered, " IS NOT DISTINCT FROM ", true};

// By the class of the statement's SQLSTATE.
TErrorKind error_kind(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string_view code = state ? state : "";
  if (code.starts_with("23")) return TErrorKind::ekConstraint;
  if (code.starts_with("22")) return TErrorKind::ekValue;
  if (code == "40001" || code == "40P01") return TErrorKind::ekConflict;  // serialization, deadlock
  if (code.starts_with("08") || code.starts_with("57P")) return TErrorKind::ekConnection;
  return TErrorKind::ekOther;
}

}  // namespace

const detail::TSqlDialect& TPostgreSQLProvider::Dialect() noexcept { return kDialect; }

void TPostgreSQLProvider::Closer::operator()(pg_conn* connection) const noexcept { PQfinish(connection); }
void TPostgreSQLProvider::ResultCloser::operator()(pg_result* result) const noexcept { PQclear(result); }

TPostgreSQLProvider::TPostgreSQLProvider(std::string connection_string, std::string table_name,
                                         TUpdateMode update_mode)
    : connection_string_(std::move(connection_string)), table_(std::move(table_name)), update_mode_(update_mode) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string_.c_str(), &error);
  if (!options) {
    std::string message = error ? without_quoted_parts(one_line(error)) : "out of memory";
    PQfreemem(error);
    throw EDatabaseError(std::string(kProvider) + ": the connection string cannot be read: " + message);
  }
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val) password_ = o->val;
  PQconninfoFree(options);
  connect();
}

TPostgreSQLProvider::~TPostgreSQLProvider() = default;

std::string TPostgreSQLProvider::Target() const {
  PGconn* c = connection_.get();
  if (!c) return {};
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  std::string host = text(PQhost(c));
  return "database \"" + text(PQdb(c)) + "\" as \"" + text(PQuser(c)) + "\" at " + (host.empty() ? "localhost" : host) +
         ":" + text(PQport(c));
}

void TPostgreSQLProvider::fail(const std::string& what, std::string server_message) const {
  throw EDatabaseError(message(what, std::move(server_message)));
}

void TPostgreSQLProvider::fail_unknown(const std::string& what, std::string server_message) const {
  throw EUpdateOutcomeUnknown(message(what, std::move(server_message)));
}

std::string TPostgreSQLProvider::message(const std::string& what, std::string server_message) const {
  std::string text(kProvider);
  if (std::string target = Target(); !target.empty()) text += " (" + target + ")";
  text += ": " + what;
  if (std::string message = one_line(server_message); !message.empty()) text += ": " + message;
  // Short passwords would be found inside ordinary words; libpq never
  // quotes a password in what it says about a readable connection string.
  if (password_.size() >= 4) replace_all(text, password_, "********");
  return text;
}

void TPostgreSQLProvider::connect() {
  // A connection string without connect_timeout waits at most 10 s for an
  // unreachable server; the string's own settings come later and win, but
  // the dataset's text is UTF-8 whatever the string says.
  const char* keywords[] = {"connect_timeout", "dbname", "client_encoding", nullptr};
  const char* values[] = {"10", connection_string_.c_str(), "UTF8", nullptr};
  connection_.reset(PQconnectdbParams(keywords, values, 1));
  if (!connection_) fail("cannot connect", "out of memory");
  if (PQstatus(connection_.get()) != CONNECTION_OK) fail("cannot connect", PQerrorMessage(connection_.get()));
  prepared_.clear();  // a new session has none
  // What the server says outside an answer (its last words when it ends an
  // idle session) is kept for the message, never printed.
  last_words_.clear();
  PQsetNoticeReceiver(
      connection_.get(),
      [](void* self, const PGresult* notice) {
        static_cast<TPostgreSQLProvider*>(self)->last_words_ = one_line(PQresultErrorMessage(notice));
      },
      this);
  Result session(PQexec(connection_.get(), kSessionSql));
  if (!succeeded(session.get())) fail("cannot set up the session", PQerrorMessage(connection_.get()));
}

pg_conn* TPostgreSQLProvider::connection() {
  if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) connect();
  return connection_.get();
}

void TPostgreSQLProvider::Execute(const std::string& sql) {
  PGconn* c = connection();
  Result result(PQexec(c, sql.c_str()));
  if (!succeeded(result.get())) fail("cannot run a statement", PQerrorMessage(c));
}

TDataPacket TPostgreSQLProvider::GetRecords() {
  PGconn* c = connection();
  const std::string reading = "cannot read table \"" + table_ + "\"";
  TDataPacket packet;
  const std::string quoted = detail::QuoteIdentifier(table_);
  const char* name = quoted.c_str();
  Result columns(PQexecParams(c, kColumnsSql, 1, nullptr, &name, nullptr, nullptr, 0));
  if (!succeeded(columns.get())) fail(reading, PQerrorMessage(c));
  int count = PQntuples(columns.get());
  if (count == 0) fail("table \"" + table_ + "\" does not exist", "");
  generated_key_.clear();
  int keys = 0;
  std::string filled_key;
  for (int r = 0; r < count; ++r) {
    auto at = [&](int column) { return std::string_view(PQgetvalue(columns.get(), r, column)); };
    auto type = static_cast<unsigned>(std::strtoul(PQgetvalue(columns.get(), r, 1), nullptr, 10));
    TFieldDef& def = packet.field_defs.Add(std::string(at(0)), detail::postgresql_field_type(type));
    def.in_key = at(2) == "t";
    if (!def.in_key) continue;
    ++keys;
    bool whole_number = def.type == TFieldType::ftInteger || def.type == TFieldType::ftLargeint;
    if (whole_number && at(3) == "t") filled_key = def.name;
  }
  if (keys == 1) generated_key_ = filled_key;

  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < packet.field_defs.Count(); ++i)
    sql += (i ? ", " : "") + detail::QuoteIdentifier(packet.field_defs[i].name);
  sql += " FROM " + quoted;
  // In key order: the server otherwise hands out rows as they lie, and an
  // updated row lies after the others.
  std::string order;
  for (const TFieldDef& def : packet.field_defs)
    if (def.in_key) order += (order.empty() ? " ORDER BY " : ", ") + detail::QuoteIdentifier(def.name);
  sql += order;
  Result rows(PQexec(c, sql.c_str()));
  if (!succeeded(rows.get())) fail(reading, PQerrorMessage(c));
  const int fields = static_cast<int>(packet.field_defs.Count());
  packet.records.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
  for (int r = 0; r < PQntuples(rows.get()); ++r) {
    std::vector<TVariant> record;
    record.reserve(packet.field_defs.Count());
    for (int f = 0; f < fields; ++f) {
      if (PQgetisnull(rows.get(), r, f)) {
        record.emplace_back();
        continue;
      }
      std::string_view text(PQgetvalue(rows.get(), r, f), static_cast<std::size_t>(PQgetlength(rows.get(), r, f)));
      record.push_back(detail::postgresql_value(text, packet.field_defs[static_cast<std::size_t>(f)].type));
    }
    packet.records.push_back(std::move(record));
  }
  return packet;
}

namespace {

// True when the change's statement can touch at most one row: an insert, or
// an update or delete that finds its row by every key field of a table with
// a key. Such a change can run as a transaction of its own: there is no
// second row it could change before a conflict were noticed.
bool at_most_one_row(const TFieldDefs& defs, std::span<const std::size_t> match, const TChange& change) {
  if (change.kind == TUpdateKind::ukInsert) return true;
  bool keyed = false;
  for (std::size_t i = 0; i < defs.Count(); ++i) {
    if (!defs[i].in_key) continue;
    keyed = true;
    if (std::find(match.begin(), match.end(), i) == match.end()) return false;
  }
  return keyed;
}

// The server ended the session before it read what was sent (an
// administrator's or a shutdown's FATAL comes first and the backend exits
// after it): nothing of the statement ran.
bool lost_while_idle(PGconn* c) {
  if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK) return true;
  PQisBusy(c);  // parses what came: a notice reaches the receiver
  char byte;
  const ssize_t n = ::recv(PQsocket(c), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool ended_before_reading(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state && std::string_view(state).starts_with("57P");
}

}  // namespace

TChangeResult TPostgreSQLProvider::run_change(const TFieldDefs& defs, const TChange& change,
                                              std::span<const std::size_t> match,
                                              std::optional<std::size_t> generated_key, Result& done, bool& ran) {
  TChangeResult outcome;
  ran = false;
  auto statement = detail::change_statement(kDialect, table_, defs, change, match, generated_key);
  if (statement.sql.empty()) {  // nothing changed: nothing to send
    outcome.applied = true;
    return outcome;
  }
  const std::size_t n = statement.values.size();
  std::vector<std::optional<std::string>> texts(n);
  std::vector<const char*> values(n, nullptr);
  std::vector<int> lengths(n, 0), formats(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    texts[p] = detail::postgresql_parameter(*statement.values[p]);
    if (!texts[p]) continue;
    values[p] = texts[p]->c_str();
    lengths[p] = static_cast<int>(texts[p]->size());
    if (defs[statement.fields[p]].type == TFieldType::ftBlob) formats[p] = 1;  // bytes as they stand
    else if (texts[p]->find('\0') != std::string::npos)  // text goes NUL-terminated: it would be cut short
      return detail::refused(TErrorKind::ekValue, "A text value cannot hold a NUL character");
  }
  done = execute(statement.sql, static_cast<int>(n), values.data(), lengths.data(), formats.data(), ran);
  if (!succeeded(done.get())) {
    outcome = detail::refused(error_kind(done.get()), statement_error(done.get()));
    if (PQstatus(connection_.get()) != CONNECTION_OK) outcome.error_kind = TErrorKind::ekConnection;
    return outcome;
  }
  if (change.kind != TUpdateKind::ukInsert && std::strcmp(PQcmdTuples(done.get()), "1") != 0)
    return detail::record_changed();
  outcome.applied = true;
  if (PQresultStatus(done.get()) == PGRES_TUPLES_OK && generated_key && PQntuples(done.get()) == 1 &&
      !PQgetisnull(done.get(), 0, 0))
    outcome.assigned.emplace(*generated_key,
                             detail::postgresql_value(PQgetvalue(done.get(), 0, 0), defs[*generated_key].type));
  return outcome;
}

TPostgreSQLProvider::Result TPostgreSQLProvider::execute(const std::string& sql, int n, const char* const* values,
                                                         const int* lengths, const int* formats, bool& ran) {
  PGconn* c = connection_.get();
  ran = true;
  auto known = prepared_.find(sql);
  if (known == prepared_.end() && prepared_.size() < kMostPrepared) {
    std::string name = "tarvel_change_" + std::to_string(prepared_.size() + 1);
    Result made(PQprepare(c, name.c_str(), sql.c_str(), n, nullptr));
    if (!succeeded(made.get())) {  // the change's error, as running it would have said
      ran = false;
      return made;
    }
    known = prepared_.emplace(sql, std::move(name)).first;
  }
  if (known != prepared_.end()) return Result(PQexecPrepared(c, known->second.c_str(), n, values, lengths, formats, 0));
  return Result(PQexecParams(c, sql.c_str(), n, nullptr, values, lengths, formats, 0));
}

TApplyResult TPostgreSQLProvider::ApplyUpdates(const TFieldDefs& defs, std::span<const TChange> changes,
                                               int max_errors) {
  const std::vector<std::size_t> match = detail::match_fields(defs, update_mode_);
  std::optional<std::size_t> generated_key;
  if (auto i = defs.IndexOf(generated_key_); !generated_key_.empty() && i >= 0 && defs[static_cast<std::size_t>(i)].in_key)
    generated_key = static_cast<std::size_t>(i);
  const std::string applying = "cannot apply updates to table \"" + table_ + "\"";
  PGconn* c = connection();
  TApplyResult result;

  // One change that can touch one row at most is one statement in a
  // transaction of its own: one round trip. Should the answer be lost, the
  // change may have been committed or not.
  if (changes.size() == 1 && at_most_one_row(defs, match, changes[0])) {
    // A session the server ended while it was idle left its last words and
    // the end of the stream: known lost before anything is sent.
    last_words_.clear();  // only what comes now counts
    if (lost_while_idle(c)) {
      std::string said = last_words_ + " " + one_line(PQerrorMessage(c));
      EDatabaseError lost(message(applying, said.size() > 1 ? said : "the server closed the connection"));
      connection_.reset();  // the next call connects again
      throw lost;
    }
    Result done;
    bool ran = false;
    bool within = detail::try_changes(changes, max_errors, result, [&](const TChange& change) {
      return run_change(defs, change, match, generated_key, done, ran);
    });
    if (PQstatus(c) != CONNECTION_OK) {
      std::string said = PQerrorMessage(c);
      if (!ran || ended_before_reading(done.get())) fail(applying, said);
      fail_unknown("the outcome of the update to table \"" + table_ +
                       "\" is unknown: the connection was lost before the database answered, so the change may "
                       "or may not be in it",
                   said);
    }
    result.committed = within;
    return result;
  }

  auto run = [&](const char* sql) {
    Result done(PQexec(c, sql));
    if (!succeeded(done.get())) fail(applying, PQerrorMessage(c));
    return done;
  };
  // A failed statement spoils the whole transaction, so where errors are
  // tolerated each change runs inside a savepoint that undoes just it.
  const bool savepoints = max_errors != 0;

  struct Transaction {
    PGconn* connection;
    bool open = true;
    ~Transaction() {
      if (open && PQstatus(connection) == CONNECTION_OK) Result(PQexec(connection, "ROLLBACK"));
    }
  } transaction{c};
  // The transaction's id, taken before COMMIT, tells afterwards whether it
  // committed should COMMIT's answer be lost.
  // (txid_current and txid_status before PostgreSQL 13, their names there.)
  const bool xid8 = PQserverVersion(c) >= 130000;
  Result begun = run(xid8 ? "BEGIN; SELECT pg_catalog.pg_current_xact_id()" : "BEGIN; SELECT pg_catalog.txid_current()");
  const std::string xact = PQntuples(begun.get()) == 1 ? PQgetvalue(begun.get(), 0, 0) : "";

  bool within = detail::try_changes(changes, max_errors, result, [&](const TChange& change) {
    if (savepoints) run("SAVEPOINT change");
    Result done;
    bool ran = false;
    TChangeResult outcome = run_change(defs, change, match, generated_key, done, ran);
    if (PQstatus(c) != CONNECTION_OK) fail(applying, PQerrorMessage(c));  // before COMMIT: nothing is kept
    if (savepoints) run(done && !succeeded(done.get()) ? "ROLLBACK TO SAVEPOINT change" : "RELEASE SAVEPOINT change");
    return outcome;
  });
  transaction.open = false;
  if (!within) {
    run("ROLLBACK");
    return result;
  }
  Result commit(PQexec(c, "COMMIT"));
  if (PQstatus(c) != CONNECTION_OK) {
    // COMMIT was sent and its answer lost: the server may have committed.
    // (Looking it up connects again: `c` is gone after it.)
    const std::string said = PQerrorMessage(c);
    if (!committed_after_all(xact, said)) fail(applying, said);
  } else if (!succeeded(commit.get()) || std::strcmp(PQcmdStatus(commit.get()), "COMMIT") != 0) {
    // A transaction the server had to abandon answers COMMIT with ROLLBACK.
    fail(applying, PQerrorMessage(c));
  }
  result.committed = true;
  return result;
}

bool TPostgreSQLProvider::committed_after_all(const std::string& xact, const std::string& said) {
  const std::string unknown = "the outcome of the updates to table \"" + table_ +
                              "\" is unknown: the connection was lost as they were committed, and ";
  if (xact.empty()) fail_unknown(unknown + "the transaction had no id to look up", said);
  try {
    connect();
  } catch (const EDatabaseError& e) {
    fail_unknown(unknown + "connecting again failed (" + e.Message() + ")", said);
  }
  // A session whose client is gone may still be finishing its COMMIT.
  const char* values[] = {xact.c_str()};
  for (int attempt = 0; attempt < 50; ++attempt) {
    const char* ask = PQserverVersion(connection_.get()) >= 130000 ? "SELECT pg_catalog.pg_xact_status($1::xid8)"
                                                                   : "SELECT pg_catalog.txid_status($1::bigint)";
    Result status(PQexecParams(connection_.get(), ask, 1, nullptr, values, nullptr, nullptr, 0));
    if (!succeeded(status.get()) || PQntuples(status.get()) != 1 || PQgetisnull(status.get(), 0, 0))
      fail_unknown(unknown + "the database could not tell the transaction's state", said);
    const std::string_view state = PQgetvalue(status.get(), 0, 0);
    if (state == "committed") return true;
    if (state == "aborted") return false;
    ::usleep(100'000);  // in progress
  }
  fail_unknown(unknown + "the transaction was still in progress after 5 s", said);
}

}  // namespace platform::db
