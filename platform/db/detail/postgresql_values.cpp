/*
 * Turns PostgreSQL type OIDs into field types and converts values between the server's text and
 * variants. On the way in, the field type chosen for a column steers a strict parse that must
 * consume the whole text; when it fails, the text itself becomes the value, so one odd value does
 * not stop a table from being read. On the way out, the kind of value the variant holds decides
 * the text, not the field type, so such kept text goes back unchanged. Nothing is stored between
 * calls.
 */
#include "platform/db/detail/postgresql_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/rtl/ascii.h"

namespace platform::db::detail {

namespace {

// Built-in type OIDs; fixed since the server's first catalog.
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701,
                   kDate = 1082, kTimestamp = 1114, kNumeric = 1700;

using platform::rtl::hex_digit;

// "\x" followed by two hex digits per byte.
std::optional<std::string> bytes_from_hex(std::string_view text) {
  // An even length means whole digit pairs: "\x4142" has six characters and gives two bytes, while
  // "\x" alone gives an empty value, not a failure.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::optional<double> float_from_text(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond double's range, such as "1e400", fails here, as does text left over after the
  // number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<TVariant> read(std::string_view text, TFieldType type) {
  switch (type) {
    case TFieldType::ftString: return TVariant(text);
    case TFieldType::ftBlob: {
      auto bytes = bytes_from_hex(text);
      return bytes ? std::optional<TVariant>(TVariant(std::move(*bytes))) : std::nullopt;
    }
    case TFieldType::ftBoolean:
      if (text == "t") return TVariant(true);
      if (text == "f") return TVariant(false);
      return std::nullopt;
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint: {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      // Both integer types are parsed and stored as 64 bits, so the narrower range needs its own
      // check: 2147483648 fails for ftInteger but passes for ftLargeint.
      if (type == TFieldType::ftInteger &&
          (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
      return TVariant(value);
    }
    case TFieldType::ftFloat: {
      auto value = float_from_text(text);
      return value ? std::optional<TVariant>(TVariant(*value)) : std::nullopt;
    }
    case TFieldType::ftDateTime: {
      // "yyyy-mm-dd" or "yyyy-mm-dd hh:mm:ss[.ffffff]": the dataset keeps
      // milliseconds, so the fraction is cut to three digits.
      std::string_view cut = text;
      // Cuts without rounding: in "2024-01-02 03:04:05.123987" the dot is at 19, so 23 characters
      // stay, ending in ".123". Three digits or fewer are left alone.
      if (auto dot = text.find('.'); dot != std::string_view::npos && text.size() > dot + 4)
        cut = text.substr(0, dot + 4);
      try {
        return TVariant(StrToDateTime(cut));
      } catch (const rtl::EConvertError&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The longest shortest-form double takes 24 characters, so the conversion cannot run out of
  // room.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);  // shortest text that reads back exactly
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace

TFieldType postgresql_field_type(unsigned type_oid) {
  switch (type_oid) {
    case kInt2:
    case kInt4: return TFieldType::ftInteger;
    case kInt8: return TFieldType::ftLargeint;
    case kFloat4:
    case kFloat8:
    // A numeric with more digits than a double can hold is rounded when read.
    case kNumeric: return TFieldType::ftFloat;
    case kBool: return TFieldType::ftBoolean;
    case kDate:
    case kTimestamp: return TFieldType::ftDateTime;
    case kBytea: return TFieldType::ftBlob;
    default: return TFieldType::ftString;
  }
}

TVariant postgresql_value(std::string_view text, TFieldType type) {
  if (auto value = read(text, type)) return std::move(*value);
  return TVariant(text);
}

std::optional<std::string> postgresql_parameter(const TVariant& value) {
  const auto& v = value.storage();
  // Null must leave first: the last line dereferences the string pointer unchecked, relying on
  // every other kind having returned by then.
  if (value.IsNull()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return float_text(*d);
  if (auto* t = std::get_if<rtl::TDateTime>(&v)) return DateTimeToIso(*t);
  return *std::get_if<std::string>(&v);
}

}  // namespace platform::db::detail
