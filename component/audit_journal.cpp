#include "component/audit_journal.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace component::detail {

namespace rtl = platform::rtl;

namespace {

constexpr std::string_view kMagic = "TARVEL-AUDIT-JOURNAL 1 ";

std::uint64_t fnv1a(std::string_view a, std::string_view b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::string_view part : {a, b})
    for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
  return h;
}

// "TARVEL-AUDIT-JOURNAL 1 <offset> <length> <hash>\n" and the entry; the
// hash covers the numbers and the entry, so a journal cut anywhere fails it.
std::string encode(std::uint64_t offset, const std::string& entry) {
  const std::string numbers = std::to_string(offset) + " " + std::to_string(entry.size());
  return std::string(kMagic) + numbers + " " + std::to_string(fnv1a(numbers, entry)) + "\n" + entry;
}

struct Journal {
  std::uint64_t offset;
  std::string_view entry;
};

std::optional<Journal> decode(std::string_view text) {
  if (!text.starts_with(kMagic)) return std::nullopt;
  text.remove_prefix(kMagic.size());
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view header = text.substr(0, end), entry = text.substr(end + 1);
  std::uint64_t offset = 0, length = 0, hash = 0;
  const char* p = header.data();
  const char* const last = header.data() + header.size();
  auto number = [&](std::uint64_t& out, bool more) {
    auto [next, error] = std::from_chars(p, last, out);
    if (error != std::errc() || (more ? next == last || *next != ' ' : next != last)) return false;
    p = more ? next + 1 : next;
    return true;
  };
  if (!number(offset, true) || !number(length, true)) return std::nullopt;
  const std::string_view numbers(header.data(), static_cast<std::size_t>(p - header.data() - 1));
  if (!number(hash, false) || entry.size() != length || fnv1a(numbers, entry) != hash) return std::nullopt;
  return Journal{offset, entry};
}

// The journal's errors name the log: to its writer the journal is a part of it.
[[noreturn]] void fail_as_log(const rtl::EFCreateError& e, const std::string& journal, const std::string& log) {
  std::string message = e.Message();
  const std::string quoted = "\"" + journal + "\"";
  if (auto at = message.find(quoted); at != std::string::npos) message.replace(at, quoted.size(), "\"" + log + "\"");
  throw rtl::EFCreateError(message);
}

}  // namespace

std::string JournalPath(const std::string& log) { return log + ".journal"; }

bool IsCanonical(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (!bytes.ends_with("\r\n")) return false;
  for (std::size_t i = bytes.find_first_of("\r\n"); i != std::string_view::npos; i = bytes.find_first_of("\r\n", i)) {
    if (bytes[i] != '\r' || i + 1 >= bytes.size() || bytes[i + 1] != '\n') return false;
    i += 2;
  }
  return true;
}

void RecoverAppend(rtl::TAppendableFiles& files, const std::string& log) {
  const std::string journal = JournalPath(log);
  const auto found = files.Identify(journal);
  if (!found) return;
  const std::string text = files.ReadRange(journal, 0, found->size);
  if (const auto j = decode(text)) {
    const auto target = files.Identify(log);
    const std::uint64_t end = j->offset + j->entry.size();
    // Only a log that ends inside the entry, as a cut append leaves it, is
    // completed; one that holds more was written by someone after.
    if (target && target->size >= j->offset && target->size <= end &&
        files.ReadRange(log, j->offset, j->entry.size()) != j->entry) {
      if (files.WriteAt(log, *target, j->offset, std::string(j->entry)) != rtl::TAppendableFiles::TWriteAt::kWritten)
        throw rtl::EFCreateError("Cannot create file \"" + log + "\". It cannot be completed in place");
    }
  }
  files.Remove(journal);
}

TAppend AppendEntry(rtl::TAppendableFiles& files, const std::string& log, const rtl::TFileIdentity& identity,
                    const std::string& entry) {
  const std::string journal = JournalPath(log);
  try {
    files.WriteDurably(journal, encode(identity.size, entry));
  } catch (const rtl::EFCreateError& e) {
    try {
      files.Remove(journal);
    } catch (const rtl::Exception&) {
    }
    fail_as_log(e, journal, log);
  }
  rtl::TAppendableFiles::TWriteAt written;
  try {
    written = files.WriteAt(log, identity, identity.size, entry);
  } catch (const rtl::EFCreateError&) {
    // A part may be there (a full disk): the log goes back to what it was.
    // Should that fail too, the journal stays and the next access completes
    // the entry instead.
    files.Truncate(log, identity.size);
    files.Remove(journal);
    throw;
  }
  try {
    files.Remove(journal);  // the entry is in the log; a journal left is dropped by the next access
  } catch (const rtl::Exception&) {
  }
  return written == rtl::TAppendableFiles::TWriteAt::kWritten ? TAppend::kDone : TAppend::kNotInPlace;
}

}  // namespace component::detail
