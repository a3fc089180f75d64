#pragma once
// The link between a client dataset and where its data lives: a provider
// hands out the records of its table and resolves a client's change log.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/db/field.h"

namespace platform::db {

enum class TUpdateKind { ukModify, ukInsert, ukDelete };

// How a provider finds the row an update or delete is for: by the key
// fields alone, or by the original values of every field, so that a row
// someone else changed meanwhile is a conflict and not overwritten.
enum class TUpdateMode { upWhereKeyOnly, upWhereAll };

struct TDataPacket {
  TFieldDefs field_defs;                      // with in_key set on key fields
  std::vector<std::vector<TVariant>> records;  // one value per field def
};

// One entry of a change log: the row's values before the change (modify,
// delete) and after it (modify, insert), one per field def.
struct TChange {
  TUpdateKind kind;
  std::vector<TVariant> old_values;
  std::vector<TVariant> new_values;
};

// Why a change was not applied, so that a handler can tell the sorts apart
// without reading the database's text: ekConflict, the row was changed or
// deleted by someone else since it was read; ekConstraint, the database
// refused the values (a key taken, a required column left empty, a check or
// a reference); ekValue, a value the column cannot hold; ekConnection, the
// link to the database was lost; ekOther, anything else the database said.
enum class TErrorKind { ekConflict, ekConstraint, ekValue, ekConnection, ekOther };

struct TChangeResult {
  bool applied = false;
  std::string error;  // why it was not applied
  // A value the database assigned to a field of an inserted row (its key).
  std::optional<std::pair<std::size_t, TVariant>> assigned;
  TErrorKind error_kind = TErrorKind::ekOther;  // the sort of `error`
};

// Raised by a provider's ApplyUpdates when the link to the database was lost
// as the changes were committed and the provider could not find out whether
// they were: they may be in the database or not. The change log is kept;
// whether to apply it again is for the program to decide after looking.
TARVEL_DECLARE_EXCEPTION(EUpdateOutcomeUnknown, EDatabaseError);

struct TApplyResult {
  // One per change tried, in order; the provider stops trying once the
  // errors exceed the maximum.
  std::vector<TChangeResult> results;
  int error_count = 0;
  bool committed = false;  // false: every change was rolled back
};

class TProvider {
 public:
  virtual ~TProvider() = default;
  virtual TDataPacket GetRecords() = 0;
  // Applies `changes` in order in one transaction. More errors than
  // `max_errors` (-1: any number is tolerated) roll the whole transaction
  // back. Raises EDatabaseError only when the transaction itself fails.
  virtual TApplyResult ApplyUpdates(const TFieldDefs& defs, std::span<const TChange> changes,
                                    int max_errors) = 0;
};

}  // namespace platform::db
