/*
 * Tests a client dataset that can refuse operations, audit them in a text file and apply changes
 * to its provider at once. Most tests work in a scratch directory, drive the dataset through the
 * fixture, then compare the log byte for byte or look at the recorded trace of events. Together
 * they pin down one sequence: the lock is checked as an operation begins, the log entry is written
 * before the user's Before handler, the local change follows, then the After handler, and the
 * apply comes last. A failure at one step therefore leaves the effects of the earlier steps in
 * place.
 */
#include "component/ClientDataSetZARN.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/db/sqlite_provider.h"
#include "tests/component/zarn_fixture.h"

namespace component {
namespace {

namespace fs = std::filesystem;
namespace rtl = platform::rtl;
namespace db = platform::db;
using tarvel_test::CountingFileSystem;
using tarvel_test::kSep;
using tarvel_test::kStamp;
using tarvel_test::ReadBytes;
using tarvel_test::ScratchDir;
using tarvel_test::WriteBytes;
using tarvel_test::Zarn;

std::string S(std::string_view v) { return std::string(v); }

// ---------------------------------------------------------------- locks

TEST(ZarnLocks, RefusedOperationsRaiseTheirMessageAndChangeNothing) {
  // The values index the names array below, so both must keep the same order.
  enum Op { kInsert, kAppend, kEdit, kDelete };
  struct Case {
    TBloqueios locks;
    Op op;
    const char* message;  // null: allowed
  };
  // These are code page 1252 bytes, where E3 is a with tilde. The table stores these very
  // pointers, so the comparisons further down can pick the matching UTF-8 text by pointer rather
  // than by content.
  const char* ins = "N\xE3o \xE9 permitido inser\xE7\xE3o.";
  const char* alt = "N\xE3o \xE9 permitido altera\xE7\xE3o.";
  const char* exc = "N\xE3o \xE9 permitido exclus\xE3o.";
  const TBloqueios all{TBloqueio::bqInsercao, TBloqueio::bqDelecao, TBloqueio::bqAlteracao};
  const Case cases[] = {
      {{TBloqueio::bqInsercao}, kInsert, ins}, {{TBloqueio::bqInsercao}, kAppend, ins},
      {{TBloqueio::bqInsercao}, kEdit, nullptr}, {{TBloqueio::bqInsercao}, kDelete, nullptr},
      {{TBloqueio::bqAlteracao}, kEdit, alt}, {{TBloqueio::bqAlteracao}, kInsert, nullptr},
      {{TBloqueio::bqAlteracao}, kDelete, nullptr}, {{TBloqueio::bqDelecao}, kDelete, exc},
      {{TBloqueio::bqDelecao}, kAppend, nullptr}, {{TBloqueio::bqDelecao}, kEdit, nullptr},
      {all, kInsert, ins}, {all, kAppend, ins}, {all, kEdit, alt}, {all, kDelete, exc},
  };
  const char* names[] = {"Insert", "Append", "Edit", "Delete"};
  for (const auto& c : cases) {
    ScratchDir dir;
    Zarn d;
    // The record has to be added before the locks are set, since an insertion lock would refuse
    // it. Log, trace and apply counter are then reset, so whatever is found afterwards was caused
    // by the operation under test.
    d.Add(1, "um");
    d.SetAuditar(true);
    d.SetAutoApplyUpdates(true);
    d.SetBloquear(c.locks);
    fs::remove("LogClientes.txt");
    d.trace.clear();
    d.applies = 0;
    auto run = [&] {
      switch (c.op) {
        case kInsert: d.Insert(); break;
        case kAppend: d.Append(); break;
        case kEdit: d.Edit(); break;
        case kDelete: d.Delete(); break;
      }
    };
    std::string what = std::string(names[c.op]) + " with locks " + std::to_string(c.locks.Bits());
    if (!c.message) {
      EXPECT_NO_THROW(run()) << what;
      // An allowed deletion shows in the record count; the other three operations show by leaving
      // the browse state.
      EXPECT_TRUE(c.op == kDelete ? d.RecordCount() == 0 : d.State() != db::TDataSetState::dsBrowse) << what;
      continue;
    }
    try {
      run();
      ADD_FAILURE() << what << " was not refused";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << what;
      EXPECT_EQ(e.ClassName(), "Exception") << what;
      // The same text for a UTF-8 log or terminal.
      const char* utf8 = c.message == ins   ? "N\xC3\xA3o \xC3\xA9 permitido inser\xC3\xA7\xC3\xA3o."
                         : c.message == alt ? "N\xC3\xA3o \xC3\xA9 permitido altera\xC3\xA7\xC3\xA3o."
                                            : "N\xC3\xA3o \xC3\xA9 permitido exclus\xC3\xA3o.";
      EXPECT_EQ(e.utf8_what(), utf8) << what;
    }
    // Auditing and automatic apply are both on here, so an empty trace and an absent file prove
    // that the refusal comes before either of them.
    EXPECT_TRUE(d.trace.empty()) << what << ": no event, no apply";
    EXPECT_EQ(d.State(), db::TDataSetState::dsBrowse) << what;
    EXPECT_EQ(d.RecordCount(), 1u) << what;
    EXPECT_FALSE(fs::exists("LogClientes.txt")) << what;
  }
}

// The lock is consulted when an edit starts, not when it is posted. An edit already under way is
// completed and logged, and only the next Edit is refused.
TEST(ZarnLocks, ALockSetDuringAnEditLetsThatEditBePostedAndAudited) {
  ScratchDir dir;
  Zarn d;
  d.Add(1, "um");
  d.SetAuditar(true);
  d.Edit();
  d.SetBloquear({TBloqueio::bqAlteracao, TBloqueio::bqInsercao});
  d.FieldByName("NOME").SetAsString("UM");
  d.Post();
  EXPECT_EQ(ReadBytes("LogClientes.txt"), S(kSep) + S(kStamp) + "  NOME = UM\r\n");
  EXPECT_THROW(d.Edit(), rtl::Exception);
}

TEST(ZarnLocks, SetsAreOneByteWithTheirBits) {
  EXPECT_EQ(sizeof(TBloqueios), 1u);
  EXPECT_EQ(TBloqueios({TBloqueio::bqInsercao}).Bits(), 1);
  EXPECT_EQ(TBloqueios({TBloqueio::bqDelecao}).Bits(), 2);
  EXPECT_EQ(TBloqueios({TBloqueio::bqAlteracao}).Bits(), 4);
  // The three members use bits 1, 2 and 4, so 0xFF is masked to 7 without an error. The property
  // system is stricter and rejects a value outside these bits.
  EXPECT_EQ(TBloqueios::FromBits(0xFF).Bits(), 7);  // the other bits stay 0
}

// ---------------------------------------------------------------- entries

using Action = std::function<void(Zarn&)>;

struct EntryCase {
  const char* what;
  Action action;
  std::string file;  // what the entry writes to a file that did not exist
};

// Each entry opens with a separator line and a timestamp line. Insertions and deletions list the
// fields with "+" or "-", while an edit lists only the changed ones with their new values, so an
// edit without changes leaves just the two opening lines.
TEST(ZarnLog, EachEntryKindByteForByte) {
  const std::string head = S(kSep) + S(kStamp);
  // Comparison is by value: setting the integer 1 from the string "1" is no change. In the code
  // page case the euro sign becomes byte 80, and the Chinese character, which has no place there,
  // becomes "?".
  const EntryCase cases[] = {
      {"insertion", [](Zarn& d) { d.Add(7, "ABC"); },
       head + "  REGISTRO INSERIDO\r\n  + CODIGO = 7\r\n  + NOME = ABC\r\n"},
      {"insertion with an empty field", [](Zarn& d) { d.Append(); d.Fields()[0].SetAsInteger(8); d.Post(); },
       head + "  REGISTRO INSERIDO\r\n  + CODIGO = 8\r\n  + NOME = \r\n"},
      {"deletion", [](Zarn& d) { d.Delete(); },
       head + "  REGISTRO DELETADO\r\n  - CODIGO = 1\r\n  - NOME = um\r\n"},
      {"edit of one field of two", [](Zarn& d) { d.Edit(); d.Fields()[1].SetAsString("UM"); d.Post(); },
       head + "  NOME = UM\r\n"},
      {"edit that changes nothing", [](Zarn& d) { d.Edit(); d.Fields()[1].SetAsString("um"); d.Post(); },
       head},
      {"edit to an empty value", [](Zarn& d) { d.Edit(); d.Fields()[1].Clear(); d.Post(); },
       head + "  NOME = \r\n"},
      {"edit to a value equal as a number", [](Zarn& d) { d.Edit(); d.Fields()[0].SetAsString("1"); d.Post(); },
       head},
      {"moving posts and audits the edit",
       [](Zarn& d) { d.Edit(); d.Fields()[0].SetAsInteger(2); d.Next(); },
       head + "  CODIGO = 2\r\n"},
      {"delete while editing lists what the fields hold",
       [](Zarn& d) { d.Edit(); d.Fields()[1].SetAsString("x"); d.Delete(); },
       head + "  REGISTRO DELETADO\r\n  - CODIGO = 1\r\n  - NOME = x\r\n"},
      {"text in code page 1252, substitutes for the rest",
       [](Zarn& d) { d.Edit(); d.Fields()[1].SetAsString("S\xC3\xA3o Jo\xC3\xA3o \xE2\x82\xAC \xE4\xB8\xAD"); d.Post(); },
       head + "  NOME = S\xE3o Jo\xE3o \x80 ?\r\n"},
      {"a value with a line break is written unchanged",
       [](Zarn& d) { d.Edit(); d.Fields()[1].SetAsString("a\r\nb"); d.Post(); },
       head + "  NOME = a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Zarn d;
    d.Add(1, "um");
    d.First();
    // Auditing is switched on only after record 1 exists, so the file holds nothing but the entry
    // made by the action.
    d.SetAuditar(true);
    c.action(d);
    EXPECT_EQ(ReadBytes("LogClientes.txt"), c.file) << c.what;
  }
}

TEST(ZarnLog, CalculatedFieldsAppearInInsertionsAndDeletionsButNeverInEdits) {
  ScratchDir dir;
  // With false as the second argument the test defines the fields and creates the dataset itself.
  Zarn d("Calc", false);
  d.FieldDefs().Add("PRECO", db::TFieldType::ftFloat);
  d.AddCalculatedField("DOBRO", db::TFieldType::ftFloat);
  d.AddCalculatedField("ROTULO", db::TFieldType::ftString, db::TFieldKind::fkLookup);
  // The two values follow PRECO: 1.5 gives 3 and "r1.5", and the later edit to 2 gives 4 and "r2".
  d.OnCalcFields = [](db::TDataSet& ds) {
    ds.FieldByName("DOBRO").SetAsFloat(ds.FieldByName("PRECO").AsFloat() * 2);
    ds.FieldByName("ROTULO").SetAsString("r" + ds.FieldByName("PRECO").AsString());
  };
  d.CreateDataSet();
  d.SetAuditar(true);
  d.Append();
  d.FieldByName("PRECO").SetAsFloat(1.5);
  d.Post();
  d.Edit();
  d.FieldByName("PRECO").SetAsFloat(2);
  d.Post();
  d.Delete();
  const std::string head = S(kSep) + S(kStamp);
  // The edit changes DOBRO from 3 to 4 as well, yet only PRECO is listed; the new calculated
  // values first show in the deletion.
  EXPECT_EQ(ReadBytes("LogCalc.txt"),
            head + "  REGISTRO INSERIDO\r\n  + PRECO = 1.5\r\n  + DOBRO = 3\r\n  + ROTULO = r1.5\r\n" +  //
                head + "  PRECO = 2\r\n" +                                                            //
                head + "  REGISTRO DELETADO\r\n  - PRECO = 2\r\n  - DOBRO = 4\r\n  - ROTULO = r2\r\n");
}

TEST(ZarnLog, AnUnnamedComponentWritesLogTxt) {
  ScratchDir dir;
  Zarn d("");
  d.SetAuditar(true);
  d.Add(1, "um");
  EXPECT_TRUE(fs::exists("Log.txt"));
  // The component's name goes between "Log" and ".txt", so an empty name leaves "Log.txt".
  EXPECT_EQ(d.LogFileName(), "Log.txt");
}

TEST(ZarnLog, TimestampUsesTheProcessSeparatorsAndTheClock) {
  ScratchDir dir;
  // The separators belong to the whole process and are put back before the check, so that later
  // tests see the usual ones.
  char date = rtl::DateSeparator(), time = rtl::TimeSeparator();
  rtl::SetDateSeparator('.');
  rtl::SetTimeSeparator('-');
  Zarn d;
  d.SetClock([] { return rtl::EncodeDateTime({2025, 12, 31, 23, 59, 58, 999}); });
  d.SetAuditar(true);
  d.Add(1, "um");
  rtl::SetDateSeparator(date);
  rtl::SetTimeSeparator(time);
  // Index 1 is the timestamp, after the separator line at index 0. The 999 milliseconds are cut
  // off rather than rounded up, so the second stays 58.
  EXPECT_EQ(d.GetLogClientDataSet()[1], "* 31.12.2025 23-59-58");
}

// ---------------------------------------------------------------- the file

TEST(ZarnLog, WithAuditarFalseNoHookTouchesAnyFile) {
  ScratchDir dir;
  // Declared before the dataset, and so destroyed after it.
  CountingFileSystem counting;
  WriteBytes("LogClientes.txt", "kept\n");
  Zarn d;
  d.SetFileSystem(counting);
  d.Add(1, "um");
  d.Edit();
  d.Fields()[1].SetAsString("x");
  d.Post();
  d.Delete();
  // Zero calls rules out reads as well as writes; an unchanged file alone would not show that.
  EXPECT_EQ(counting.calls, 0);
  EXPECT_EQ(ReadBytes("LogClientes.txt"), "kept\n");
}

TEST(ZarnLog, FirstEntryCreatesTheFileAndLaterOnesFollowIt) {
  ScratchDir dir;
  Zarn d;
  d.SetAuditar(true);
  d.Add(1, "um");
  const std::string first = S(kSep) + S(kStamp) + "  REGISTRO INSERIDO\r\n  + CODIGO = 1\r\n  + NOME = um\r\n";
  EXPECT_EQ(ReadBytes("LogClientes.txt"), first);
  d.Delete();
  EXPECT_EQ(ReadBytes("LogClientes.txt"),
            first + S(kSep) + S(kStamp) + "  REGISTRO DELETADO\r\n  - CODIGO = 1\r\n  - NOME = um\r\n");
}

// Only the line breaks are normalised: a lone CR or LF becomes CR LF, and the last line gains a
// break so that the new entry starts on its own line. The other bytes pass through as they were.
// The explicit lengths 17 and 21 are needed because the text contains a zero byte, at which a
// plain literal would end.
TEST(ZarnLog, LinesItDidNotWriteAreCarriedUnchanged) {
  ScratchDir dir;
  // A hand-edited file: lone CR and LF breaks, bytes that code page 1252
  // leaves undefined, and a last line without a break.
  WriteBytes("LogClientes.txt", std::string("a\rb\n\x81\x8D\xFF\0z\r\n\r\nlast", 17));
  Zarn d;
  d.SetAuditar(true);
  d.Add(1, "um");
  EXPECT_EQ(ReadBytes("LogClientes.txt"),
            std::string("a\r\nb\r\n\x81\x8D\xFF\0z\r\n\r\nlast\r\n", 21) + S(kSep) + S(kStamp) +
                "  REGISTRO INSERIDO\r\n  + CODIGO = 1\r\n  + NOME = um\r\n");
}

TEST(ZarnLog, AValueWithALineBreakCountsAsSeparateLinesAfterTheReload) {
  ScratchDir dir;
  Zarn d;
  d.SetAuditar(true);
  d.Add(1, "a\nb");
  auto& lines = d.GetLogClientDataSet();
  // Separator, timestamp, heading and CODIGO make four lines, and the value broken in two adds two
  // more. After the reload nothing ties the "b" to its field.
  ASSERT_EQ(lines.Count(), 6u);
  EXPECT_EQ(lines[4], "  + NOME = a");
  EXPECT_EQ(lines[5], "b");
}

TEST(ZarnLog, AFileDeletedBetweenEntriesIsRebuiltFromMemory) {
  ScratchDir dir;
  Zarn d;
  d.SetAuditar(true);
  d.Add(1, "um");
  std::string first = ReadBytes("LogClientes.txt");
  // With the file missing, the lines held in memory are kept and the next entry writes them all
  // again, so the first entry reappears in front of the second.
  fs::remove("LogClientes.txt");
  d.Add(2, "dois");
  EXPECT_EQ(ReadBytes("LogClientes.txt"),
            first + S(kSep) + S(kStamp) + "  REGISTRO INSERIDO\r\n  + CODIGO = 2\r\n  + NOME = dois\r\n");
}

// Each component reads the file again before adding its entry. If a wrote only from its own
// memory, its second entry would wipe out the one b had made in between.
TEST(ZarnLog, TwoComponentsWithOneNameShareOneFileInTimeOrder) {
  ScratchDir dir;
  Zarn a("Mesmo"), b("Mesmo");
  a.SetAuditar(true);
  b.SetAuditar(true);
  a.Add(1, "a1");
  b.Add(1, "b1");
  a.Add(2, "a2");
  auto& lines = b.GetLogClientDataSet();
  std::vector<std::string> names;
  for (const auto& line : lines)
    if (line.rfind("  + NOME = ", 0) == 0) names.push_back(line.substr(11));
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "b1", "a2"}));
}

