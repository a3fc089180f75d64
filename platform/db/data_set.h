#pragma once
// TDataSet: a cursor over records with states, fields, user events and the
// virtual hooks derived classes refine. Where the records live is left to
// the derived class (the Internal* operations).
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/db/field.h"
#include "platform/rtl/component.h"

namespace platform::db {

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert, dsCalcFields };

class TDataSet;
using TDataSetNotifyEvent = std::function<void(TDataSet&)>;

class TDataSet : public rtl::TComponent {
 public:
  explicit TDataSet(rtl::TComponent* owner = nullptr);
  ~TDataSet() override;

  static const rtl::TClassInfo& StaticClassInfo();
  const rtl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Defined before Open: the stored fields (a provider may supply them) and
  // the computed ones, which follow the stored fields in Fields.
  TFieldDefs& FieldDefs() noexcept { return field_defs_; }
  const TFieldDefs& FieldDefs() const noexcept { return field_defs_; }
  void AddCalculatedField(std::string name, TFieldType type, TFieldKind kind = TFieldKind::fkCalculated);

  void Open();
  void Close();  // a pending insertion or edit is discarded
  bool Active() const noexcept { return state_ != TDataSetState::dsInactive; }
  void SetActive(bool active) { active ? Open() : Close(); }
  TDataSetState State() const noexcept { return state_; }
  bool Modified() const noexcept { return modified_; }

  // Insert adds a record before the current one, Append after the last.
  void Insert();
  void Append();
  // On an empty dataset Edit begins an insertion.
  void Edit();
  void Post();
  void Cancel();
  // In insert state Delete cancels the insertion.
  void Delete();

  // Moving to another record first posts the record being edited or
  // inserted if it was modified, and cancels it otherwise.
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves to the first record whose field equals `value`; false (and no
  // move) when there is none.
  bool Locate(std::string_view field_name, const TVariant& value);
  bool Eof() const noexcept { return eof_; }
  bool Bof() const noexcept { return bof_; }
  std::size_t RecordCount() const;
  bool IsEmpty() const { return RecordCount() == 0; }
  // 1-based number of the current record; 0 when there is none.
  std::size_t RecNo() const noexcept { return has_record() ? recno_ + 1 : 0; }

  const TFields& Fields() const noexcept { return fields_; }
  TField& FieldByName(std::string_view name) const { return fields_.FieldByName(name); }
  TField* FindField(std::string_view name) const noexcept { return fields_.FindField(name); }

  // Leaves edit or insert state: posts when modified, cancels otherwise.
  void CheckBrowseMode();

  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit, BeforePost, AfterPost,
      BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, OnNewRecord, OnCalcFields;

 protected:
  // Each fires its user event. An exception from a Before hook abandons the
  // operation before anything changed; one from an After hook reaches the
  // caller after the operation took effect.
  virtual void DoBeforeInsert();
  virtual void DoAfterInsert();
  virtual void DoBeforeEdit();
  virtual void DoAfterEdit();
  virtual void DoBeforePost();
  virtual void DoAfterPost();
  virtual void DoBeforeCancel();
  virtual void DoAfterCancel();
  virtual void DoBeforeDelete();
  virtual void DoAfterDelete();
  virtual void DoOnNewRecord();
  virtual void DoOnCalcFields();

  // The record store. InternalOpen may fill FieldDefs(); records hold one
  // value per stored field, in FieldDefs() order.
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual std::size_t InternalRecordCount() const = 0;
  virtual const std::vector<TVariant>& InternalGetRecord(std::size_t index) const = 0;
  virtual void InternalInsertRecord(std::size_t index, std::vector<TVariant> values) = 0;
  virtual void InternalUpdateRecord(std::size_t index, std::vector<TVariant> values) = 0;
  virtual void InternalDeleteRecord(std::size_t index) = 0;

  // After the store changed by itself: keeps the cursor in range and
  // recomputes the calculated fields.
  void Resync();
  void CheckActive() const;
  std::size_t CurrentIndex() const noexcept { return recno_; }

 private:
  friend class TField;
  struct CalcFieldDef {
    std::string name;
    TFieldType type;
    TFieldKind kind;
  };

  bool has_record() const noexcept;
  bool editing() const noexcept;
  void begin_insert(bool append);
  // Leaves edit or insert state: the pending record is dropped, the cursor
  // kept in range.
  void return_to_browse();
  void calculate_fields();
  void notify(const TDataSetNotifyEvent& event) { if (event) event(*this); }
  const TVariant& value_of(const TField& field) const;
  TVariant old_value_of(const TField& field) const;
  void set_value_of(TField& field, TVariant value);

  TFieldDefs field_defs_;
  std::vector<CalcFieldDef> calc_defs_;
  TFields fields_;
  TDataSetState state_ = TDataSetState::dsInactive;
  TDataSetState calc_outer_state_ = TDataSetState::dsInactive;
  std::size_t recno_ = 0;
  std::size_t insert_at_ = 0;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  std::vector<TVariant> buffer_;  // the record being edited or inserted
  std::vector<TVariant> calc_;    // computed values of the current record
};

}  // namespace platform::db
