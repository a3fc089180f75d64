/*
 * Writes a component tree as indented text and reads such text back into components. Writing is
 * one recursive walk that formats each stored property value. Reading first cuts the text into
 * trimmed, numbered lines; a Reader then moves a single position through them, with header taking
 * an object line and body taking the rest up to its end, recursing for nested objects. Values are
 * parsed by the declared type of the property. The entry points run header, set_name, body and
 * finish in that order, and a parse failure names its line.
 */
#include "platform/rtl/form_stream.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/rtl/ascii.h"

namespace platform::rtl {

namespace {

// Used for writing only; split_lines accepts a bare LF as well.
constexpr std::string_view kEol = "\r\n";
constexpr std::size_t kMaxDepth = 64;  // objects within objects, the outermost included

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_identifier(std::string_view s) {
  return !s.empty() && is_ident_start(s.front()) && std::all_of(s.begin(), s.end(), is_ident_char);
}

// Switches between quoted stretches and # codes as the bytes require. The text it's becomes
// 'it''s', and a, CR, LF, b becomes 'a'#13#10'b'. A digit after a coded byte opens a new quote, so
// byte 1 followed by the character 2 gives #1'2' and cannot be read as #12.
std::string quote_string(std::string_view value) {
  if (value.empty()) return "''";
  std::string out;
  bool quoted = false;
  for (char ch : value) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F) {
      if (!quoted) out += '\'';
      quoted = true;
      out += ch;
      if (ch == '\'') out += '\'';
    } else {
      if (quoted) out += '\'';
      quoted = false;
      out += '#';
      out += std::to_string(byte);
    }
  }
  if (quoted) out += '\'';
  return out;
}

void write_object(std::string& out, const TComponent& c, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  out += indent;
  out += "object ";
  if (!c.Name().empty()) {
    out += c.Name();
    out += ": ";
  }
  out += c.ClassName();
  out += kEol;
  for (const TPropInfo* prop : GetPropList(c.ClassInfo())) {
    // Properties left out here keep their initial value when the stream is read into a new
    // component.
    if (!IsStoredProp(c, *prop)) continue;
    out += indent;
    out += "  ";
    out += prop->name;
    out += " = ";
    out += FormatPropertyValue(*prop->type, prop->get(c));
    out += kEol;
  }
  // A child without a name is skipped together with everything it owns.
  for (const TComponent* child : c.Components())
    if (!child->Name().empty()) write_object(out, *child, depth + 1);
  out += indent;
  out += "end";
  out += kEol;
}

// The text is a view into the stream passed to the Reader, which must therefore outlive the Reader
// and its headers.
struct Line {
  std::size_t number;
  std::string_view text;  // trimmed
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank lines are dropped, so that messages give the line as an editor shows
    // it.
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.push_back({number, line});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

[[noreturn]] void fail(std::size_t line, const std::string& what) {
  throw EReadError("Line " + std::to_string(line) + ": " + what);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : lines_(split_lines(text)) {}

  struct Header {
    std::string_view name;
    std::string_view class_name;
    std::size_t line;
  };

  Header header() {
    if (pos_ >= lines_.size()) fail(last_line() + 1, "'object' expected");
    const Line& l = lines_[pos_++];
    std::string_view rest = l.text;
    // The blank after the keyword is required, so a line starting with "objects" is not taken for
    // a header.
    if (rest.substr(0, 6) != "object" || rest.size() == 6 || !is_blank(rest[6]))
      fail(l.number, "'object' expected but found \"" + std::string(l.text) + "\"");
    rest = trim(rest.substr(6));
    // Without a colon the whole rest is the class name and the component has no name. With a colon
    // the name must be an identifier, so "object : TFoo" is refused.
    Header h{{}, rest, l.number};
    if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      h.name = trim(rest.substr(0, colon));
      h.class_name = trim(rest.substr(colon + 1));
      if (!is_identifier(h.name)) fail(l.number, "Invalid component name \"" + std::string(h.name) + "\"");
    }
    if (!is_identifier(h.class_name)) fail(l.number, "Invalid class name \"" + std::string(h.class_name) + "\"");
    return h;
  }

  const TClassInfo& find_class(const Header& h) {
    const TClassInfo* info = GetClass(h.class_name);
    // A class can be registered without a create function; it is then known but cannot be built
    // from a stream, and the message tells the two cases apart.
    if (!info || !info->create)
      throw EClassNotFound("Line " + std::to_string(h.line) + ": Class " + std::string(h.class_name) +
                           (info ? " cannot be created by name" : " not found"));
    return *info;
  }

