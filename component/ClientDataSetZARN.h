#pragma once
// TClientDataSetZARN: a client dataset that can refuse insertions, edits
// and deletions (TBloqueios), keeps an audit trail of every posted
// insertion, posted edit and deletion in the file "Log" + Name + ".txt" of
// the current directory (Auditar), and sends its changes to its provider
// after every post and delete (AutoApplyUpdates).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/client_data_set.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/files.h"
#include "platform/rtl/published.h"
#include "platform/rtl/string_list.h"

namespace component {

enum class TBloqueio : std::uint8_t { bqInsercao = 0, bqDelecao = 1, bqAlteracao = 2 };

// A set of TBloqueio in one byte: bit 0 bqInsercao, bit 1 bqDelecao, bit 2
// bqAlteracao; the other bits are always 0.
class TBloqueios {
 public:
  constexpr TBloqueios() noexcept = default;
  constexpr TBloqueios(std::initializer_list<TBloqueio> members) noexcept {
    for (TBloqueio m : members) bits_ = static_cast<std::uint8_t>(bits_ | bit(m));
  }
  static constexpr TBloqueios FromBits(std::uint8_t bits) noexcept {
    TBloqueios s;
    s.bits_ = static_cast<std::uint8_t>(bits & 0x07);
    return s;
  }
  constexpr std::uint8_t Bits() const noexcept { return bits_; }
  constexpr bool Contains(TBloqueio m) const noexcept { return (bits_ & bit(m)) != 0; }
  constexpr bool Empty() const noexcept { return bits_ == 0; }
  constexpr TBloqueios& Include(TBloqueio m) noexcept { bits_ = static_cast<std::uint8_t>(bits_ | bit(m)); return *this; }
  constexpr TBloqueios& Exclude(TBloqueio m) noexcept { bits_ = static_cast<std::uint8_t>(bits_ & ~bit(m)); return *this; }
  constexpr bool operator==(const TBloqueios&) const noexcept = default;

 private:
  static constexpr std::uint8_t bit(TBloqueio m) noexcept { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(m)); }
  std::uint8_t bits_ = 0;
};
static_assert(sizeof(TBloqueio) == 1 && sizeof(TBloqueios) == 1);

// Type descriptions for form streams: the enumeration "TBloqueio" and the
// set "TBloqueios" (streamed as "[bqInsercao, bqDelecao, bqAlteracao]").
const platform::rtl::TTypeInfo& TBloqueioTypeInfo();
const platform::rtl::TTypeInfo& TBloqueiosTypeInfo();

// The refusals, code page 1252 text; raised as rtl::Exception whose
// utf8_what() gives the same text in UTF-8.
inline constexpr std::string_view kMsgInsercao = "N\xE3o \xE9 permitido inser\xE7\xE3o.";
inline constexpr std::string_view kMsgAlteracao = "N\xE3o \xE9 permitido altera\xE7\xE3o.";
inline constexpr std::string_view kMsgExclusao = "N\xE3o \xE9 permitido exclus\xE3o.";

class TClientDataSetZARN : public platform::db::TClientDataSet {
 public:
  using TClock = std::function<platform::rtl::TDateTime()>;

  explicit TClientDataSetZARN(platform::rtl::TComponent* owner = nullptr);
  ~TClientDataSetZARN() override;

  static const platform::rtl::TClassInfo& StaticClassInfo();
  const platform::rtl::TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // Published, in this order, always stored. Setting one has no other effect.
  bool Auditar() const noexcept { return FAuditar; }
  void SetAuditar(bool value) noexcept { FAuditar = value; }
  TBloqueios Bloquear() const noexcept { return FBloquear; }
  void SetBloquear(TBloqueios value) noexcept { FBloquear = value; }
  bool AutoApplyUpdates() const noexcept { return FAutoApplyUpdates; }
  void SetAutoApplyUpdates(bool value) noexcept { FAutoApplyUpdates = value; }

  // Reloads the log's lines and returns the component's own list (the
  // component keeps owning it). Works whatever Auditar is.
  platform::rtl::TStringList& GetLogClientDataSet();
  // Sets the log file name and, if the file exists, replaces the lines held
  // in memory with the file's lines.
  void GetLog();
  // While Auditar is True: reloads, appends one entry (a deletion entry when
  // `deletion` is true and the dataset is not inserting) and rewrites the
  // file. File errors (rtl::EFileError) are not caught.
  void SetLog(bool deletion);
  const std::string& LogFileName() const noexcept { return FLogFileName; }

  // Seams: where the log file is read and written, and the clock of the
  // entries' timestamps. Defaults: the disk and rtl::Now.
  void SetFileSystem(platform::rtl::TFileSystem& file_system) noexcept { FFileSystem = &file_system; }
  void SetClock(TClock clock) { FClock = std::move(clock); }

 protected:
  void DoAfterDelete() override;
  void DoAfterPost() override;
  void DoBeforeDelete() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforePost() override;

 private:
  // ApplyUpdates(0) when AutoApplyUpdates is set. Without an OnReconcileError
  // handler, a change the database refused is raised as EDatabaseError
  // "Cannot apply <the change>: <the database's message>" and stays in the
  // change log; with one, the handler hears of it and nothing is raised.
  void auto_apply();

  // The log file as this component last left it, while the lines held in
  // memory are exactly its lines and its bytes exactly their text: an entry
  // may then be appended to both in place.
  struct Mirror {
    std::string path;
    platform::rtl::TFileIdentity identity;
    std::uint64_t list_version;
    std::string tail;  // the file's last bytes (up to 64)
  };
  // FLogLines := the file's lines when it exists (FLogFileName set).
  void reload();
  std::vector<std::string> entry_lines(bool deletion) const;
  // True when the entry went to the end of the file and of FLogLines.
  bool append_in_place(const std::vector<std::string>& lines);

  bool FAutoApplyUpdates = false;
  bool FAuditar = false;
  TBloqueios FBloquear;
  std::unique_ptr<platform::rtl::TStringList> FLogLines;
  std::string FLogFileName;
  platform::rtl::TFileSystem* FFileSystem;
  std::optional<Mirror> FMirror;
  TClock FClock;
};

}  // namespace component
