#include "component/ClientDataSetZARN.h"

#include <algorithm>

#include "component/audit_journal.h"
#include "platform/rtl/cp1252.h"

namespace component {

namespace rtl = platform::rtl;
namespace db = platform::db;

namespace {

constexpr std::string_view kSeparator = "________________________________________________________";
static_assert(kSeparator.size() == 56);

// Indexed by the value of TBloqueio, so the order must match the enumerators. The set type uses
// the same names for its bits.
constexpr std::string_view kBloqueioNames[] = {"bqInsercao", "bqDelecao", "bqAlteracao"};

// "the insertion of the record (CODIGO = 4, NOME = NULL)": the key fields'
// values (every field's when there is no key), as they were before a change
// of the row and as they are in a new one.
std::string describe_change(const db::TFieldDefs& defs, const db::TReconcileError& e) {
  const bool inserted = e.kind == db::TUpdateKind::ukInsert;
  const std::vector<db::TVariant>& values = inserted ? e.new_values : e.old_values;
  bool keyed = false;
  for (std::size_t i = 0; i < defs.Count(); ++i) keyed = keyed || defs[i].in_key;
  std::string fields;
  for (std::size_t i = 0; i < defs.Count() && i < values.size(); ++i) {
    if (keyed && !defs[i].in_key) continue;
    fields += (fields.empty() ? "" : ", ") + defs[i].name + " = " +
              (values[i].IsNull() ? std::string("NULL") : db::VarToStr(values[i]));
  }
  const char* what = inserted ? "the insertion" : e.kind == db::TUpdateKind::ukDelete ? "the deletion" : "the edit";
  return std::string(what) + " of the record (" + fields + ")";
}

// The end of a log's bytes that an entry checks before it appends.
std::string last_bytes(std::string_view text) { return std::string(text.substr(text.size() - std::min<std::size_t>(text.size(), 64))); }

// The cast is unchecked: the accessors below must only be given a TClientDataSetZARN.
TClientDataSetZARN& self(rtl::TComponent& c) { return static_cast<TClientDataSetZARN&>(c); }
const TClientDataSetZARN& self(const rtl::TComponent& c) { return static_cast<const TClientDataSetZARN&>(c); }

}  // namespace

const rtl::TTypeInfo& TBloqueioTypeInfo() {
  static const rtl::TTypeInfo info{"TBloqueio", rtl::TTypeKind::tkEnumeration, {}, kBloqueioNames};
  return info;
}

const rtl::TTypeInfo& TBloqueiosTypeInfo() {
  static const rtl::TTypeInfo info{"TBloqueios", rtl::TTypeKind::tkSet, "TBloqueio", kBloqueioNames};
  return info;
}

const rtl::TClassInfo& TClientDataSetZARN::StaticClassInfo() {
  // The setters use std::get, which throws std::bad_variant_access when the value holds another
  // type.
  static const rtl::TPropInfo kProperties[] = {
      {"Auditar", &rtl::kBooleanType,
       [](const rtl::TComponent& c) -> rtl::TPropertyValue { return self(c).Auditar(); },
       [](rtl::TComponent& c, const rtl::TPropertyValue& v) { self(c).SetAuditar(std::get<bool>(v)); },
       /*stored=*/true, std::nullopt},
      {"Bloquear", &TBloqueiosTypeInfo(),
       [](const rtl::TComponent& c) -> rtl::TPropertyValue { return rtl::TSetValue{self(c).Bloquear().Bits()}; },
       [](rtl::TComponent& c, const rtl::TPropertyValue& v) {
         // FromBits drops bits that name no member: 0x0D becomes 0x05, which is bqInsercao and
         // bqAlteracao.
         self(c).SetBloquear(TBloqueios::FromBits(static_cast<std::uint8_t>(std::get<rtl::TSetValue>(v).bits)));
       },
       /*stored=*/true, std::nullopt},
      {"AutoApplyUpdates", &rtl::kBooleanType,
       [](const rtl::TComponent& c) -> rtl::TPropertyValue { return self(c).AutoApplyUpdates(); },
       [](rtl::TComponent& c, const rtl::TPropertyValue& v) { self(c).SetAutoApplyUpdates(std::get<bool>(v)); },
       /*stored=*/true, std::nullopt},
  };
  static const rtl::TClassInfo info{
      "TClientDataSetZARN", "ClientDataSetZARN", &db::TClientDataSet::StaticClassInfo(), kProperties,
      [](rtl::TComponent* owner) -> std::unique_ptr<rtl::TComponent> {
        return std::make_unique<TClientDataSetZARN>(owner);
      }};
  return info;
}

TClientDataSetZARN::TClientDataSetZARN(rtl::TComponent* owner)
    : db::TClientDataSet(owner),
      FLogLines(std::make_unique<rtl::TStringList>()),
      FFileSystem(&rtl::DiskFileSystem()),
      FClock(&rtl::Now) {}

TClientDataSetZARN::~TClientDataSetZARN() = default;

rtl::TStringList& TClientDataSetZARN::GetLogClientDataSet() {
  GetLog();
  return *FLogLines;
}

void TClientDataSetZARN::GetLog() {
  FLogFileName = "Log" + Name() + ".txt";
  // Where entries are appended in place, a reader waits for a writer and
  // completes an append a crash cut short, so it never reads a part entry.
  // A reader that may not open the directory, or not write in it, reads as
  // it always could.
  std::unique_ptr<rtl::TFileLock> lock;
  if (rtl::TAppendableFiles* files = FFileSystem->Appendable()) {
    try {
      lock = FFileSystem->LockDirectoryOf(FLogFileName);
      detail::RecoverAppend(*files, FLogFileName);
    } catch (const rtl::EFileError&) {
    }
  }
  reload();
}

void TClientDataSetZARN::reload() {
  FMirror.reset();
  if (!FFileSystem->FileExists(FLogFileName)) return;
  const std::string text = FFileSystem->ReadFile(FLogFileName);
  FLogLines->SetText(text);
  if (rtl::TAppendableFiles* files = FFileSystem->Appendable()) {
    // The list now mirrors the file: later entries may extend both in place,
    // as long as a reload and a rewrite would leave the file's bytes as they
    // are. The identity taken after the read is only trusted when it
    // matches what was read.
    auto identity = files->Identify(FLogFileName);
    if (identity && identity->size == text.size() && detail::IsCanonical(text))
      FMirror = Mirror{FLogFileName, *identity, FLogLines->Version(), last_bytes(text)};
  }
}

std::vector<std::string> TClientDataSetZARN::entry_lines(bool deletion) const {
  std::vector<std::string> lines;
  lines.emplace_back(kSeparator);
  lines.push_back("* " + rtl::FormatDateTime("dd/mm/yyyy hh:nn:ss", FClock()));
  // Field names and values are UTF-8; each line is converted once.
  auto add = [&](std::string_view prefix, const db::TField& field) {
    std::string line(prefix);
    line += field.FieldName();
    line += " = ";
    line += field.AsString();
    lines.push_back(rtl::utf8_to_cp1252(line));
  };
  if (State() == db::TDataSetState::dsInsert) {
    lines.emplace_back("  REGISTRO INSERIDO");
    for (const auto& field : Fields()) add("  + ", *field);
  } else if (deletion) {
    lines.emplace_back("  REGISTRO DELETADO");
    for (const auto& field : Fields()) add("  - ", *field);
  } else {
    for (const auto& field : Fields())
      if (field->FieldKind() == db::TFieldKind::fkData && !(field->NewValue() == field->OldValue()))
        add("  ", *field);
  }
  return lines;
}

bool TClientDataSetZARN::append_in_place(const std::vector<std::string>& lines) {
  rtl::TAppendableFiles* files = FFileSystem->Appendable();
  if (!files || !FMirror || FMirror->path != FLogFileName || FMirror->list_version != FLogLines->Version())
    return false;
  const auto identity = files->Identify(FLogFileName);
  // The same file, grown only at its end (by other writers of this log),
  // and one the whole rewrite would be let replace: otherwise the entry
  // takes the whole way, which fails or succeeds as it always has.
  if (!identity || !identity->SameFile(FMirror->identity) || identity->size < FMirror->identity.size ||
      (identity->size == FMirror->identity.size && identity->modified_ns != FMirror->identity.modified_ns) ||
      !files->Replaceable(FLogFileName))
    return false;
  // Its bytes still end, where it ended, as they did: not a new file that
  // took the old one's inode after it was deleted, nor one rewritten there.
  const std::uint64_t known = FMirror->identity.size;
  if (files->ReadRange(FLogFileName, known - FMirror->tail.size(), FMirror->tail.size()) != FMirror->tail)
    return false;
  std::string added;
  if (identity->size > FMirror->identity.size) {
    added = files->ReadRange(FLogFileName, FMirror->identity.size, identity->size - FMirror->identity.size);
    if (added.size() != identity->size - FMirror->identity.size || !detail::IsCanonical(added)) return false;
    rtl::TStringList others;
    others.SetText(added);
    for (const std::string& line : others) FLogLines->Add(line);
  }
  std::string entry;
  for (const std::string& line : lines) {
    entry += line;
    entry += "\r\n";
  }
  const std::size_t before = FLogLines->Count();
  for (const std::string& line : lines) FLogLines->Add(line);
  std::string tail = std::move(FMirror->tail) + added + entry;
  FMirror.reset();  // until the entry is known to be in the file
  if (detail::AppendEntry(*files, FLogFileName, *identity, entry) == detail::TAppend::kNotInPlace) {
    while (FLogLines->Count() > before) FLogLines->Delete(FLogLines->Count() - 1);
    return false;
  }
  // A value holding a line break makes the file one that the next entry
  // rewrites whole, as a reload would split it.
  if (auto now = files->Identify(FLogFileName); now && now->SameFile(*identity) && detail::IsCanonical(entry))
    FMirror = Mirror{FLogFileName, *now, FLogLines->Version(), last_bytes(tail)};
  return true;
}

void TClientDataSetZARN::SetLog(bool deletion) {
  if (!FAuditar) return;
  FLogFileName = "Log" + Name() + ".txt";
  // Every writer of this file, in this process or another, appends under
  // the lock, so no writer's entry is lost.
  auto lock = FFileSystem->LockDirectoryOf(FLogFileName);
  rtl::TAppendableFiles* files = FFileSystem->Appendable();
  if (files) detail::RecoverAppend(*files, FLogFileName);
  const std::vector<std::string> lines = entry_lines(deletion);
  // The list already mirrors the file: the entry is appended to both, at
  // the cost of the entry (and of what other writers appended meanwhile).
  if (append_in_place(lines)) return;
  // Otherwise the file is reloaded; when that makes the list mirror it, the
  // entry is appended in place all the same, else the file is extended in
  // memory and replaced whole.
  reload();
  if (append_in_place(lines)) return;
  for (const std::string& line : lines) FLogLines->Add(line);
  const std::string text = FLogLines->Text();
  FFileSystem->ReplaceFile(FLogFileName, text);
  if (files && detail::IsCanonical(text))
    if (auto identity = files->Identify(FLogFileName); identity && identity->size == text.size())
      FMirror = Mirror{FLogFileName, *identity, FLogLines->Version(), last_bytes(text)};
}

void TClientDataSetZARN::DoBeforeInsert() {
  if (FBloquear.Contains(TBloqueio::bqInsercao)) throw rtl::Exception(std::string(kMsgInsercao), rtl::TTextEncoding::cp1252);
  db::TClientDataSet::DoBeforeInsert();
}

void TClientDataSetZARN::DoBeforeEdit() {
  if (FBloquear.Contains(TBloqueio::bqAlteracao)) throw rtl::Exception(std::string(kMsgAlteracao), rtl::TTextEncoding::cp1252);
  db::TClientDataSet::DoBeforeEdit();
}

void TClientDataSetZARN::DoBeforeDelete() {
  if (FBloquear.Contains(TBloqueio::bqDelecao)) throw rtl::Exception(std::string(kMsgExclusao), rtl::TTextEncoding::cp1252);
  SetLog(true);
  db::TClientDataSet::DoBeforeDelete();
}

void TClientDataSetZARN::DoBeforePost() {
  SetLog(false);
  db::TClientDataSet::DoBeforePost();
}

void TClientDataSetZARN::DoAfterPost() {
  db::TClientDataSet::DoAfterPost();
  auto_apply();
}

void TClientDataSetZARN::DoAfterDelete() {
  db::TClientDataSet::DoAfterDelete();
  auto_apply();
}

void TClientDataSetZARN::auto_apply() {
  if (!FAutoApplyUpdates) return;
  if (OnReconcileError) {
    ApplyUpdates(0);  // the program's handler hears of every failure
    return;
  }
  // Without a handler nobody would hear of a change the database refused:
  // the first one is raised once the apply is over. It stays in the change
  // log (raSkip) for a later ApplyUpdates.
  std::optional<std::string> refused;
  struct Restore {
    db::TReconcileErrorEvent& handler;
    ~Restore() { handler = nullptr; }
  } restore{OnReconcileError};
  OnReconcileError = [&](db::TClientDataSet&, const db::TReconcileError& e) {
    if (!refused) refused = describe_change(FieldDefs(), e) + ": " + e.message;
    return db::TReconcileAction::raSkip;
  };
  ApplyUpdates(0);
  if (refused) throw db::EDatabaseError("Cannot apply " + *refused);
}

}  // namespace component
