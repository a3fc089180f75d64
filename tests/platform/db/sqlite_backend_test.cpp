// The table of provider cases against a SQLite file in a scratch directory.
#include <sqlite3.h>

#include "platform/db/sqlite_provider.h"
#include "tests/platform/db/provider_backend.h"
#include "tests/support/scratch_dir.h"

namespace tarvel_test {
namespace {

namespace db = platform::db;

// Provider(), Execute() and Rows() each open the same file anew, so Rows() sees what was
// committed, not what a provider under test holds in an open transaction.
class SqliteBackend final : public ProviderBackend {
 public:
  std::shared_ptr<db::TProvider> Provider(const std::string& table, db::TUpdateMode mode) override {
    return std::make_shared<db::TSQLiteProvider>(path_, table, mode);
  }
  void Execute(const std::string& sql) override { db::TSQLiteProvider(path_, "").Execute(sql); }
  std::string Rows(const std::string& sql) override {
    db::TSQLiteProvider look(path_, "");
    std::string out;
    sqlite3_stmt* st = nullptr;
    // A failed prepare leaves `st` null; the step then returns no row, and the result is empty
    // text.
    EXPECT_EQ(sqlite3_prepare_v2(look.Handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        out += (c ? ":" : "") + std::string(text ? text : "");
      }
      out += " ";
    }
    // Must come before `look` closes its connection on return.
    sqlite3_finalize(st);
    return out;
  }
  std::string ColumnType(const std::string& type) const override {
    if (type == "generated key") return "INTEGER PRIMARY KEY";  // the row id
    if (type == "double") return "REAL";
    if (type == "timestamp") return "DATETIME";
    if (type == "bytes") return "BLOB";
    return type;
  }
  // Nothing to do: SQLite derives the next row id from the largest one present, so keys 1 to 3
  // already lead to 4.
  void KeysGiven(const std::string&, int) override {}
  bool AssignsAfterLargestKey() const override { return true; }

 private:
  // Declared before `path_`, whose initializer reads it.
  ScratchDir dir_;
  std::string path_ = (dir_.path() / "dados.db").string();
};

std::unique_ptr<ProviderBackend> sqlite_backend(std::string&) { return std::make_unique<SqliteBackend>(); }

INSTANTIATE_TEST_SUITE_P(SQLite, ProviderCases, testing::Values(ProviderDatabase{"SQLite", &sqlite_backend}));

}  // namespace
}  // namespace tarvel_test
