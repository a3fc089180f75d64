/*
 * Keeps a dataset's records in memory and tracks how they differ from what was loaded, so that the
 * differences can be sent to a provider, undone or accepted. The base class drives it: Open, Post
 * and Delete end in the Internal* methods, which move rows between rows_ and deleted_ and keep
 * changed_, a list of plain pointers into rows_, in step with each row's status. Logged changes
 * are stamped from change_clock_, which lets ApplyUpdates join both lists into one sequence.
 * CancelUpdates and ApplyUpdates can add or remove rows, so they finish with Resync to keep the
 * cursor in range.
 */
#include "platform/db/client_data_set.h"

#include <algorithm>

namespace platform::db {

const rtl::TClassInfo& TClientDataSet::StaticClassInfo() {
  static const rtl::TClassInfo info{
      "TClientDataSet", "DBClient", &TDataSet::StaticClassInfo(), {},
      [](rtl::TComponent* owner) -> std::unique_ptr<rtl::TComponent> {
        return std::make_unique<TClientDataSet>(owner);
      }};
  return info;
}

TClientDataSet::TClientDataSet(rtl::TComponent* owner) : TDataSet(owner) {}
TClientDataSet::~TClientDataSet() = default;

void TClientDataSet::CreateDataSet() {
  // Open returns at once on an active dataset, so it has to be closed first.
  if (Active()) Close();
  // Tells InternalOpen to do without the provider. Reset clears the flag even when Open throws;
  // left set, it would make the next plain Open skip the provider too.
  creating_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{creating_};
  Open();
}

void TClientDataSet::InternalOpen() {
  rows_.clear();
  deleted_.clear();
  changed_.clear();
  if (creating_) {
    if (FieldDefs().Count() == 0) throw EDatabaseError("Cannot create a dataset without fields");
    return;
  }
  if (!provider_) throw EDatabaseError("Missing data provider or data packet");
  TDataPacket packet = provider_->GetRecords();
  // Replaces the definitions set before. TDataSet::Open builds its fields from them once this
  // method has returned.
  FieldDefs() = std::move(packet.field_defs);
  rows_.reserve(packet.records.size());
  for (auto& record : packet.records) {
    // Values are later indexed by field position, so each record needs exactly one per definition.
    if (record.size() != FieldDefs().Count()) throw EDatabaseError("The provider sent a malformed record");
    auto row = std::make_unique<Row>();
    row->values = std::move(record);
    // Loaded rows are numbered 0, 1, 2 and so on; a row inserted later gets a number in between.
    row->order = static_cast<double>(rows_.size());
    rows_.push_back(std::move(row));
  }
}

// Changes not yet applied are dropped along with the rows; nothing is sent to the provider.
void TClientDataSet::InternalClose() {
  rows_.clear();
  deleted_.clear();
  changed_.clear();
}

// Removes only the list entry; setting the status or destroying the row is left to the caller.
void TClientDataSet::unchanged(Row* row) { std::erase(changed_, row); }

const std::vector<TVariant>& TClientDataSet::InternalGetRecord(std::size_t index) const {
  return rows_.at(index)->values;
}

void TClientDataSet::InternalInsertRecord(std::size_t index, std::vector<TVariant> values) {
  auto row = std::make_unique<Row>();
  row->values = std::move(values);
  row->status = TUpdateStatus::usInserted;
  row->changed_at = ++change_clock_;
  // Between its neighbours, so that a later CancelUpdates keeps the order.
  double before = index > 0 ? rows_[index - 1]->order : (rows_.empty() ? 0.0 : rows_[0]->order - 1.0);
  double after = index < rows_.size() ? rows_[index]->order : before + 2.0;
  // Between orders 0 and 1 the new row gets 0.5; before a first row of 0 it gets -0.5, after a
  // last row of 2 it gets 3, and in an empty dataset 1.
  row->order = (before + after) / 2;
  // The pointer stays valid while rows_ grows or shifts, because the vector moves the unique_ptr
  // and the Row stays where it is.
  changed_.push_back(row.get());
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(index), std::move(row));
}

void TClientDataSet::InternalUpdateRecord(std::size_t index, std::vector<TVariant> values) {
  Row& row = *rows_.at(index);
  if (row.values == values) return;  // an edit that changed nothing is no change
  // Only the first edit saves the original, so it remains the loaded record however many edits
  // follow. An inserted row keeps its status and is later sent as one insertion with its latest
  // values.
  if (row.status == TUpdateStatus::usUnmodified) {
    row.original = row.values;
    row.status = TUpdateStatus::usModified;
    changed_.push_back(&row);
  }
  row.values = std::move(values);
  row.changed_at = ++change_clock_;
}

void TClientDataSet::InternalDeleteRecord(std::size_t index) {
  auto row = std::move(rows_.at(index));
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  // Must come before the row is destroyed or moved to deleted_: changed_ may point only into
  // rows_, and ChangeCount would otherwise count the row twice.
  if (row->status != TUpdateStatus::usUnmodified) unchanged(row.get());  // it leaves the rows
  if (row->status == TUpdateStatus::usInserted) return;  // never reached the provider
  // A modified row already holds its loaded values in original; copying its edited values there
  // would make the deletion look for a record the provider never had.
  if (row->status == TUpdateStatus::usUnmodified) row->original = row->values;
  row->status = TUpdateStatus::usDeleted;
  row->changed_at = ++change_clock_;
  deleted_.push_back(std::move(row));
}