TEST(ZarnLog, GetLogClientDataSetReloadsAndHandsOutTheOwnList) {
  ScratchDir dir;
  Zarn d;  // Auditar is False: the list is still read
  auto& empty = d.GetLogClientDataSet();
  EXPECT_EQ(empty.Count(), 0u);
  WriteBytes("LogClientes.txt", "x\r\ny\r\n");
  auto& lines = d.GetLogClientDataSet();
  // The same list object is refilled on each call, so a reference taken earlier shows the new
  // lines.
  EXPECT_EQ(&lines, &empty);
  EXPECT_EQ(lines.Strings(), (std::vector<std::string>{"x", "y"}));
  lines.Add("changed by the caller");
  EXPECT_EQ(d.GetLogClientDataSet().Count(), 2u);  // the reload drops it
  // An existing but empty file clears the list, unlike a missing file, which leaves the lines in
  // memory alone.
  WriteBytes("LogClientes.txt", "");
  EXPECT_EQ(d.GetLogClientDataSet().Count(), 0u);
}

// The file name follows the current component name. No file exists yet under the new name, so the
// lines in memory are kept and the new file starts with the whole of the old one.
TEST(ZarnLog, ANewNameWritesTheLinesHeldInMemoryToTheNewFile) {
  ScratchDir dir;
  Zarn d("Antes");
  d.SetAuditar(true);
  d.Add(1, "um");
  d.SetName("Depois");
  d.Add(2, "dois");
  auto old_lines = ReadBytes("LogAntes.txt");
  EXPECT_EQ(ReadBytes("LogDepois.txt").substr(0, old_lines.size()), old_lines);
  // Two insertions of five lines each: separator, timestamp, heading and two fields.
  EXPECT_EQ(d.GetLogClientDataSet().Count(), 10u);
}

