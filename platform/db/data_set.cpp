/*
 * Implements a cursor over records that a derived class stores, with states for browsing, editing
 * and inserting. Edits go into buffer_, a copy of one record, and reach the store only in Post;
 * Post, Cancel and Delete then drop the buffer through return_to_browse. Fields read through
 * value_of, which chooses between computed values, the buffer and the stored record. When the
 * cursor moves or a field is set, calculate_fields runs the OnCalcFields handler again, so that
 * calc_ belongs to the current record.
 */
#include "platform/db/data_set.h"

#include "platform/rtl/ascii.h"

namespace platform::db {

namespace {

// value_of returns a reference, so its null needs an object that outlives the call.
const TVariant kNull;

// Puts the dataset in calculation state for the OnCalcFields handler and
// back afterwards, also when the handler throws.
class StateSwap {
 public:
  StateSwap(TDataSetState& state, TDataSetState& outer, TDataSetState during)
      : state_(state), saved_(state) {
    // Keeps the outer state readable during the calculation: editing() and old_value_of need it to
    // know whether a buffer is in use.
    outer = state;
    state = during;
  }
  ~StateSwap() { state_ = saved_; }
  StateSwap(const StateSwap&) = delete;
  StateSwap& operator=(const StateSwap&) = delete;

 private:
  TDataSetState& state_;
  TDataSetState saved_;
};

}  // namespace

const rtl::TClassInfo& TDataSet::StaticClassInfo() {
  static const rtl::TPropInfo kProperties[] = {
      {"Active", &rtl::kBooleanType,
       [](const rtl::TComponent& c) -> rtl::TPropertyValue { return static_cast<const TDataSet&>(c).Active(); },
       [](rtl::TComponent& c, const rtl::TPropertyValue& v) {
         static_cast<TDataSet&>(c).SetActive(std::get<bool>(v));
       },
       /*stored=*/true, rtl::TPropertyValue{false}},
  };
  // There is no factory function, because TDataSet has pure virtual methods and cannot be created
  // itself.
  static const rtl::TClassInfo info{"TDataSet", "DB", &rtl::TComponent::StaticClassInfo(), kProperties,
                                    nullptr};
  return info;
}

TDataSet::TDataSet(rtl::TComponent* owner) : rtl::TComponent(owner) {}
TDataSet::~TDataSet() = default;

// Allowed only while closed, since Open creates the field objects. The definition survives Close
// and is used again at the next Open.
void TDataSet::AddCalculatedField(std::string name, TFieldType type, TFieldKind kind) {
  if (Active()) throw EDatabaseError("Cannot add field '" + name + "' to an open dataset");
  if (kind == TFieldKind::fkData) throw EDatabaseError("Field '" + name + "' is not a calculated field");
  calc_defs_.push_back({std::move(name), type, kind});
}

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

bool TDataSet::has_record() const noexcept { return Active() && recno_ < InternalRecordCount(); }

// While OnCalcFields runs, state_ is dsCalcFields, so the state saved by StateSwap decides.
bool TDataSet::editing() const noexcept {
  TDataSetState s = state_ == TDataSetState::dsCalcFields ? calc_outer_state_ : state_;
  return s == TDataSetState::dsEdit || s == TDataSetState::dsInsert;
}

std::size_t TDataSet::RecordCount() const { return Active() ? InternalRecordCount() : 0; }

void TDataSet::Open() {
  if (Active()) return;
  // Has to come first, as it may replace field_defs_. The state is still dsInactive, so an
  // exception leaves the dataset closed.
  InternalOpen();
  // Destroys the TField objects of an earlier opening; references to them must not be kept across
  // a reopening.
  fields_.fields_.clear();
  for (std::size_t i = 0; i < field_defs_.Count(); ++i) {
    // Names are compared without regard to ASCII case, so "ID" and "id" clash. The store is
    // already open by now and has to be closed again before throwing.
    for (std::size_t j = 0; j < i; ++j)
      if (rtl::ascii_iequals(field_defs_[j].name, field_defs_[i].name)) {
        InternalClose();
        throw EDatabaseError("Duplicate field name '" + field_defs_[i].name + "'");
      }
    fields_.fields_.push_back(
        std::make_unique<TField>(*this, field_defs_[i].name, field_defs_[i].type, TFieldKind::fkData, i));
  }
  // Slots start at 0 again here: for these fields they index calc_, not the stored record.
  for (std::size_t i = 0; i < calc_defs_.size(); ++i)
    fields_.fields_.push_back(
        std::make_unique<TField>(*this, calc_defs_[i].name, calc_defs_[i].type, calc_defs_[i].kind, i));
  state_ = TDataSetState::dsBrowse;
  recno_ = 0;
  bof_ = true;
  eof_ = InternalRecordCount() == 0;
  calculate_fields();
}

void TDataSet::Close() {
  if (!Active()) return;
  // Goes inactive before the store is emptied, so that a field read from then on gives null. No
  // cancel events fire for a pending edit.
  state_ = TDataSetState::dsInactive;
  buffer_.clear();
  calc_.clear();
  modified_ = false;
  recno_ = 0;
  bof_ = eof_ = true;
  InternalClose();
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (!editing()) return;
  // If Post throws, for example over a missing required value, the dataset stays in its edit or
  // insert state and the caller's move does not happen.
  if (modified_) Post();
  else Cancel();
}

void TDataSet::Insert() { begin_insert(false); }
void TDataSet::Append() { begin_insert(true); }

void TDataSet::begin_insert(bool append) {
  CheckBrowseMode();
  DoBeforeInsert();
  std::size_t count = InternalRecordCount();
  // With three records and the cursor on the second, Insert takes index 1 and Append index 3. The
  // cursor itself does not move until Post.
  insert_at_ = append || count == 0 ? count : recno_;
  buffer_.assign(field_defs_.Count(), TVariant());
  state_ = TDataSetState::dsInsert;
  modified_ = false;
  try {
    calculate_fields();
    DoOnNewRecord();
  } catch (...) {
    return_to_browse();
    throw;
  }
  // Defaults set by OnNewRecord do not make the record modified: leaving it
  // without a change of the user's cancels it.
  modified_ = false;
  calculate_fields();
  bof_ = eof_ = false;
  DoAfterInsert();
}

void TDataSet::Edit() {
  CheckActive();
  if (editing()) return;
  if (InternalRecordCount() == 0) {
    Insert();
    return;
  }
  DoBeforeEdit();
  // A copy: the stored record stays as it was until Post, which is what lets Cancel simply drop
  // the buffer.
  buffer_ = InternalGetRecord(recno_);
  state_ = TDataSetState::dsEdit;
  modified_ = false;
  DoAfterEdit();
}

void TDataSet::Post() {
  CheckActive();
  if (!editing()) return;
  // Runs before the check of required fields, so a BeforePost handler can still fill them in.
  DoBeforePost();
  for (std::size_t i = 0; i < field_defs_.Count(); ++i)
    if (field_defs_[i].required && buffer_[i].IsNull())
      throw EDatabaseError("Field '" + field_defs_[i].name + "' must have a value");
  if (state_ == TDataSetState::dsInsert) {
    // The buffer is copied, not moved, so that when the store throws the edit is still there to be
    // corrected or cancelled.
    InternalInsertRecord(insert_at_, buffer_);
    // Set before return_to_browse, which computes the calculated fields for the record at the
    // cursor.
    recno_ = insert_at_;
  } else {
    InternalUpdateRecord(recno_, buffer_);
  }
  return_to_browse();
  bof_ = eof_ = false;
  DoAfterPost();
}

void TDataSet::Cancel() {
  CheckActive();
  if (!editing()) return;
  DoBeforeCancel();
  return_to_browse();
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  if (InternalRecordCount() == 0) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  DoBeforeDelete();
  // recno_ stays, so the record that followed becomes the current one. In edit state the stored
  // record is deleted and the pending edit dropped.
  InternalDeleteRecord(recno_);
  return_to_browse();
  DoAfterDelete();
}

void TDataSet::First() {
  CheckBrowseMode();
  recno_ = 0;
  bof_ = true;
  eof_ = InternalRecordCount() == 0;
  calculate_fields();
}

void TDataSet::Last() {
  CheckBrowseMode();
  std::size_t count = InternalRecordCount();
  recno_ = count ? count - 1 : 0;
  eof_ = true;
  bof_ = count == 0;
  calculate_fields();
}

void TDataSet::Next() {
  CheckBrowseMode();
  if (recno_ + 1 < InternalRecordCount()) {
    ++recno_;
    eof_ = false;
    calculate_fields();
  } else {
    // Eof is set only by trying to move past the last record, and the cursor stays there. A loop
    // that runs until Eof therefore still visits the last record.
    eof_ = true;
  }
  bof_ = InternalRecordCount() == 0;
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (recno_ > 0 && InternalRecordCount() > 0) {
    --recno_;
    bof_ = false;
    calculate_fields();
  } else {
    // As in Next, the flag comes only with the attempt to move before the first record.
    bof_ = true;
  }
  eof_ = InternalRecordCount() == 0;
}

bool TDataSet::Locate(std::string_view field_name, const TVariant& value) {
  // A pending edit is posted or cancelled even when the search then finds nothing.
  CheckBrowseMode();
  TField& field = FieldByName(field_name);
  // Calculated values exist only for the current record, so there is nothing to search in the
  // others.
  if (field.FieldKind() != TFieldKind::fkData)
    throw EDatabaseError("Field '" + field.FieldName() + "' is not a stored field");
  for (std::size_t i = 0; i < InternalRecordCount(); ++i) {
    if (InternalGetRecord(i)[field.slot_] == value) {
      recno_ = i;
      bof_ = eof_ = false;
      calculate_fields();
      return true;
    }
  }
  return false;
}

void TDataSet::return_to_browse() {
  state_ = TDataSetState::dsBrowse;
  buffer_.clear();
  modified_ = false;
  Resync();
}

void TDataSet::Resync() {
  std::size_t count = InternalRecordCount();
  // After the last of three records is deleted, recno_ is 2 and count 2, so the cursor goes to 1;
  // in an empty dataset it is 0.
  if (recno_ >= count) recno_ = count ? count - 1 : 0;
  if (count == 0) bof_ = eof_ = true;
  calculate_fields();
}

void TDataSet::calculate_fields() {
  // Starts from nulls, so a value the handler does not set cannot be left over from another
  // record.
  calc_.assign(calc_defs_.size(), TVariant());
  if (calc_defs_.empty() || !(has_record() || editing())) return;
  StateSwap swap(state_, calc_outer_state_, TDataSetState::dsCalcFields);
  DoOnCalcFields();
}

const TVariant& TDataSet::value_of(const TField& field) const {
  // calc_ is empty after Close while the fields still exist, hence the bounds check.
  if (field.kind_ != TFieldKind::fkData) return field.slot_ < calc_.size() ? calc_[field.slot_] : kNull;
  if (editing()) return buffer_[field.slot_];
  if (has_record()) return InternalGetRecord(recno_)[field.slot_];
  return kNull;
}

TVariant TDataSet::old_value_of(const TField& field) const {
  if (field.kind_ != TFieldKind::fkData) return value_of(field);
  TDataSetState s = state_ == TDataSetState::dsCalcFields ? calc_outer_state_ : state_;
  if (s == TDataSetState::dsInsert || !has_record()) return kNull;
  // Reads the store and not the buffer, so during an edit this is the value from before it.
  return InternalGetRecord(recno_)[field.slot_];
}

void TDataSet::set_value_of(TField& field, TVariant value) {
  if (field.kind_ != TFieldKind::fkData) {
    if (state_ != TDataSetState::dsCalcFields)
      throw EDatabaseError("Field '" + field.name_ + "' cannot be modified");
    calc_[field.slot_] = std::move(value);
    return;
  }
  // Tests state_ itself, not editing(): a handler of OnCalcFields that sets a stored field is
  // refused, where accepting it would call calculate_fields again without end.
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
    throw EDatabaseError("Dataset not in edit or insert mode");
  buffer_[field.slot_] = std::move(value);
  modified_ = true;
  calculate_fields();
}

void TDataSet::DoBeforeInsert() { notify(BeforeInsert); }
void TDataSet::DoAfterInsert() { notify(AfterInsert); }
void TDataSet::DoBeforeEdit() { notify(BeforeEdit); }
void TDataSet::DoAfterEdit() { notify(AfterEdit); }
void TDataSet::DoBeforePost() { notify(BeforePost); }
void TDataSet::DoAfterPost() { notify(AfterPost); }
void TDataSet::DoBeforeCancel() { notify(BeforeCancel); }
void TDataSet::DoAfterCancel() { notify(AfterCancel); }
void TDataSet::DoBeforeDelete() { notify(BeforeDelete); }
void TDataSet::DoAfterDelete() { notify(AfterDelete); }
void TDataSet::DoOnNewRecord() { notify(OnNewRecord); }
void TDataSet::DoOnCalcFields() { notify(OnCalcFields); }

}  // namespace platform::db
