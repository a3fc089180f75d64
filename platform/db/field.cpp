/*
 * Implements field definitions, field access and value conversion. A TField stores no value: reads
 * and writes go to its dataset, which finds the value for that field, so the dataset must outlive
 * its fields. SetValue converts to the declared type before storing, while the typed getters
 * convert what they read and turn null into a zero value. Convert holds the conversion rules for
 * both directions. Names are found by linear search, ignoring ASCII case.
 */
#include "platform/db/field.h"

#include <cmath>
#include <limits>

#include "platform/db/data_set.h"
#include "platform/rtl/ascii.h"

namespace platform::db {

TFieldDef& TFieldDefs::Add(std::string name, TFieldType type, bool required) {
  // The check ignores ASCII case, so "ID" is refused once "id" exists.
  if (IndexOf(name) >= 0) throw EDatabaseError("Duplicate field name '" + name + "'");
  defs_.push_back({std::move(name), type, required, false});
  // The reference lets the caller set in_key, which starts as false. A later Add may reallocate
  // the vector and invalidate it.
  return defs_.back();
}

std::ptrdiff_t TFieldDefs::IndexOf(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < defs_.size(); ++i)
    if (rtl::ascii_iequals(defs_[i].name, name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TField::TField(TDataSet& dataset, std::string name, TFieldType type, TFieldKind kind, std::size_t slot)
    : dataset_(&dataset), name_(std::move(name)), type_(type), kind_(kind), slot_(slot) {}

TVariant TField::Value() const { return dataset_->value_of(*this); }
// Conversion runs first, so a value that cannot be converted throws before the dataset is asked to
// change anything.
void TField::SetValue(const TVariant& value) { dataset_->set_value_of(*this, Convert(value, type_, name_)); }
TVariant TField::OldValue() const { return dataset_->old_value_of(*this); }
TVariant TField::NewValue() const { return dataset_->value_of(*this); }

std::int32_t TField::AsInteger() const {
  // Reads through the 64-bit getter, so the range check sees the full number instead of a
  // truncated one.
  std::int64_t v = AsLargeInt();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw rtl::EConvertError("Value of field '" + name_ + "' is out of range for an integer");
  return static_cast<std::int32_t>(v);
}

std::int64_t TField::AsLargeInt() const {
  TVariant v = Convert(Value(), TFieldType::ftLargeint, name_);
  // Convert returns either null or the alternative for the requested type, so after the null test
  // get_if cannot yield a null pointer. The other getters rely on the same rule.
  return v.IsNull() ? 0 : *v.get_if<std::int64_t>();
}

double TField::AsFloat() const {
  TVariant v = Convert(Value(), TFieldType::ftFloat, name_);
  return v.IsNull() ? 0.0 : *v.get_if<double>();
}

bool TField::AsBoolean() const {
  TVariant v = Convert(Value(), TFieldType::ftBoolean, name_);
  return v.IsNull() ? false : *v.get_if<bool>();
}

rtl::TDateTime TField::AsDateTime() const {
  TVariant v = Convert(Value(), TFieldType::ftDateTime, name_);
  return v.IsNull() ? rtl::TDateTime{} : *v.get_if<rtl::TDateTime>();
}

TVariant TField::Convert(const TVariant& value, TFieldType type, std::string_view field_name) {
  const auto& v = value.storage();
  // Null passes through for every type, which is how Clear can empty a field of any type.
  if (value.IsNull()) return value;
  auto* b = std::get_if<bool>(&v);
  auto* i = std::get_if<std::int64_t>(&v);
  auto* d = std::get_if<double>(&v);
  auto* s = std::get_if<std::string>(&v);
  auto* t = std::get_if<rtl::TDateTime>(&v);
  // Always throws; the declared return type lets the branches below write it as a return
  // statement.
  auto incompatible = [&]() -> TVariant {
    throw rtl::EConvertError("Value '" + VarToStr(value) + "' cannot be assigned to field '" +
                             std::string(field_name) + "'");
  };
  switch (type) {
    case TFieldType::ftString:
    case TFieldType::ftBlob:
      // A string is passed on unchanged, which keeps a blob's bytes intact.
      return s ? value : TVariant(VarToStr(value));
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint: {
      std::int64_t r = 0;
      if (i) r = *i;
      else if (b) r = *b ? 1 : 0;
      else if (d) {
        // The limit lies just below 2^63, about 9.22e18, because llround has no usable result
        // outside the 64-bit range. NaN and infinities are refused too.
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return incompatible();
        // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. A date-time is truncated
        // instead: 1.75 gives 1.
        r = std::llround(*d);
      } else if (t) {
        r = static_cast<std::int64_t>(std::trunc(t->value));
      } else r = StrToInt64(*s);
      // Applies to every source kind: the double 3e9 passes for ftLargeint but is refused for
      // ftInteger.
      if (type == TFieldType::ftInteger &&
          (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()))
        return incompatible();
      return TVariant(r);
    }
    case TFieldType::ftFloat:
      if (d) return value;
      // Integers beyond 2^53 may lose their lowest digits here.
      if (i) return TVariant(static_cast<double>(*i));
      if (b) return TVariant(*b ? 1.0 : 0.0);
      if (t) return TVariant(t->value);
      return TVariant(StrToFloat(*s));
    case TFieldType::ftBoolean:
      if (b) return value;
      if (i) return TVariant(*i != 0);
      if (d) return TVariant(*d != 0);
      if (s) return TVariant(StrToBool(*s));
      // Only a date-time gets here, as it has no Boolean reading; likewise a Boolean is refused
      // for ftDateTime below.
      return incompatible();
    case TFieldType::ftDateTime:
      if (t) return value;
      if (d) return TVariant(rtl::TDateTime{*d});
      if (i) return TVariant(rtl::TDateTime{static_cast<double>(*i)});
      if (s) return TVariant(StrToDateTime(*s));
      return incompatible();
  }
  return incompatible();
}

TField* TFields::FindField(std::string_view name) const noexcept {
  for (const auto& f : fields_)
    if (rtl::ascii_iequals(f->FieldName(), name)) return f.get();
  // The pointer returned above belongs to the list, so callers must not delete it.
  return nullptr;
}

TField& TFields::FieldByName(std::string_view name) const {
  if (TField* f = FindField(name)) return *f;
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

}  // namespace platform::db