// ---------------------------------------------------------------- failures

TEST(ZarnLog, AnUnwritableFileAbandonsThePostOrDelete) {
  ScratchDir dir;
  Zarn d;
  d.Add(1, "um");
  d.SetAuditar(true);
  d.SetAutoApplyUpdates(true);
  d.trace.clear();
  // A directory of that name makes writing fail whatever rights the test runs with.
  fs::create_directory("LogClientes.txt");  // a directory where the file should be
  d.Append();
  d.Fields()[0].SetAsInteger(2);
  d.Fields()[1].SetAsString("dois");
  EXPECT_THROW(d.Post(), rtl::EFileError);
  // The failed Post leaves the dataset as it was, still inserting and with the typed values in
  // place, so the caller can retry or cancel.
  EXPECT_EQ(d.State(), db::TDataSetState::dsInsert);
  EXPECT_EQ(d.Fields()[1].AsString(), "dois");
  // Drops the pending insertion, so that the next step edits the stored record.
  d.Cancel();
  d.Edit();
  d.Fields()[1].SetAsString("UM");
  EXPECT_THROW(d.Post(), rtl::EFileError);
  EXPECT_EQ(d.State(), db::TDataSetState::dsEdit);
  EXPECT_EQ(d.Fields()[1].AsString(), "UM");
  d.Cancel();
  EXPECT_THROW(d.Delete(), rtl::EFileError);
  EXPECT_EQ(d.RecordCount(), 1u);
  // Record 1 was added before automatic apply was switched on, so an apply counted here could only
  // come from one of the failed operations.
  EXPECT_EQ(d.applies, 0);
  // The user's BeforePost and BeforeDelete never ran: the entry failed first.
  EXPECT_EQ(d.trace, (std::vector<std::string>{"BeforeInsert", "BeforeEdit"}));
}

