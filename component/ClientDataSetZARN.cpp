#include "component/ClientDataSetZARN.h"

#include "platform/rtl/cp1252.h"

namespace component {

namespace rtl = platform::rtl;
namespace db = platform::db;

namespace {

constexpr std::string_view kSeparator = "________________________________________________________";
static_assert(kSeparator.size() == 56);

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
  static const rtl::TPropInfo kProperties[] = {
      {"Auditar", &rtl::kBooleanType,
       [](const rtl::TComponent& c) -> rtl::TPropertyValue { return self(c).Auditar(); },
       [](rtl::TComponent& c, const rtl::TPropertyValue& v) { self(c).SetAuditar(std::get<bool>(v)); },
       /*stored=*/true, std::nullopt},
      {"Bloquear", &TBloqueiosTypeInfo(),
       [](const rtl::TComponent& c) -> rtl::TPropertyValue { return rtl::TSetValue{self(c).Bloquear().Bits()}; },
       [](rtl::TComponent& c, const rtl::TPropertyValue& v) {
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
  if (FFileSystem->FileExists(FLogFileName)) FLogLines->SetText(FFileSystem->ReadFile(FLogFileName));
}

void TClientDataSetZARN::SetLog(bool deletion) {
  if (!FAuditar) return;
  // Every writer of this file, in this process or another, reloads, appends
  // and rewrites under the lock, so no writer's entry is lost.
  auto lock = FFileSystem->LockDirectoryOf("Log" + Name() + ".txt");
  GetLog();
  FLogLines->Add(std::string(kSeparator));
  FLogLines->Add("* " + rtl::FormatDateTime("dd/mm/yyyy hh:nn:ss", FClock()));
  // Field names and values are UTF-8; each line is converted once.
  auto add = [&](std::string_view prefix, const db::TField& field) {
    std::string line(prefix);
    line += field.FieldName();
    line += " = ";
    line += field.AsString();
    FLogLines->Add(rtl::utf8_to_cp1252(line));
  };
  if (State() == db::TDataSetState::dsInsert) {
    FLogLines->Add("  REGISTRO INSERIDO");
    for (const auto& field : Fields()) add("  + ", *field);
  } else if (deletion) {
    FLogLines->Add("  REGISTRO DELETADO");
    for (const auto& field : Fields()) add("  - ", *field);
  } else {
    for (const auto& field : Fields())
      if (field->FieldKind() == db::TFieldKind::fkData && !(field->NewValue() == field->OldValue()))
        add("  ", *field);
  }
  FFileSystem->ReplaceFile(FLogFileName, FLogLines->Text());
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
