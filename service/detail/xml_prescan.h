#pragma once
// What the parser reads of a document's bytes itself, beside libxml2: the
// scan for a tag crowded with attributes (refused before libxml2 sees it),
// the lone-CR normalisation that lets an error name its line as XML counts
// lines, and the source text an error quotes.
#include <cstddef>
#include <string>
#include <string_view>

namespace service::detail {

// The byte offset of the first start tag (or literal of a document type
// declaration) with more attributes than any message of ours has, or npos.
std::size_t CrowdedTag(std::string_view bytes);

// The text with every CR that no LF follows turned into an LF, when it has
// such a CR and its encoding is one in which the byte 0x0D is always a CR;
// false otherwise.
bool NormaliseLoneCR(std::string_view bytes, std::string& out);

// The first `count` characters of the line, without its line break, as
// characters XML can carry (malformed bytes and U+FFFE/U+FFFF become "?",
// control characters other than TAB a blank). Blanks and tabs are kept as
// they stand.
std::string SourceLinePrefix(std::string_view bytes, int line, std::size_t count);

}  // namespace service::detail