  // Reads properties and nested objects up to and including the object's "end".
  void body(TComponent& c, std::size_t depth = 0) {
    while (true) {
      if (pos_ >= lines_.size()) fail(last_line() + 1, "'end' expected");
      const Line& l = lines_[pos_];
      // Each call consumes exactly one "end", its own, which leaves the position on the line after
      // the object for the caller.
      if (l.text == "end") {
        ++pos_;
        return;
      }
      if (l.text.substr(0, 7) == "object " || l.text.substr(0, 7) == "object\t") {
        // The position has not moved yet, because header reads the object line itself.
        Header h = header();
        // Bounded, so that no stream can exhaust the stack.
        if (depth + 1 >= kMaxDepth) fail(h.line, "Objects nested too deeply");
        const TClassInfo& info = find_class(h);
        std::unique_ptr<TComponent> child = CreateComponent(info, &c);
        // The owner takes the child before it is named and filled, so a failure further down
        // leaves it to the owner to destroy. The reference stays good because only the ownership
        // moves.
        TComponent& ref = *c.Adopt(std::move(child));
        set_name(ref, h);
        body(ref, depth + 1);
        continue;
      }
      // Advanced before the value is parsed, since a continued string takes its further lines from
      // this position.
      ++pos_;
      property(c, l);
    }
  }

  void set_name(TComponent& c, const Header& h) {
    // Turns a refusal by SetName into a read error that carries the line of the header.
    try {
      c.SetName(h.name);
    } catch (const Exception& e) {
      fail(h.line, e.Message());
    }
  }

  void finish() {
    if (pos_ < lines_.size())
      fail(lines_[pos_].number, "Unexpected text after the last 'end': \"" + std::string(lines_[pos_].text) + "\"");
  }

 private:
  std::size_t last_line() const { return lines_.empty() ? 0 : lines_.back().number; }

  void property(TComponent& c, const Line& l) {
    // The first equals sign divides the line, so a string value may contain others.
    std::size_t eq = l.text.find('=');
    if (eq == std::string_view::npos)
      fail(l.number, "'=' expected in \"" + std::string(l.text) + "\"");
    std::string_view name = trim(l.text.substr(0, eq));
    std::string_view value = trim(l.text.substr(eq + 1));
    const TPropInfo* prop = GetPropInfo(c.ClassInfo(), name);
    if (!prop)
      fail(l.number, "Property " + std::string(name) + " does not exist in " + std::string(c.ClassName()));
    // Parsed outside the try block, because its errors already carry a line, which may be that of
    // a continuation. Errors from setting the value get the property's first line.
    TPropertyValue parsed = parse_value(*prop, value, l.number);
    try {
      SetPropValue(c, prop->name, parsed);
    } catch (const Exception& e) {
      fail(l.number, "Error setting property " + std::string(prop->name) + ": " + e.Message());
    }
  }

  // Never returns, which is why the cases of parse_value can end in it without a break.
  [[noreturn]] void bad_value(const TPropInfo& prop, std::string_view value, std::size_t line) {
    fail(line, "Invalid value for property " + std::string(prop.name) + " (" + std::string(prop.type->name) +
                   "): \"" + std::string(value) + "\"");
  }

  TPropertyValue parse_value(const TPropInfo& prop, std::string_view value, std::size_t line) {
    const TTypeInfo& type = *prop.type;
    switch (type.kind) {
      case TTypeKind::tkBoolean:
        if (ascii_iequals(value, "True")) return true;
        if (ascii_iequals(value, "False")) return false;
        bad_value(prop, value, line);
      case TTypeKind::tkInteger: {
        // Parsed into 64 bits so that 2147483648 is read in full and then refused by the range
        // test, while -2147483648 passes.
        std::int64_t n = 0;
        std::string_view digits = value;
        bool negative = !digits.empty() && digits.front() == '-';
        if (negative) digits.remove_prefix(1);
        int base = 10;
        // A dollar sign marks hexadecimal and follows the minus sign: $FF is 255 and -$10 is -16.
        if (!digits.empty() && digits.front() == '$') {
          base = 16;
          digits.remove_prefix(1);
        }
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
        // The number must use up the whole value, so 12x is refused rather than read as 12.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
          bad_value(prop, value, line);
        if (negative) n = -n;
        // Integer properties are 32-bit.
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
          bad_value(prop, value, line);
        return n;
      }
      case TTypeKind::tkEnumeration:
        // The value stored is the position of the name in the member list, the same index that
        // FormatPropertyValue turns back into a name.
        for (std::size_t i = 0; i < type.members.size(); ++i)
          if (ascii_iequals(type.members[i], value)) return static_cast<std::int64_t>(i);
        bad_value(prop, value, line);
      case TTypeKind::tkSet:
        try {
          return StringToSet(type, value);
        } catch (const Exception& e) {
          fail(line, "Invalid value for property " + std::string(prop.name) + ": " + e.Message());
        }
      case TTypeKind::tkString:
        return parse_string(prop, value, line);
    }
    bad_value(prop, value, line);
  }