// Uses a file system that fails on demand to show which exception each kind of failure raises:
// EFCreateError for a write and EFOpenError for a read.
TEST(ZarnLog, ReadAndWriteFailuresFromTheFileSystemReachTheCaller) {
  ScratchDir dir;
  CountingFileSystem failing;
  Zarn d;
  d.Add(1, "um");
  d.SetFileSystem(failing);
  d.SetAuditar(true);
  failing.fail_replace = true;
  EXPECT_THROW(d.Delete(), rtl::EFCreateError);
  EXPECT_EQ(d.RecordCount(), 1u);
  // The lines of the failed entry stay in memory and are written next time.
  failing.fail_replace = false;
  d.Delete();
  // Ten lines are two deletion entries of five: the one whose write failed and the one that
  // succeeded. An entry in the log is therefore no proof that the record was deleted at that
  // moment.
  EXPECT_EQ(d.GetLogClientDataSet().Count(), 10u);
  failing.fail_read = true;
  try {
    d.GetLogClientDataSet();
    FAIL();
  } catch (const rtl::EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"LogClientes.txt\". Input/output error");
  }
}

// ---------------------------------------------------------------- orders

TEST(ZarnOrder, TheEntryIsInTheFileBeforeTheUsersBeforeHandlerAndStaysWhenItRefuses) {
  ScratchDir dir;
  Zarn d;
  d.Add(1, "um");
  d.SetAuditar(true);
  std::string seen;
  // Reading the file inside the handler is what shows the order, because a check after Delete
  // could not tell which came first.
  d.BeforeDelete = [&](db::TDataSet&) {
    seen = ReadBytes("LogClientes.txt");
    throw rtl::Exception("not now");
  };
  EXPECT_THROW(d.Delete(), rtl::Exception);
  EXPECT_EQ(d.RecordCount(), 1u);
  const std::string entry = S(kSep) + S(kStamp) + "  REGISTRO DELETADO\r\n  - CODIGO = 1\r\n  - NOME = um\r\n";
  EXPECT_EQ(seen, entry);
  // The entry is not taken back when the handler refuses, so the log also records deletions that
  // did not happen.
  EXPECT_EQ(ReadBytes("LogClientes.txt"), entry);
  // The same order holds for Post: the handler already finds the edit below the earlier deletion
  // entry.
  d.BeforePost = [&](db::TDataSet&) { seen = ReadBytes("LogClientes.txt"); };
  d.Edit();
  d.Fields()[1].SetAsString("x");
  d.Post();
  EXPECT_EQ(seen, entry + S(kSep) + S(kStamp) + "  NOME = x\r\n");
}

