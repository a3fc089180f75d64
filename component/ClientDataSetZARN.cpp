/*
 * Hooks into a dataset's insert, edit, delete and post steps to refuse blocked changes, keep an
 * audit log and send updates. The insert, edit and delete hooks test FBloquear first, so a refusal
 * throws before anything is logged or the base hook runs. Deletions are logged before the delete
 * and insertions and edits before the post, both through SetLog, which reloads the file into
 * FLogLines, appends an entry and rewrites it. With FAutoApplyUpdates set, the after-hooks then
 * send the changes. The class description exposes the three switches as named properties.
 */
#include "component/ClientDataSetZARN.h"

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
  // When the file does not exist, the lines already in memory stay, and a following SetLog writes
  // them out together with its new entry.
  if (FFileSystem->FileExists(FLogFileName)) FLogLines->SetText(FFileSystem->ReadFile(FLogFileName));
}

void TClientDataSetZARN::SetLog(bool deletion) {
  if (!FAuditar) return;
  // Every writer of this file, in this process or another, reloads, appends
  // and rewrites under the lock, so no writer's entry is lost.
  auto lock = FFileSystem->LockDirectoryOf("Log" + Name() + ".txt");
  GetLog();
  FLogLines->Add(std::string(kSeparator));
  // In this format "nn" is minutes, because "mm" is the month.
  FLogLines->Add("* " + rtl::FormatDateTime("dd/mm/yyyy hh:nn:ss", FClock()));
  // Field names and values are UTF-8; each line is converted once.
  auto add = [&](std::string_view prefix, const db::TField& field) {
    std::string line(prefix);
    line += field.FieldName();
    line += " = ";
    line += field.AsString();
    FLogLines->Add(rtl::utf8_to_cp1252(line));
  };
  // Insert state is tested first, so it takes precedence over the deletion argument.
  if (State() == db::TDataSetState::dsInsert) {
    FLogLines->Add("  REGISTRO INSERIDO");
    for (const auto& field : Fields()) add("  + ", *field);
  } else if (deletion) {
    FLogLines->Add("  REGISTRO DELETADO");
    for (const auto& field : Fields()) add("  - ", *field);
  } else {
    // An edit lists only data fields whose value changed, with the new value: NOME going from Ana
    // to Bia gives "  NOME = Bia". If nothing changed, the entry is just the separator and the
    // timestamp.
    for (const auto& field : Fields())
      if (field->FieldKind() == db::TFieldKind::fkData && !(field->NewValue() == field->OldValue()))
        add("  ", *field);
  }
  // Still under the lock. An exception from here passes through the calling before-hook, so the
  // base hook is not reached.
  FFileSystem->ReplaceFile(FLogFileName, FLogLines->Text());
}

void TClientDataSetZARN::DoBeforeInsert() {
  if (FBloquear.Contains(TBloqueio::bqInsercao)) throw rtl::Exception(std::string(kMsgInsercao));
  db::TClientDataSet::DoBeforeInsert();
}

void TClientDataSetZARN::DoBeforeEdit() {
  if (FBloquear.Contains(TBloqueio::bqAlteracao)) throw rtl::Exception(std::string(kMsgAlteracao));
  db::TClientDataSet::DoBeforeEdit();
}

void TClientDataSetZARN::DoBeforeDelete() {
  if (FBloquear.Contains(TBloqueio::bqDelecao)) throw rtl::Exception(std::string(kMsgExclusao));
  // Logged before the delete, while the fields still hold the row's values.
  SetLog(true);
  db::TClientDataSet::DoBeforeDelete();
}

void TClientDataSetZARN::DoBeforePost() {
  SetLog(false);
  db::TClientDataSet::DoBeforePost();
}

void TClientDataSetZARN::DoAfterPost() {
  db::TClientDataSet::DoAfterPost();
  // The log entry was already written in DoBeforePost, so it precedes the sending of the change.
  if (FAutoApplyUpdates) ApplyUpdates(0);
}

void TClientDataSetZARN::DoAfterDelete() {
  db::TClientDataSet::DoAfterDelete();
  if (FAutoApplyUpdates) ApplyUpdates(0);
}

}  // namespace component
