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

// SQLite numbers its parameters "?" in order and matches NULL with "IS";
// PostgreSQL numbers them "$1", "$2", ... and matches NULL with
// "IS NOT DISTINCT FROM".
enum class TSqlDialect { sqlite, postgresql };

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
// `generated_key`: a key field the database assigns; an insert whose value for
// it is null leaves it out of the column list (so that its default applies)
// and returns it ("RETURNING").
TChangeStatement change_statement(TSqlDialect dialect, std::string_view table, const TFieldDefs& defs,
                                  const TChange& change, std::span<const std::size_t> match,
                                  std::optional<std::size_t> generated_key = std::nullopt);

// What an update or delete that found no row reports.
inline constexpr std::string_view kRecordChanged = "Record not found or changed by another user";

// Tries each change in order with `apply`, which returns its outcome, and
// stops once more than `max_errors` (-1: any number) have failed. True when
// the errors stayed within the maximum, so that the transaction may commit.
bool try_changes(std::span<const TChange> changes, int max_errors, TApplyResult& result,
                 const std::function<TChangeResult(const TChange&)>& apply);

}  // namespace platform::db::detail