TEST(ZarnOrder, AutoApplyRunsOnceAfterEachSuccessfulPostAndDeleteAfterTheUsersHandler) {
  struct Case {
    const char* what;
    Action action;
    std::vector<std::string> trace;
  };
  // In each successful case the apply comes after the After handler. A cancelled edit posts
  // nothing and so applies nothing. The refused deletion expects an empty trace because its own
  // BeforeDelete replaces the one that records, and the exception stops everything after it.
  const Case cases[] = {
      {"post of an insertion", [](Zarn& d) { d.Add(2, "dois"); },
       {"BeforeInsert", "BeforePost", "AfterPost", "apply(0)"}},
      {"post of an edit", [](Zarn& d) { d.Edit(); d.Fields()[1].SetAsString("x"); d.Post(); },
       {"BeforeEdit", "BeforePost", "AfterPost", "apply(0)"}},
      {"delete", [](Zarn& d) { d.Delete(); }, {"BeforeDelete", "AfterDelete", "apply(0)"}},
      {"cancelled edit", [](Zarn& d) { d.Edit(); d.Cancel(); }, {"BeforeEdit"}},
      {"delete refused by the user", [](Zarn& d) {
         d.BeforeDelete = [](db::TDataSet&) { throw rtl::Exception("no"); };
         EXPECT_THROW(d.Delete(), rtl::Exception);
       }, {}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Zarn d;
    d.Add(1, "um");
    d.SetAutoApplyUpdates(true);
    // Clears what adding record 1 put in the trace.
    d.trace.clear();
    c.action(d);
    EXPECT_EQ(d.trace, c.trace) << c.what;
  }
  // Without AutoApplyUpdates the same kind of operations stay local.
  Zarn off;
  off.Add(1, "um");
  off.Delete();
  EXPECT_EQ(off.applies, 0);
}

// Supplies the two fields without any records, so that opening succeeds, and then throws on every
// apply.
class FailingProvider final : public db::TProvider {
 public:
  db::TDataPacket GetRecords() override {
    db::TDataPacket p;
    p.field_defs.Add("CODIGO", db::TFieldType::ftInteger);
    p.field_defs.Add("NOME", db::TFieldType::ftString);
    return p;
  }
  db::TApplyResult ApplyUpdates(const db::TFieldDefs&, std::span<const db::TChange>, int) override {
    throw db::EDatabaseError("database is locked");
  }
};

TEST(ZarnOrder, AnApplyFailureReachesTheCallerAfterTheLocalChange) {
  ScratchDir dir;
  Zarn d("Clientes", false);
  d.SetProvider(std::make_shared<FailingProvider>());
  d.Open();
  d.SetAuditar(true);
  d.SetAutoApplyUpdates(true);
  d.Append();
  d.Fields()[0].SetAsInteger(1);
  // The apply runs after the local post is finished, so the exception does not undo it: the record
  // stays, the dataset is back in browse state and the change remains pending. A caller must not
  // repeat the insertion on seeing this error.
  EXPECT_THROW(d.Post(), db::EDatabaseError);
  EXPECT_EQ(d.State(), db::TDataSetState::dsBrowse);
  EXPECT_EQ(d.RecordCount(), 1u);
  EXPECT_EQ(d.ChangeCount(), 1u);
  EXPECT_EQ(d.trace.back(), "apply(0)");
  EXPECT_EQ(d.GetLogClientDataSet().Count(), 5u);  // audited before the apply
}

TEST(ZarnAutoApply, PostsAndDeletesReachARealDatabase) {
  ScratchDir dir;
  const std::string db_path = (dir.path() / "dados.db").string();
  db::TSQLiteProvider(db_path, "").Execute(
      "CREATE TABLE clientes (CODIGO INTEGER PRIMARY KEY, NOME TEXT NOT NULL);"
      "INSERT INTO clientes VALUES (1, 'um'), (2, 'dois');");
  // Reads the table through a dataset of its own, opened afresh on each call, so the text shows
  // what is in the database and not what d holds locally.
  auto table = [&] {
    db::TClientDataSet look;
    look.SetProvider(std::make_shared<db::TSQLiteProvider>(db_path, "clientes"));
    look.Open();
    std::string out;
    for (; !look.Eof(); look.Next()) out += look.Fields()[0].AsString() + ":" + look.Fields()[1].AsString() + " ";
    return out;
  };
  Zarn d("Clientes", false);
  d.SetProvider(std::make_shared<db::TSQLiteProvider>(db_path, "clientes"));
  d.Open();
  d.SetAuditar(true);
  d.SetAutoApplyUpdates(true);
  d.Add(3, "tres");
  EXPECT_EQ(table(), "1:um 2:dois 3:tres ");
  // Adding record 3 moved the cursor there, so it is taken back to record 1 before the edit.
  d.First();
  d.Edit();
  d.Fields()[1].SetAsString("UM");
  d.Post();
  EXPECT_EQ(table(), "1:UM 2:dois 3:tres ");
  d.Next();
  d.Delete();
  EXPECT_EQ(table(), "1:UM 3:tres ");
  // One apply each for the insertion, the edit and the deletion. The database accepted all three,
  // so no change is left pending.
  EXPECT_EQ(d.applies, 3);
  EXPECT_EQ(d.ChangeCount(), 0u);
  // A change the database refuses, with no OnReconcileError handler, is
  // raised from Post once the post is done; it stays in the log.
  d.Append();
  d.Fields()[0].SetAsInteger(4);  // NOME is NOT NULL
  try {
    d.Post();
    ADD_FAILURE() << "a refused change was not raised";
  } catch (const db::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Cannot apply the insertion of the record (CODIGO = 4): NOT NULL constraint failed: "
                           "clientes.NOME");
  }
  // The refusal does not take the record back. The post itself is complete, the apply has been
  // counted, and the insertion waits in the change log.
  EXPECT_EQ(d.State(), db::TDataSetState::dsBrowse);
  EXPECT_EQ(d.applies, 4);
  EXPECT_EQ(d.ChangeCount(), 1u);
  EXPECT_EQ(table(), "1:UM 3:tres ");
  // With a handler the handler hears of it and Post returns, as before.
  std::vector<std::string> heard;
  // The handler receives the database's own message, without the description of the record that
  // the exception put in front. Returning raSkip leaves the change pending.
  d.OnReconcileError = [&](db::TClientDataSet&, const db::TReconcileError& e) {
    heard.push_back(e.message);
    EXPECT_EQ(e.error_kind, db::TErrorKind::ekConstraint);
    return db::TReconcileAction::raSkip;
  };
  // Record 4 is still current and its insertion was never applied. The edit therefore merges into
  // that pending insertion, and the change count stays at 1 instead of rising to 2.
  d.Edit();
  d.Fields()[0].SetAsInteger(5);  // NOME still empty
  EXPECT_NO_THROW(d.Post());
  EXPECT_EQ(heard, std::vector<std::string>{"NOT NULL constraint failed: clientes.NOME"});
  EXPECT_EQ(d.ChangeCount(), 1u);
}

