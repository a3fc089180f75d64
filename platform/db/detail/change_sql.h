#pragma once
// The SQL text of one change of a change log, shared by the providers: every
// identifier quoted, every value a parameter, never a value in the text.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/provider.h"

namespace platform::db::detail {

// What the statements of a change log need to know of a database's SQL.
// Each provider describes its own database with one of these.
struct TSqlDialect {
  // The text of the `n`th parameter of a statement, counted from 1.
  std::string (*placeholder)(std::size_t n);
  // The comparison for which a null matches a null (" IS ", " IS NOT
  // DISTINCT FROM "), with the blanks around it.
  std::string_view null_safe_equal;
  // True: an insert leaves a generated key that is null out of its columns
  // and hands the assigned value back with RETURNING. False: the null goes
  // in and the provider asks the database for the value it assigned.
  bool returns_generated_keys;
};

struct TChangeStatement {
  std::string sql;  // empty: a modification that changes nothing, nothing to send
  // Per parameter, in order: the field it is a value of, and the value.
  std::vector<std::size_t> fields;
  std::vector<const TVariant*> values;
};

// "name" with every double quote doubled. EDatabaseError for a name holding
// a NUL character, which no database keeps in a name and which would cut
// the statement's text short.
std::string QuoteIdentifier(std::string_view name);

// The fields by which an update or delete finds its row: the key fields, or
// every field with upWhereAll or when there is no key.
std::vector<std::size_t> match_fields(const TFieldDefs& defs, TUpdateMode mode);

// The statement for `change` on `table`. An update sets only the fields whose
// value changed; an update or delete finds its row by the fields in `match`.
// `generated_key`: a key field the database assigns; with a dialect that
// returns generated keys, an insert whose value for it is null leaves it out
// of the column list (so that its default applies) and returns it.
TChangeStatement change_statement(const TSqlDialect& dialect, std::string_view table, const TFieldDefs& defs,
                                  const TChange& change, std::span<const std::size_t> match,
                                  std::optional<std::size_t> generated_key = std::nullopt);

// What an update or delete that found no row reports.
inline constexpr std::string_view kRecordChanged = "Record not found or changed by another user";

// The outcome of an update or delete that found no row: a conflict.
TChangeResult record_changed();
// The outcome of a change the database refused.
TChangeResult refused(TErrorKind kind, std::string message);

// Tries each change in order with `apply`, which returns its outcome, and
// stops once more than `max_errors` (-1: any number) have failed. True when
// the errors stayed within the maximum, so that the transaction may commit.
bool try_changes(std::span<const TChange> changes, int max_errors, TApplyResult& result,
                 const std::function<TChangeResult(const TChange&)>& apply);

}  // namespace platform::db::detail
