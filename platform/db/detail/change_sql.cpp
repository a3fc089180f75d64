/*
 * Writes the parameterized SQL statement for one change to a table, and runs a list of changes
 * while counting the failures. Names go into the text as quoted identifiers and values only as
 * placeholders. The statement keeps pointers to the values inside the change, so the change must
 * outlive it. match_fields chooses the fields by which a row can be found again, and try_changes
 * leaves the execution to a function its caller supplies.
 */
#include "platform/db/detail/change_sql.h"

namespace platform::db::detail {

std::string QuoteIdentifier(std::string_view name) {
  // A NUL would end the statement early wherever its text is passed on as a C string.
  if (name.find('\0') != std::string_view::npos) throw EDatabaseError("A name cannot hold a NUL character");
  std::string quoted = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, so it cannot end the identifier: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

class Builder {
 public:
  explicit Builder(const TSqlDialect& dialect) : dialect_(dialect) {}

  // The next parameter's placeholder; remembers its field and value.
  std::string parameter(std::size_t field, const TVariant& value) {
    // Fields and values grow together, so entry n of both belongs to placeholder n + 1. Calls have
    // to follow the order in which the placeholders stand in the text.
    statement_.fields.push_back(field);
    statement_.values.push_back(&value);
    return dialect_.placeholder(statement_.values.size());
  }
  // A key value that is not null is matched with "=", which an index on the
  // key serves; anything else with the dialect's operator that lets a null
  // original match a null.
  std::string same(bool key, const TVariant& original) const {
    if (key && !original.IsNull()) return " = ";
    return std::string(dialect_.null_safe_equal);
  }

  TChangeStatement& statement() { return statement_; }

 private:
  const TSqlDialect& dialect_;
  TChangeStatement statement_;
};

}  // namespace

std::vector<std::size_t> match_fields(const TFieldDefs& defs, TUpdateMode mode) {
  std::vector<std::size_t> keys, all;
  for (std::size_t i = 0; i < defs.Count(); ++i) {
    all.push_back(i);
    if (defs[i].in_key) keys.push_back(i);
  }
  // With three fields of which only the first is in the key, the result is {0}; in upWhereAll
  // mode, or without key fields, it is {0, 1, 2}.
  return mode == TUpdateMode::upWhereAll || keys.empty() ? all : keys;
}

TChangeStatement change_statement(const TSqlDialect& dialect, std::string_view table, const TFieldDefs& defs,
                                  const TChange& change, std::span<const std::size_t> match,
                                  std::optional<std::size_t> generated_key) {
  Builder b(dialect);
  std::string& sql = b.statement().sql;
  // Compares with the old values, so a row altered meanwhile in a matched field is not found. It
  // must run after the SET part is built: with one changed field, the first value matched is
  // parameter 2.
  auto where = [&] {
    sql += " WHERE ";
    for (std::size_t n = 0; n < match.size(); ++n) {
      const TVariant& original = change.old_values[match[n]];
      sql += (n ? " AND " : "") + QuoteIdentifier(defs[match[n]].name) + b.same(defs[match[n]].in_key, original) +
             b.parameter(match[n], original);
    }
  };
  switch (change.kind) {
    case TUpdateKind::ukInsert: {
      // A null key is left out only when the dialect can return the generated one; otherwise it is
      // sent as a null like other values.
      bool leave_key = dialect.returns_generated_keys && generated_key && change.new_values[*generated_key].IsNull();
      std::string columns, values;
      for (std::size_t i = 0; i < defs.Count(); ++i) {
        if (leave_key && i == *generated_key) continue;
        columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(defs[i].name);
        values += (values.empty() ? "" : ", ") + b.parameter(i, change.new_values[i]);
      }
      sql = "INSERT INTO " + QuoteIdentifier(table);
      // No columns remain when the omitted key is the only field; the row is then inserted from
      // defaults alone.
      sql += columns.empty() ? " DEFAULT VALUES" : " (" + columns + ") VALUES (" + values + ")";
      if (leave_key) sql += " RETURNING " + QuoteIdentifier(defs[*generated_key].name);
      break;
    }
    case TUpdateKind::ukModify: {
      std::string set;
      for (std::size_t i = 0; i < defs.Count(); ++i) {
        // Unchanged fields stay out of the statement, so it does not overwrite what others wrote
        // to them.
        if (change.new_values[i] == change.old_values[i]) continue;
        set += (set.empty() ? "" : ", ") + QuoteIdentifier(defs[i].name) + " = " + b.parameter(i, change.new_values[i]);
      }
      // A row edited and then set back to its old values has nothing to update. The caller gets a
      // statement with empty text and has to test for that.
      if (set.empty()) return {};
      sql = "UPDATE " + QuoteIdentifier(table) + " SET " + set;
      where();
      break;
    }
    case TUpdateKind::ukDelete:
      sql = "DELETE FROM " + QuoteIdentifier(table);
      where();
      break;
  }
  // statement() returns a reference, so without the move the whole statement would be copied.
  return std::move(b.statement());
}

TChangeResult record_changed() { return refused(TErrorKind::ekConflict, std::string(kRecordChanged)); }

TChangeResult refused(TErrorKind kind, std::string message) {
  TChangeResult outcome;
  outcome.error = std::move(message);
  outcome.error_kind = kind;
  return outcome;
}

bool try_changes(std::span<const TChange> changes, int max_errors, TApplyResult& result,
                 const std::function<TChangeResult(const TChange&)>& apply) {
  for (const TChange& change : changes) {
    result.results.push_back(apply(change));
    if (!result.results.back().applied) ++result.error_count;
    // With a limit of 0 the first failure stops the run, with 2 the third, and a negative limit
    // none. results then ends with the failure that stopped it; undoing the changes already made
    // is up to the caller.
    if (max_errors >= 0 && result.error_count > max_errors) return false;
  }
  return true;
}

}  // namespace platform::db::detail