  // Joins quoted parts and # codes, which follow each other without blanks. For 'a'#13 the quote
  // gives a and the code gives CR. A trailing plus sign goes on with the next line that is not
  // blank, as if its text followed directly.
  std::string parse_string(const TPropInfo& prop, std::string_view value, std::size_t line) {
    std::string out;
    while (true) {
      std::string_view rest = value;
      bool continued = false;
      // Reached only for an empty first value, since split_lines drops blank lines; an empty
      // string has to be written as ''.
      if (rest.empty()) bad_value(prop, value, line);
      while (!rest.empty()) {
        if (rest.front() == '\'') {
          rest.remove_prefix(1);
          while (true) {
            if (rest.empty()) fail(line, "Unterminated string in property " + std::string(prop.name));
            char ch = rest.front();
            rest.remove_prefix(1);
            if (ch == '\'') {
              // Two quotes in a row stand for one and the string goes on; a single quote closes
              // it.
              if (!rest.empty() && rest.front() == '\'') {
                out += '\'';
                rest.remove_prefix(1);
                continue;
              }
              break;
            }
            out += ch;
          }
        } else if (rest.front() == '#') {
          rest.remove_prefix(1);
          unsigned code = 0;
          auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
          // A code is one byte, so #255 is accepted and #256 is not.
          if (ec != std::errc() || end == rest.data() || code > 255) bad_value(prop, value, line);
          out += static_cast<char>(code);
          rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        } else if (trim(rest) == "+") {
          continued = true;
          break;
        } else {
          bad_value(prop, value, line);
        }
      }
      if (!continued) return out;
      if (pos_ >= lines_.size()) fail(line, "String continuation expected after '+'");
      // From here on errors name the continuation line, not the one where the property began.
      line = lines_[pos_].number;
      value = lines_[pos_++].text;
    }
  }

  std::vector<Line> lines_;
  std::size_t pos_ = 0;
};

}  // namespace

// A value whose held type does not match the kind, or an enumeration index outside the member
// list, leaves the switch and throws.
std::string FormatPropertyValue(const TTypeInfo& type, const TPropertyValue& value) {
  switch (type.kind) {
    case TTypeKind::tkBoolean:
      if (auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
      break;
    case TTypeKind::tkInteger:
      if (auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
      break;
    case TTypeKind::tkEnumeration:
      if (auto* n = std::get_if<std::int64_t>(&value);
          n && *n >= 0 && static_cast<std::size_t>(*n) < type.members.size())
        return std::string(type.members[static_cast<std::size_t>(*n)]);
      break;
    case TTypeKind::tkSet:
      if (auto* s = std::get_if<TSetValue>(&value)) return SetToString(type, *s);
      break;
    case TTypeKind::tkString:
      if (auto* s = std::get_if<std::string>(&value)) return quote_string(*s);
      break;
  }
  throw EPropertyError("Value does not fit type " + std::string(type.name));
}

std::string WriteComponentText(const TComponent& root) {
  std::string out;
  write_object(out, root, 0);
  return out;
}

std::unique_ptr<TComponent> ReadComponentText(std::string_view text, TComponent* owner) {
  Reader reader(text);
  Reader::Header h = reader.header();
  // Until the return the component belongs to this function, so a failed read destroys it.
  std::unique_ptr<TComponent> c = CreateComponent(reader.find_class(h), owner);
  reader.set_name(*c, h);
  reader.body(*c);
  reader.finish();
  return c;
}

void ReadComponentText(std::string_view text, TComponent& instance) {
  Reader reader(text);
  Reader::Header h = reader.header();
  // Checked before anything is changed. Later failures leave instance with the properties and
  // children read up to that point.
  if (!ascii_iequals(h.class_name, instance.ClassName()))
    fail(h.line, "The stream holds a " + std::string(h.class_name) + ", not a " +
                     std::string(instance.ClassName()));
  reader.set_name(instance, h);
  reader.body(instance);
  reader.finish();
}

}  // namespace platform::rtl
