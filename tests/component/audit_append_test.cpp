// The audit log extended in place: a crash at any step of an entry's write
// leaves the entry whole or not at all, a full disk refuses the entry and
// leaves the log as it was, and a log that is no longer as the component
// left it takes the whole reload and rewrite, with the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "component/audit_journal.h"
#include "tests/component/crashing_file_system.h"
#include "tests/component/zarn_fixture.h"

namespace component {
namespace {

namespace fs = std::filesystem;
namespace rtl = platform::rtl;
namespace db = platform::db;
using tarvel_test::CrashingFileSystem;
using tarvel_test::kSep;
using tarvel_test::kStamp;
using tarvel_test::ReadBytes;
using tarvel_test::ScratchDir;
using tarvel_test::WriteBytes;
using tarvel_test::Zarn;

const std::string kLog = "LogClientes.txt";

std::string entry(int code, const std::string& name) {
  return std::string(kSep) + std::string(kStamp) + "  REGISTRO INSERIDO\r\n  + CODIGO = " + std::to_string(code) +
         "\r\n  + NOME = " + name + "\r\n";
}

// The text a reload and rewrite makes of `bytes`: its lines, each with CR LF.
std::string lines_of(const std::string& bytes) {
  rtl::TStringList lines;
  lines.SetText(bytes);
  return lines.Text();
}

// A log rewritten longer than one entry, whose bytes past that entry's end
// are whole lines, as another writer's appended entry would be.
std::string longer_log() { return std::string(entry(1, "um").size() - 2, 'z') + "\r\nextra\r\n"; }

std::unique_ptr<Zarn> auditing(rtl::TFileSystem& files) {
  auto d = std::make_unique<Zarn>();
  d->SetFileSystem(files);
  d->SetAuditar(true);
  return d;
}

TEST(AuditAppend, ACrashAtAnyStepLeavesTheEntryWholeOrNotAtAll) {
  struct Situation {
    const char* what;
    std::string file;    // before the component's first access; "-": none
    bool warm;           // the component wrote an entry before
    std::string others;  // appended by another writer after that
    int steps;           // of the entry's write without a crash
  };
  const std::string carried = "linha 1\r\nlinha 2\r\n";
  const Situation situations[] = {
      {"no file yet", "-", false, "", 1},                          // written whole
      {"a log read for the first time", carried, false, "", 3},    // appended in place
      {"a log the component wrote last", carried, true, "", 3},
      {"a log another writer extended", carried, true, entry(5, "Eva"), 3},
      {"a log whose last line has no break", "linha 1\r\nlinha 2", false, "", 1},  // rewritten whole
      {"a log with lone LF breaks", "linha 1\nlinha 2\n", true, "", 1},
  };
  for (const Situation& s : situations) {
    for (double keep : {0.0, 0.5, 1.0}) {
      for (int step = 1;; ++step) {
        SCOPED_TRACE(std::string(s.what) + ", crash at step " + std::to_string(step) + " keeping " +
                     std::to_string(keep));
        CrashingFileSystem files;
        if (s.file != "-") files.files[kLog] = s.file;
        bool crashed = false;
        std::string before;
        {
          auto a = auditing(files);
          if (s.warm) a->Add(1, "um");
          if (!s.others.empty()) files.files[kLog] += s.others;
          if (s.warm && s.file == "linha 1\nlinha 2\n") files.files[kLog] += "solta\n";  // no longer as left
          before = files.FileExists(kLog) ? files.files[kLog] : "";
          files.steps = 0;
          files.crash_at = step;
          files.keep = keep;
          try {
            a->Add(7, "Ana");
          } catch (const CrashingFileSystem::Crash&) {
            crashed = true;
          }
          if (!crashed) {
            EXPECT_EQ(files.steps, s.steps);
          }
        }
        // The next process: it sees the log before the entry or with all of it.
        files.crash_at = 0;
        auto b = auditing(files);
        const std::string seen = b->GetLogClientDataSet().Text();
        if (seen != lines_of(before) || !crashed) {
          EXPECT_EQ(seen, lines_of(before) + entry(7, "Ana"));
        }
        EXPECT_FALSE(files.FileExists(detail::JournalPath(kLog)));
        if (detail::IsCanonical(before)) {
          EXPECT_EQ(files.files[kLog], seen);
        }
        b->Add(8, "Bia");
        EXPECT_EQ(files.files[kLog], seen + entry(8, "Bia"));
        if (!crashed) break;
      }
    }
  }
}

TEST(AuditAppend, AFullDiskRefusesTheEntryAndLeavesTheLogAsItWas) {
  struct Case {
    const char* what;
    std::uint64_t space;
  };
  const std::size_t entry_size = entry(7, "Ana").size();
  const Case cases[] = {
      {"no room at all", 0},
      {"room for a part of the journal", 20},
      {"room for the journal but not for the entry in the log", 60 + entry_size + entry_size / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashingFileSystem files;
    auto d = auditing(files);
    d->Add(1, "um");
    const std::string before = files.files[kLog];
    files.space = c.space;
    d->Append();
    d->Fields()[0].SetAsInteger(7);
    d->Fields()[1].SetAsString("Ana");
    try {
      d->Post();
      ADD_FAILURE() << "the entry was written";
    } catch (const rtl::EFCreateError& e) {
      EXPECT_EQ(e.Message(), "Cannot create file \"LogClientes.txt\". No space left on device");
    }
    EXPECT_EQ(d->State(), db::TDataSetState::dsInsert);  // the post is abandoned
    EXPECT_EQ(files.files[kLog], before);
    EXPECT_FALSE(files.FileExists(detail::JournalPath(kLog)));
    files.space = std::numeric_limits<std::uint64_t>::max();
    d->Post();
    EXPECT_EQ(files.files[kLog], before + entry(7, "Ana"));
  }
}

// On the disk: after a first entry, the log is changed behind the
// component's back; the next entry gives what a reload and a rewrite give.
TEST(AuditAppend, ALogNoLongerAsLeftIsReloadedAndRewrittenWhole) {
  struct Case {
    const char* what;
    void (*change)();
    std::string lines;  // the log's text before the second entry, once reloaded
  };
  const Case cases[] = {
      {"replaced by a file with LF line ends",
       [] {
         WriteBytes("novo.txt", "a\nb\n");
         fs::rename("novo.txt", kLog);
       },
       "a\r\nb\r\n"},
      {"cut short in place",
       [] { fs::resize_file(kLog, std::string(kSep).size()); },
       std::string(kSep)},
      {"extended with a lone LF",
       [] { WriteBytes(kLog, ReadBytes(kLog) + "x\ny"); },
       entry(1, "um") + "x\r\ny\r\n"},
      {"a symbolic link to another file",
       [] {
         WriteBytes("outro.txt", "x\r\n");
         fs::remove(kLog);
         fs::create_symlink("outro.txt", kLog);
       },
       "x\r\n"},
      {"made read-only", [] { fs::permissions(kLog, fs::perms(0444)); }, entry(1, "um")},
      // The same file, longer: only its end shows that it was not appended to.
      {"rewritten in place and longer", [] { WriteBytes(kLog, longer_log()); }, longer_log()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Zarn d;
    d.SetAuditar(true);
    d.Add(1, "um");
    c.change();
    d.Add(2, "dois");
    EXPECT_EQ(ReadBytes(kLog), c.lines + entry(2, "dois"));
    EXPECT_FALSE(fs::is_symlink(kLog));
    EXPECT_FALSE(fs::exists(detail::JournalPath(kLog)));
    if (fs::exists("outro.txt")) {
      EXPECT_EQ(ReadBytes("outro.txt"), "x\r\n");  // never written through
    }
    d.Add(3, "tres");  // and in place again
    EXPECT_EQ(ReadBytes(kLog), c.lines + entry(2, "dois") + entry(3, "tres"));
    fs::remove(kLog);  // rebuilt from the lines held, which must be the file's
    d.Add(4, "quatro");
    EXPECT_EQ(ReadBytes(kLog), c.lines + entry(2, "dois") + entry(3, "tres") + entry(4, "quatro"));
  }
}

TEST(AuditAppend, ADirectoryThatCannotBeWrittenRefusesTheEntryAsBefore) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any directory";
  ScratchDir dir;
  Zarn d;
  d.SetAuditar(true);
  d.Add(1, "um");
  const std::string before = ReadBytes(kLog);
  fs::permissions(".", fs::perms(0555));
  EXPECT_THROW(d.Add(2, "dois"), rtl::EFCreateError);
  fs::permissions(".", fs::perms(0755));
  EXPECT_EQ(ReadBytes(kLog), before);
}

}  // namespace
}  // namespace component
