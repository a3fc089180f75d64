#include "service/detail/xml_prescan.h"

#include <algorithm>
#include <utility>

#include "service/utf8.h"

namespace service::detail {

namespace {

// libxml2 checks each attribute of a start tag against all those before it,
// so one tag with a hundred thousand attributes keeps it busy for minutes.
// No message of ours has more than a handful; a document with a start tag
// (or a literal of its document type declaration, which may hold markup)
// of more than kMaxAttributes is refused before it is parsed. The scan reads
// code units: bytes, or 16-bit units of a UTF-16 document.
constexpr std::size_t kMaxAttributes = 1000;

template <class Unit>
class TagScanner {
 public:
  explicit TagScanner(Unit unit, std::size_t n) : at_(std::move(unit)), n_(n) {}

  // The unit offset of the first start tag or literal with too many
  // attributes, or npos.
  std::size_t Find() {
    std::size_t i = 0;
    while (i < n_) {
      if (at_(i) != '<') {
        ++i;
        continue;
      }
      const std::size_t start = i;
      if (Starts(i, "<!--")) {
        i = SkipPast(i + 4, "-->");
      } else if (Starts(i, "<![CDATA[")) {
        i = SkipPast(i + 9, "]]>");
      } else if (Starts(i, "<?")) {
        i = SkipPast(i + 2, "?>");
      } else if (Starts(i, "<!")) {  // the document type declaration
        int depth = 0;
        for (i += 2; i < n_;) {
          const char32_t c = at_(i);
          if (c == '"' || c == '\'') {
            std::size_t equals = 0;
            for (++i; i < n_ && at_(i) != c; ++i) equals += at_(i) == '=';
            if (equals > kMaxAttributes) return start;
            ++i;
          } else if (Starts(i, "<!--")) {
            i = SkipPast(i + 4, "-->");
          } else if (Starts(i, "<?")) {
            i = SkipPast(i + 2, "?>");
          } else {
            ++i;
            if (c == '[') ++depth;
            if (c == ']') --depth;
            if (c == '>' && depth <= 0) break;
          }
        }
      } else {  // a start or end tag
        std::size_t equals = 0;
        for (++i; i < n_ && at_(i) != '>';) {
          const char32_t c = at_(i);
          if (c == '"' || c == '\'') {
            for (++i; i < n_ && at_(i) != c; ++i) {}
            ++i;
            continue;
          }
          if (c == '=' && ++equals > kMaxAttributes) return start;
          ++i;
        }
      }
    }
    return std::string_view::npos;
  }

 private:
  bool Starts(std::size_t i, std::string_view s) const {
    if (n_ - i < s.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (at_(i + k) != static_cast<unsigned char>(s[k])) return false;
    }
    return true;
  }
  std::size_t SkipPast(std::size_t i, std::string_view end) const {
    for (; i < n_; ++i) {
      if (Starts(i, end)) return i + end.size();
    }
    return n_;
  }

  Unit at_;
  std::size_t n_;
};

}  // namespace

std::size_t CrowdedTag(std::string_view b) {
  // A tag or literal is crowded only when it holds more than kMaxAttributes
  // "=" signs, so a document with no more than that many bytes 0x3D in all
  // has none (in UTF-16 too, where each "=" unit holds such a byte): one
  // vectorised count instead of the scan, for every ordinary message.
  if (static_cast<std::size_t>(std::count(b.begin(), b.end(), '=')) <= kMaxAttributes) {
    return std::string_view::npos;
  }
  const auto byte = [b](std::size_t i) -> char32_t { return static_cast<unsigned char>(b[i]); };
  const bool le = b.starts_with("\xFF\xFE") || (b.size() >= 2 && b[0] == '<' && b[1] == '\0');
  const bool be = b.starts_with("\xFE\xFF") || (b.size() >= 2 && b[0] == '\0' && b[1] == '<');
  if (le || be) {
    const auto unit = [byte, le](std::size_t i) -> char32_t {
      return le ? byte(2 * i) | byte(2 * i + 1) << 8 : byte(2 * i) << 8 | byte(2 * i + 1);
    };
    const std::size_t at = TagScanner(unit, b.size() / 2).Find();
    return at == std::string_view::npos ? at : 2 * at;
  }
  return TagScanner(byte, b.size()).Find();
}

bool NormaliseLoneCR(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return false;
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (first == 0x00 || first == 0xFE || first == 0xFF || first == 0x4C || (bytes.size() > 1 && bytes[1] == '\0')) {
    return false;  // UTF-16, UCS-4, EBCDIC
  }
  bool lone = false;
  for (std::size_t i = 0; i < bytes.size() && !lone; ++i) {
    lone = bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n');
  }
  if (!lone) return false;
  out.assign(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) out[i] = '\n';
  }
  return true;
}

std::string SourceLinePrefix(std::string_view bytes, int line, std::size_t count) {
  std::size_t begin = 0;
  for (int l = 1; l < line && begin < bytes.size(); ++l) {
    auto nl = bytes.find('\n', begin);
    if (nl == std::string_view::npos) return {};
    begin = nl + 1;
  }
  std::string_view rest = bytes.substr(std::min(begin, bytes.size()));
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < rest.size() && chars < count; ++chars) {
    auto b = static_cast<unsigned char>(rest[i]);
    if (b < 0x80) {
      out += b < 0x20 && b != '\t' ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    const Utf8Sequence c = read_utf8_sequence(rest.substr(i));
    if (c.size == 0) {
      out += '?';
      ++i;
      continue;
    }
    // A whole sequence that XML cannot hold is one "?".
    if (!c.xml_char) {
      out += '?';
      i += c.size;
      continue;
    }
    out.append(rest.substr(i, c.size));
    i += c.size;
  }
  return out;
}

}  // namespace service::detail