std::size_t TClientDataSet::ChangeCount() const noexcept { return deleted_.size() + changed_.size(); }

TUpdateStatus TClientDataSet::UpdateStatus() const {
  // A record being inserted joins rows_ only in Post, so until then no row carries its status.
  if (State() == TDataSetState::dsInsert) return TUpdateStatus::usInserted;
  if (!Active() || rows_.empty()) return TUpdateStatus::usUnmodified;
  return rows_.at(CurrentIndex())->status;
}

void TClientDataSet::cancel_row(Row& row) {
  switch (row.status) {
    case TUpdateStatus::usUnmodified:
      return;
    case TUpdateStatus::usInserted:
      unchanged(&row);
      // Destroys the Row, so the reference passed in is dead from here on.
      std::erase_if(rows_, [&](const auto& r) { return r.get() == &row; });
      return;
    case TUpdateStatus::usModified:
      unchanged(&row);
      row.values = std::move(row.original);
      row.original.clear();
      row.status = TUpdateStatus::usUnmodified;
      return;
    case TUpdateStatus::usDeleted: {
      auto it = std::find_if(deleted_.begin(), deleted_.end(), [&](const auto& r) { return r.get() == &row; });
      auto owned = std::move(*it);
      deleted_.erase(it);
      owned->values = std::move(owned->original);
      owned->original.clear();
      owned->status = TUpdateStatus::usUnmodified;
      // Relies on rows_ being sorted by order. With rows 0 and 2 left, a deleted row of order 1
      // goes before 2, back to its old place.
      auto at = std::upper_bound(rows_.begin(), rows_.end(), owned->order,
                                 [](double order, const auto& r) { return order < r->order; });
      rows_.insert(at, std::move(owned));
      return;
    }
  }
}

void TClientDataSet::CancelUpdates() {
  CheckActive();
  Cancel();
  // cancel_row removes entries from changed_ and deleted_, so the loop has to run over a copy.
  std::vector<Row*> changed = changed_;
  for (auto& r : deleted_) changed.push_back(r.get());
  for (Row* r : changed) cancel_row(*r);
  Resync();
}

// No provider is involved, and an edit still pending in the buffer is left pending.
void TClientDataSet::MergeChangeLog() {
  CheckActive();
  for (Row* r : changed_) {
    r->status = TUpdateStatus::usUnmodified;
    r->original.clear();
  }
  changed_.clear();
  deleted_.clear();
}

int TClientDataSet::ApplyUpdates(int max_errors) {
  CheckActive();
  if (!provider_) throw EDatabaseError("Cannot apply updates: the dataset has no provider");
  CheckBrowseMode();

  std::vector<Row*> log = changed_;
  for (auto& r : deleted_) log.push_back(r.get());
  if (log.empty()) return 0;
  // The stamp is that of a row's last change: a row inserted at 1 and edited at 3 is sent after a
  // deletion stamped 2.
  std::sort(log.begin(), log.end(), [](Row* a, Row* b) { return a->changed_at < b->changed_at; });

  // changes[i], log[i] and the provider's results[i] all speak of the same row, so the order must
  // not change from here on.
  std::vector<TChange> changes;
  changes.reserve(log.size());
  for (Row* r : log) {
    switch (r->status) {
      case TUpdateStatus::usInserted: changes.push_back({TUpdateKind::ukInsert, {}, r->values}); break;
      case TUpdateStatus::usModified: changes.push_back({TUpdateKind::ukModify, r->original, r->values}); break;
      default: changes.push_back({TUpdateKind::ukDelete, r->original, {}}); break;
    }
  }

  TApplyResult result = provider_->ApplyUpdates(FieldDefs(), changes, max_errors);

  std::vector<std::size_t> failed;
  // A provider that stops early returns fewer results than there are changes; rows without a
  // result stay in the log.
  for (std::size_t i = 0; i < result.results.size() && i < log.size(); ++i) {
    const TChangeResult& outcome = result.results[i];
    if (!outcome.applied) {
      failed.push_back(i);
      continue;
    }
    // Without a commit even a change marked as applied was not kept, so its row stays in the log.
    // Failures are collected before this test and are therefore reported in either case.
    if (!result.committed) continue;
    Row* r = log[i];
    if (r->status == TUpdateStatus::usDeleted) {
      std::erase_if(deleted_, [&](const auto& d) { return d.get() == r; });
      // The row was just destroyed, so its pointer must not stay behind.
      log[i] = nullptr;
      continue;
    }
    // The provider can hand back a value for one field, as index and value. It is stored directly,
    // so it does not count as a new change.
    if (outcome.assigned && outcome.assigned->first < r->values.size())
      r->values[outcome.assigned->first] = outcome.assigned->second;
    r->status = TUpdateStatus::usUnmodified;
    r->original.clear();
  }
  std::erase_if(changed_, [](const Row* r) { return r->status == TUpdateStatus::usUnmodified; });

  bool reporting = static_cast<bool>(OnReconcileError);
  for (std::size_t i : failed) {
    if (!reporting) break;
    TReconcileError error{changes[i].kind, result.results[i].error, result.results[i].error_kind,
                          changes[i].old_values, changes[i].new_values};
    TReconcileAction action = OnReconcileError(*this, error);
    if (action == TReconcileAction::raAbort) reporting = false;
    // A failed row is still alive here, since the loop above destroys only rows whose change was
    // applied.
    if (action == TReconcileAction::raCancel) cancel_row(*log[i]);
  }
  Resync();
  return result.error_count;
}

}  // namespace platform::db
