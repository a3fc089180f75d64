#pragma once
// Fields of a dataset: their definitions, the field objects through which
// the current record's values are read and written, and the field list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/variant.h"
#include "platform/rtl/exception.h"

namespace platform::db {

class EDatabaseError : public rtl::Exception {
 public:
  using Exception::Exception;
  std::string_view ClassName() const noexcept override { return "EDatabaseError"; }
};

// ftBlob holds bytes (any byte, NUL included) in a string; its text form is
// those bytes.
enum class TFieldType { ftString, ftInteger, ftLargeint, ftFloat, ftBoolean, ftDateTime, ftBlob };

// fkData: stored in the record. Every other kind is computed for the current
// record by the OnCalcFields handler and is never stored or sent to a
// provider.
enum class TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

struct TFieldDef {
  std::string name;
  TFieldType type = TFieldType::ftString;
  bool required = false;
  bool in_key = false;  // part of the key by which a provider finds the row
};

class TFieldDefs {
 public:
  TFieldDef& Add(std::string name, TFieldType type, bool required = false);
  std::size_t Count() const noexcept { return defs_.size(); }
  const TFieldDef& operator[](std::size_t i) const { return defs_.at(i); }
  TFieldDef& operator[](std::size_t i) { return defs_.at(i); }
  // The index of the definition of that name (ASCII case-insensitive), or -1.
  std::ptrdiff_t IndexOf(std::string_view name) const noexcept;
  void Clear() noexcept { defs_.clear(); }
  auto begin() const noexcept { return defs_.begin(); }
  auto end() const noexcept { return defs_.end(); }

 private:
  std::vector<TFieldDef> defs_;
};

class TDataSet;

class TField {
 public:
  TField(TDataSet& dataset, std::string name, TFieldType type, TFieldKind kind, std::size_t slot);
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const noexcept { return name_; }
  TFieldKind FieldKind() const noexcept { return kind_; }
  TFieldType DataType() const noexcept { return type_; }
  TDataSet& DataSet() const noexcept { return *dataset_; }

  // The value in the current record (or in the record being edited or
  // inserted); null on an empty or closed dataset.
  TVariant Value() const;
  // Converts `value` to the field's type (rtl::EConvertError when it cannot)
  // and stores it in the record being edited or inserted; EDatabaseError when
  // the dataset is not in edit or insert state (calculated fields: not in the
  // OnCalcFields handler).
  void SetValue(const TVariant& value);
  bool IsNull() const { return Value().IsNull(); }
  void Clear() { SetValue(TVariant()); }

  // The value before the pending change (null for a record being inserted)
  // and the value being posted (the current value outside edit and insert).
  TVariant OldValue() const;
  TVariant NewValue() const;

  // Null reads as "", 0, 0.0, False and 0.
  std::string AsString() const { return VarToStr(Value()); }
  std::int32_t AsInteger() const;
  std::int64_t AsLargeInt() const;
  double AsFloat() const;
  bool AsBoolean() const;
  rtl::TDateTime AsDateTime() const;
  void SetAsString(std::string_view v) { SetValue(TVariant(v)); }
  void SetAsInteger(std::int32_t v) { SetValue(TVariant(std::int64_t{v})); }
  void SetAsLargeInt(std::int64_t v) { SetValue(TVariant(v)); }
  void SetAsFloat(double v) { SetValue(TVariant(v)); }
  void SetAsBoolean(bool v) { SetValue(TVariant(v)); }
  void SetAsDateTime(rtl::TDateTime v) { SetValue(TVariant(v)); }

  // `value` converted to a field of type `type`.
  static TVariant Convert(const TVariant& value, TFieldType type, std::string_view field_name);

 private:
  friend class TDataSet;
  TDataSet* dataset_;
  std::string name_;
  TFieldType type_;
  TFieldKind kind_;
  std::size_t slot_;  // index in the stored record, or in the calculated values
};

class TFields {
 public:
  std::size_t Count() const noexcept { return fields_.size(); }
  TField& operator[](std::size_t i) const { return *fields_.at(i); }
  // Null when there is no such field (names compare ASCII case-insensitively).
  TField* FindField(std::string_view name) const noexcept;
  // EDatabaseError "Field 'X' not found" when there is no such field.
  TField& FieldByName(std::string_view name) const;

  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  friend class TDataSet;
  std::vector<std::unique_ptr<TField>> fields_;
};

}  // namespace platform::db
