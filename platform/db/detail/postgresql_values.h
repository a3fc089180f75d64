#pragma once
// How the PostgreSQL provider maps the server's types to field types and
// values to and from their text forms (the session uses DateStyle ISO and
// bytea_output hex).
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/field.h"

namespace platform::db::detail {

// The field type of a column whose type (or a domain's base type) has this
// OID: int2, int4 -> ftInteger; int8 -> ftLargeint; float4, float8, numeric
// -> ftFloat; bool -> ftBoolean; date, timestamp -> ftDateTime; bytea ->
// ftBlob; every other type (text, varchar, char, ...) -> ftString, as text.
TFieldType postgresql_field_type(unsigned type_oid);

// The value of a column of `type` whose text form is `text`. A value that
// the field type cannot hold (a timestamp beyond year 9999, "infinity", a
// number too large for the field) is kept as the server's text.
TVariant postgresql_value(std::string_view text, TFieldType type);

// The text form a parameter is sent in; nullopt for null. A string is its
// bytes as they stand (a Blob's go in binary format), every other value the
// text the server reads back as the same value: doubles with every digit that
// tells them apart, date-times as "yyyy-mm-dd hh:nn:ss[.zzz]", Booleans as
// "true"/"false".
std::optional<std::string> postgresql_parameter(const TVariant& value);

}  // namespace platform::db::detail
