/*
 * Reads one SQLite table into a data packet and writes a client's change log back to it. A read
 * asks SQLite for the table's columns, derives a field type from each declared type, then selects
 * those columns and converts the stored values. An apply turns changes into bound statements
 * inside one transaction that ends in a commit or a rollback. The read also remembers which key
 * column SQLite numbers by itself, and the apply needs that to report a new row's key, so the read
 * comes first. A change refused when its statement runs becomes an entry in the result; other
 * database failures raise EDatabaseError.
 */
#include "platform/db/sqlite_provider.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/db/detail/change_sql.h"

namespace platform::db {

using detail::QuoteIdentifier;

namespace {

// SQLite keeps the message of the latest failed call on the connection, so this must run before
// another call replaces it. A null `db` means that not even a handle could be allocated.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw EDatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Owns one prepared statement from construction to destruction. A constructor that throws leaves
// nothing to finalize, since SQLite sets the handle to null when preparation fails.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(db, "Cannot prepare \"" + sql + "\"");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // A value of a Blob field goes as bytes, so that it matches what a BLOB
  // column holds; every other text as text.
  void bind(int index, const TVariant& value, TFieldType type = TFieldType::ftString) {
    const auto& v = value.storage();
    int rc;
    if (value.IsNull()) rc = sqlite3_bind_null(stmt_, index);
    else if (auto* b = std::get_if<bool>(&v)) rc = sqlite3_bind_int(stmt_, index, *b ? 1 : 0);
    else if (auto* i = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(stmt_, index, *i);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt_, index, *d);
    else if (auto* t = std::get_if<rtl::TDateTime>(&v)) rc = bind_text(index, DateTimeToIso(*t));
    else if (type == TFieldType::ftBlob) {
      const std::string& bytes = *std::get_if<std::string>(&v);
      // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's
      // value need not outlive it. An empty string still has a non-null data pointer and is stored
      // as a zero-length blob, not as NULL.
      rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    } else rc = bind_text(index, *std::get_if<std::string>(&v));
    if (rc != SQLITE_OK) fail(db_, "Cannot bind a parameter");
  }
  int bind_text(int index, const std::string& text) {
    // The copy asked for by SQLITE_TRANSIENT is essential for date-times, whose ISO text is a
    // temporary that is gone by the time the statement runs.
    return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  // SQLITE_ROW or SQLITE_DONE; any other result code is returned for the
  // caller to report.
  int step() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Looks for fragments of the declared type, so "varchar(20)" becomes "VARCHAR(20)", contains
// "CHAR" and is a string. The first match wins, and an empty or unknown declaration is a string
// too.
TFieldType type_from_declaration(std::string declared) {
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto has = [&](const char* s) { return declared.find(s) != std::string::npos; };
  if (has("BOOL")) return TFieldType::ftBoolean;
  // Must precede the "INT" test, which "BIGINT" would also match.
  if (has("BIGINT") || has("INT64")) return TFieldType::ftLargeint;
  if (has("INT")) return TFieldType::ftInteger;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return TFieldType::ftString;
  if (has("BLOB") || has("BYTEA")) return TFieldType::ftBlob;
  if (has("DATE") || has("TIME")) return TFieldType::ftDateTime;
  if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL")) return TFieldType::ftFloat;
  return TFieldType::ftString;
}

// Goes by the type of the stored value, which in SQLite may differ from row to row within one
// column, and only then converts to the field's type.
TVariant column_value(sqlite3_stmt* stmt, int column, const TFieldDef& def) {
  TVariant raw;
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL: return raw;
    case SQLITE_INTEGER: raw = TVariant(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column))); break;
    case SQLITE_FLOAT: raw = TVariant(sqlite3_column_double(stmt, column)); break;
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob, hence the fallback to "". The length
      // is asked for after the pointer, and taking it explicitly keeps embedded zero bytes.
      auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      raw = TVariant(std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
      break;
    }
    default: {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      raw = TVariant(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
  }
  try {
    return TField::Convert(raw, def.type, def.name);
  } catch (const rtl::EConvertError&) {
    return raw;  // a value SQLite's loose typing let in is shown as stored
  }
}

// Ends the transaction with a rollback unless it was committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock here and not at the first write, so a database locked by
  // another connection is reported before any change is tried.
  explicit Transaction(TSQLiteProvider& provider) : provider_(provider) { provider_.Execute("BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Calls SQLite directly and ignores the result, because Execute could throw and an exception
    // must not leave a destructor.
    if (open_) sqlite3_exec(provider_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    provider_.Execute("COMMIT");
    // Reached only when COMMIT succeeded; if it throws, `open_` stays true and the destructor
    // rolls back.
    open_ = false;
  }
  void rollback() {
    provider_.Execute("ROLLBACK");
    open_ = false;
  }

 private:
  TSQLiteProvider& provider_;
  bool open_ = true;
};

// Parameters "?" in order, NULL matched with "IS", a generated key read with
// sqlite3_last_insert_rowid.
std::string question_mark(std::size_t) { return "?"; }
const detail::TSqlDialect kDialect{&question_mark, " IS ", false};

TErrorKind error_kind(int result_code) {
  // The low byte of an extended result code is its primary code: a unique violation is 2067, and
  // 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
  switch (result_code & 0xFF) {
    case SQLITE_CONSTRAINT: return TErrorKind::ekConstraint;
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE: return TErrorKind::ekValue;
    default: return TErrorKind::ekOther;
  }
}

}  // namespace

const detail::TSqlDialect& TSQLiteProvider::Dialect() noexcept { return kDialect; }

void TSQLiteProvider::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

TSQLiteProvider::TSQLiteProvider(const std::string& database_path, std::string table_name, TUpdateMode update_mode)
    : table_(std::move(table_name)), update_mode_(update_mode) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(database_path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, so it is owned before `rc` is
  // checked; the throw below then still closes it, after its message was read.
  db_.reset(db);
  if (rc != SQLITE_OK) fail(db, "Cannot open database \"" + database_path + "\"");
  // Waits up to 5000 ms for another connection's lock before a statement gives up as busy.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
}

TSQLiteProvider::~TSQLiteProvider() = default;

void TSQLiteProvider::Execute(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied first, because the next line frees SQLite's buffer.
    std::string text = message ? message : sqlite3_errmsg(db_.get());
    sqlite3_free(message);
    throw EDatabaseError("Cannot run \"" + sql + "\": " + text);
  }
}

TDataPacket TSQLiteProvider::GetRecords() {
  TDataPacket packet;
  {
    Statement info(db_.get(), "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)");
    info.bind(1, TVariant(table_));
    rowid_column_.clear();
    int key_columns = 0;
    int rc;
    while ((rc = info.step()) == SQLITE_ROW) {
      auto text = [&](int c) {
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), c));
        return std::string(t ? t : "");
      };
      TFieldDef& def = packet.field_defs.Add(text(0), type_from_declaration(text(1)));
      // `pk` is 0 outside the key and otherwise the column's position in it, counted from 1.
      def.in_key = sqlite3_column_int(info.get(), 3) > 0;
      if (def.in_key) {
        ++key_columns;
        std::string declared = text(1);
        std::transform(declared.begin(), declared.end(), declared.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // The match is exact since SQLite gives only "INTEGER" this role: a key declared "INT" or
        // "BIGINT" is an ordinary column.
        if (declared == "INTEGER") rowid_column_ = def.name;
      }
    }
    // Only a lone INTEGER PRIMARY KEY is the row id, assigned when left null.
    if (key_columns != 1) rowid_column_.clear();
    if (rc != SQLITE_DONE) fail(db_.get(), "Cannot read the columns of table \"" + table_ + "\"");
  }
  if (packet.field_defs.Count() == 0) throw EDatabaseError("Table \"" + table_ + "\" does not exist");

  // Columns are selected in field order, so result column i belongs to field i when the records
  // are filled.
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < packet.field_defs.Count(); ++i)
    sql += (i ? ", " : "") + QuoteIdentifier(packet.field_defs[i].name);
  sql += " FROM " + QuoteIdentifier(table_);
  Statement select(db_.get(), sql);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    std::vector<TVariant> record;
    record.reserve(packet.field_defs.Count());
    for (std::size_t i = 0; i < packet.field_defs.Count(); ++i)
      record.push_back(column_value(select.get(), static_cast<int>(i), packet.field_defs[i]));
    packet.records.push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) fail(db_.get(), "Cannot read table \"" + table_ + "\"");
  return packet;
}

