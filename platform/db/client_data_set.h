#pragma once
// TClientDataSet: a dataset whose records are held in memory, with a change
// log of the insertions, modifications (with their original values) and
// deletions made since the records were loaded or the log was last merged,
// which ApplyUpdates sends to a provider.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/data_set.h"
#include "platform/db/provider.h"

namespace platform::db {

enum class TUpdateStatus { usUnmodified, usModified, usInserted, usDeleted };

// What to do with a change the provider could not apply: leave it in the
// change log (raSkip), undo it in memory (raCancel), or leave it and every
// further error unreported (raAbort).
enum class TReconcileAction { raSkip, raCancel, raAbort };

struct TReconcileError {
  TUpdateKind kind;
  std::string message;
  TErrorKind error_kind;  // what sort of failure `message` tells of
  const std::vector<TVariant>& old_values;
  const std::vector<TVariant>& new_values;
};

class TClientDataSet;
using TReconcileErrorEvent = std::function<TReconcileAction(TClientDataSet&, const TReconcileError&)>;

class TClientDataSet : public TDataSet {
 public:
  explicit TClientDataSet(rtl::TComponent* owner = nullptr);
  ~TClientDataSet() override;

  static const rtl::TClassInfo& StaticClassInfo();
  const rtl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  void SetProvider(std::shared_ptr<TProvider> provider) { provider_ = std::move(provider); }
  const std::shared_ptr<TProvider>& Provider() const noexcept { return provider_; }

  // Opens an empty dataset with the fields of FieldDefs(), without provider.
  void CreateDataSet();

  // Changed rows: inserted, modified and deleted ones.
  std::size_t ChangeCount() const noexcept;
  TUpdateStatus UpdateStatus() const;
  // Undoes every change of the log in memory.
  void CancelUpdates();
  // Makes the current records the original ones: the log becomes empty.
  void MergeChangeLog();
  // Posts a pending edit, sends the change log to the provider and returns
  // the number of changes it could not apply. Applied changes leave the log;
  // when the errors exceed `max_errors` (0: none tolerated, -1: any number)
  // nothing is applied and the log stays as it was. Each error is reported
  // to OnReconcileError. EDatabaseError when there is no provider.
  virtual int ApplyUpdates(int max_errors);

  TReconcileErrorEvent OnReconcileError;

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  std::size_t InternalRecordCount() const override { return rows_.size(); }
  const std::vector<TVariant>& InternalGetRecord(std::size_t index) const override;
  void InternalInsertRecord(std::size_t index, std::vector<TVariant> values) override;
  void InternalUpdateRecord(std::size_t index, std::vector<TVariant> values) override;
  void InternalDeleteRecord(std::size_t index) override;

 private:
  struct Row {
    std::vector<TVariant> values;
    std::vector<TVariant> original;  // as loaded; for modified and deleted rows
    TUpdateStatus status = TUpdateStatus::usUnmodified;
    double order = 0;                // keeps the rows' order across CancelUpdates
    std::uint64_t changed_at = 0;    // order of the row's last change
  };

  void cancel_row(Row& row);
  // The row is no longer a change of the log (undone, applied or gone).
  void unchanged(Row* row);

  std::shared_ptr<TProvider> provider_;
  bool creating_ = false;
  std::vector<std::unique_ptr<Row>> rows_;
  std::vector<std::unique_ptr<Row>> deleted_;
  // The rows of rows_ that are inserted or modified, so that counting and
  // sending the change log cost what the log holds, not what the dataset
  // does.
  std::vector<Row*> changed_;
  std::uint64_t change_clock_ = 0;
};

}  // namespace platform::db