// ---------------------------------------------------------------- properties

TEST(ZarnProperties, PublishedInOrderAlwaysStoredAndWritableByName) {
  Zarn d("Clientes", false);
  std::vector<std::string> names;
  for (const auto* p : rtl::GetPropList(d.ClassInfo())) names.emplace_back(p->name);
  // Inherited properties come first and the three added by this class last, in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Tag", "Active", "Auditar", "Bloquear", "AutoApplyUpdates"}));
  for (const char* name : {"Auditar", "Bloquear", "AutoApplyUpdates"})
    EXPECT_TRUE(rtl::IsStoredProp(d, *rtl::GetPropInfo(d.ClassInfo(), name))) << name;
  EXPECT_EQ(rtl::GetPropValue(d, "Auditar"), rtl::TPropertyValue(false));
  EXPECT_EQ(rtl::GetPropValue(d, "Bloquear"), rtl::TPropertyValue(rtl::TSetValue{0}));
  const rtl::TTypeInfo& set = *rtl::GetPropInfo(d.ClassInfo(), "Bloquear")->type;
  EXPECT_EQ(set.name, "TBloqueios");
  EXPECT_EQ(set.element_name, "TBloqueio");
  // The text names the members in the opposite order to their bits. Parsing accepts that, and
  // SetToString below writes them back in bit order.
  rtl::SetPropValue(d, "Bloquear", rtl::StringToSet(set, "[bqAlteracao, bqInsercao]"));
  rtl::SetPropValue(d, "AutoApplyUpdates", true);
  EXPECT_EQ(d.Bloquear(), (TBloqueios{TBloqueio::bqInsercao, TBloqueio::bqAlteracao}));
  EXPECT_EQ(rtl::SetToString(set, std::get<rtl::TSetValue>(rtl::GetPropValue(d, "Bloquear"))),
            "[bqInsercao, bqAlteracao]");
  EXPECT_TRUE(d.AutoApplyUpdates());
  EXPECT_FALSE(d.Auditar());
  // The value 8 is the first bit beyond the three members, and it raises an error here, whereas
  // FromBits would drop it.
  EXPECT_THROW(rtl::SetPropValue(d, "Bloquear", rtl::TSetValue{8}), rtl::EPropertyError);
  // Creating an object from the type information alone shows that the class can be made without
  // naming it in code.
  auto made = d.ClassInfo().create(nullptr);
  EXPECT_EQ(made->ClassName(), "TClientDataSetZARN");
  EXPECT_TRUE(rtl::InheritsFrom(made->ClassInfo(), db::TClientDataSet::StaticClassInfo()));
}


}  // namespace
}  // namespace component