TApplyResult TSQLiteProvider::ApplyUpdates(const TFieldDefs& defs, std::span<const TChange> changes,
                                           int max_errors) {
  const std::vector<std::size_t> match = detail::match_fields(defs, update_mode_);
  // The key the database assigns when an INTEGER PRIMARY KEY is left null.
  std::optional<std::size_t> rowid_key;
  if (auto i = defs.IndexOf(rowid_column_); !rowid_column_.empty() && i >= 0 && defs[static_cast<std::size_t>(i)].in_key)
    rowid_key = static_cast<std::size_t>(i);

  TApplyResult result;
  // An exception that leaves this function from here on rolls back through the destructor.
  Transaction transaction(*this);
  bool within = detail::try_changes(changes, max_errors, result, [&](const TChange& change) {
    TChangeResult outcome;
    auto statement_text = detail::change_statement(kDialect, table_, defs, change, match, rowid_key);
    if (statement_text.sql.empty()) {  // nothing changed: nothing to send
      outcome.applied = true;
      return outcome;
    }
    Statement statement(db_.get(), statement_text.sql);
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1. The field's type goes
    // along so that blob text is bound as bytes.
    for (std::size_t p = 0; p < statement_text.values.size(); ++p)
      statement.bind(static_cast<int>(p + 1), *statement_text.values[p], defs[statement_text.fields[p]].type);
    int rc = statement.step();
    if (rc != SQLITE_DONE) {
      outcome = detail::refused(error_kind(rc), sqlite3_errmsg(db_.get()));
    } else if (change.kind != TUpdateKind::ukInsert && sqlite3_changes(db_.get()) != 1) {
      outcome = detail::record_changed();
    } else {
      outcome.applied = true;
      if (change.kind == TUpdateKind::ukInsert && rowid_key && change.new_values[*rowid_key].IsNull())
        outcome.assigned.emplace(*rowid_key, TVariant(static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get()))));
    }
    return outcome;
  });
  if (within) {
    transaction.commit();
    result.committed = true;
  } else {
    transaction.rollback();
  }
  return result;
}

}  // namespace platform::db
