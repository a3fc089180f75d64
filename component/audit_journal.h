#pragma once
// Appending an audit entry to its log in place, so that an entry costs what
// the entry costs whatever the log's length. The entry first goes to a
// journal beside the log ("<log>.journal"), flushed to disk with its
// directory; then to the log's end, flushed; then the journal is removed.
// A crash at any step leaves either no journal (the log as it was, or with
// the whole entry) or one that the next access under the log's lock reads:
// a journal cut short is dropped (the log was not touched yet), a whole one
// has its entry completed at the offset it names. So the log holds an entry
// whole or not at all.
#include <string>
#include <string_view>

#include "platform/rtl/files.h"

namespace component::detail {

std::string JournalPath(const std::string& log);

// Completes or drops the append a journal beside `log` tells of, and removes
// the journal. Nothing when there is none. EFCreateError when the log cannot
// be completed (the journal is kept for the next access).
void RecoverAppend(platform::rtl::TAppendableFiles& files, const std::string& log);

enum class TAppend { kDone, kNotInPlace };
// Appends `entry` at the end of the log, which is the file `identity` (its
// size the offset). kNotInPlace, with nothing written, when `log` is no
// longer that file or cannot be written in place. EFCreateError naming the
// log when the entry cannot be written (a full disk): the log is then as it
// was.
TAppend AppendEntry(platform::rtl::TAppendableFiles& files, const std::string& log,
                    const platform::rtl::TFileIdentity& identity, const std::string& entry);

// True when `bytes` are lines each ended by CR LF with no other CR or LF:
// text that a reload into lines and a rewrite would leave as it is.
bool IsCanonical(std::string_view bytes);

}  // namespace component::detail
