#pragma once
// TVariant: a field value that may be null, with the typed comparison the
// dataset uses to tell a changed value from an unchanged one.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/rtl/date_time.h"

namespace platform::db {

class TVariant {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, rtl::TDateTime>;

  TVariant() = default;  // null
  TVariant(bool v) : v_(v) {}
  TVariant(int v) : v_(std::int64_t{v}) {}
  TVariant(std::int64_t v) : v_(v) {}
  TVariant(double v) : v_(v) {}
  TVariant(std::string v) : v_(std::move(v)) {}
  TVariant(std::string_view v) : v_(std::string(v)) {}
  TVariant(const char* v) : v_(std::string(v)) {}
  TVariant(rtl::TDateTime v) : v_(v) {}

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const noexcept { return v_; }
  template <class T> const T* get_if() const noexcept { return std::get_if<T>(&v_); }

  // Null equals null and differs from every value that is not null. Two
  // values that are not null compare by value after the usual conversion:
  // numbers, Booleans (True = 1) and date-times numerically, a string with
  // another type by reading the string as that type (a string that cannot
  // be read differs), strings byte for byte.
  friend bool operator==(const TVariant& a, const TVariant& b);

 private:
  Storage v_;
};

// The text forms the dataset uses: integers in decimal, floats with up to 15
// significant digits and "." as decimal point, "True"/"False", date-times as
// "dd/mm/yyyy hh:nn:ss" ("dd/mm/yyyy" at midnight) with the process-wide
// separators, null as the empty text.
std::string VarToStr(const TVariant& value);
std::string FloatToStr(double value);

// Readers of text; each raises rtl::EConvertError when `text` is not a value
// of its type. Blanks around the text are ignored.
std::int64_t StrToInt64(std::string_view text);
double StrToFloat(std::string_view text);
bool StrToBool(std::string_view text);
// "dd/mm/yyyy[ hh:nn[:ss]]" with the process-wide separators, or ISO 8601
// "yyyy-mm-dd[ hh:nn[:ss[.zzz]]]" (also with "T" between date and time).
rtl::TDateTime StrToDateTime(std::string_view text);
// "yyyy-mm-dd hh:nn:ss[.zzz]", the form stored in databases.
std::string DateTimeToIso(rtl::TDateTime value);

}  // namespace platform::db
