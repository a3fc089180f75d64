/*
 * Gives handlers a view of one request, taken from the server's control block. The method is
 * copied at construction; query, paths and the delivered body are views into the server's memory,
 * so they must not outlive the call. Server variables are fetched through the block's callback on
 * each request for them, and integer items pass through the same text-to-number conversion. Query
 * entries are split and decoded on first use, then kept in the object for later lookups.
 */
#include "web/web_request.h"

#include <array>
#include <charconv>

#include "platform/rtl/ascii.h"
#include "platform/rtl/exception.h"

namespace web {
namespace {

using platform::rtl::ascii_iequals;
using platform::rtl::hex_digit;

// A null pointer in the control block reads as empty text; building a string_view from null would
// be undefined.
std::string_view c_text(const char* s) noexcept { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

TMethodType MethodTypeOf(std::string_view method) {
  if (ascii_iequals(method, "GET")) return TMethodType::mtGet;
  if (ascii_iequals(method, "PUT")) return TMethodType::mtPut;
  if (ascii_iequals(method, "POST")) return TMethodType::mtPost;
  if (ascii_iequals(method, "HEAD")) return TMethodType::mtHead;
  return TMethodType::mtAny;
}

std::string DecodeURLEntry(std::string_view entry) {
  std::string out;
  out.reserve(entry.size());
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < entry.size() && entry[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (i + 2 >= entry.size()) {
      // Positions in messages count from 1 and point at the "%": "ab%4" fails at position 3.
      throw platform::rtl::EConvertError("Error decoding URL style (%XX) encoded string at position " +
                                         std::to_string(i + 1));
    } else {
      const int high = hex_digit(entry[i + 1]);
      const int low = hex_digit(entry[i + 2]);
      if (high < 0 || low < 0)
        throw platform::rtl::EConvertError("Invalid URL encoded character (" + std::string(entry.substr(i, 3)) +
                                           ") at position " + std::to_string(i + 1));
      // "%41" gives 4 * 16 + 1 = 65, the byte "A".
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

// Empty entries between separators are kept, but a trailing "&" adds none: "a=1&&b=2" gives "a=1",
// "" and "b=2", while "a=1&" gives only "a=1".
void DecodeQueryFields(std::string_view query, std::vector<std::string>& entries) {
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && (query[i] == '\r' || query[i] == '\n')) ++i;
    if (i >= query.size()) break;
    std::size_t end = i;
    while (end < query.size() && query[end] != '&' && query[end] != '\r' && query[end] != '\n') ++end;
    // Decoding comes after the split, so an encoded "%26" stays inside its entry as "&".
    entries.push_back(DecodeURLEntry(query.substr(i, end - i)));
    i = (end < query.size() && query[end] == '&') ? end + 1 : end;
  }
}

std::int64_t StrToIntItem(std::string_view text) {
  if (text.empty()) return -1;
  std::string_view digits = text;
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  // from_chars accepts no leading plus sign, so it is dropped here: " +80" reads as 80.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // Text of spaces alone, trailing characters ("80 ") and values beyond 64 bits all fail here.
  if (digits.empty() || ec != std::errc() || end != last)
    throw platform::rtl::EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

TWebRequest::TWebRequest(EXTENSION_CONTROL_BLOCK& ecb)
    : ecb_(ecb), method_(c_text(ecb.lpszMethod)), method_type_(MethodTypeOf(method_)) {}

std::string_view TWebRequest::Query() const noexcept { return c_text(ecb_.lpszQueryString); }
std::string_view TWebRequest::PathInfo() const noexcept { return c_text(ecb_.lpszPathInfo); }
std::string_view TWebRequest::PathTranslated() const noexcept { return c_text(ecb_.lpszPathTranslated); }

std::string_view TWebRequest::Content() const noexcept {
  if (!ecb_.lpbData || ecb_.cbAvailable == 0) return {};
  // The length comes from cbAvailable, so zero bytes in the body are kept.
  return {reinterpret_cast<const char*>(ecb_.lpbData), ecb_.cbAvailable};
}

std::int64_t TWebRequest::ContentLength() const { return StrToIntItem(GetFieldByName("CONTENT_LENGTH")); }
std::int64_t TWebRequest::ServerPort() const { return StrToIntItem(GetFieldByName("SERVER_PORT")); }

// The variable `name` into value, as the server copies it into a buffer of
// 4096 bytes; false when the server does not know it.
bool TWebRequest::lookup_variable(const std::string& name, std::string& value) const {
  std::array<char, kVariableBufferSize> buffer;
  // Carries the buffer's capacity in and the value's length out.
  std::uint32_t size = kVariableBufferSize;
  if (!ecb_.GetServerVariable(ecb_.ConnID, name.c_str(), buffer.data(), &size)) return false;
  // The size counts the terminating zero byte; never trust it beyond the
  // buffer.
  if (size > kVariableBufferSize) size = kVariableBufferSize;
  std::string_view bytes(buffer.data(), size);
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  value.assign(bytes);
  return true;
}

std::optional<std::string> TWebRequest::server_variable(std::string_view name) const {
  std::string value;
  // A variable that is known but empty gives an empty string, distinct from nullopt.
  if (!ecb_.GetServerVariable || !lookup_variable(std::string(name), value)) return std::nullopt;
  return value;
}

std::string TWebRequest::GetFieldByName(std::string_view name) const {
  if (!ecb_.GetServerVariable) return {};
  std::string variable(name);
  std::string value;
  if (lookup_variable(variable, value)) return value;
  // "SOAPACTION", for example, is retried as "HTTP_SOAPACTION".
  variable.insert(0, "HTTP_");
  if (lookup_variable(variable, value)) return value;
  return {};
}

std::int64_t TWebRequest::ReadClient(void* buffer, std::size_t count) const {
  if (!ecb_.ReadClient) return -1;
  // The callback takes a 32-bit count, so a larger request is capped, not truncated to its low
  // bits.
  std::uint32_t size = count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
  if (!ecb_.ReadClient(ecb_.ConnID, buffer, &size)) return -1;
  return size > count ? static_cast<std::int64_t>(count) : static_cast<std::int64_t>(size);
}

const std::vector<std::string>& TWebRequest::QueryFields() {
  if (!query_fields_) {
    // The list must exist before decoding starts: if an entry throws, the next call finds it and
    // does not decode again.
    query_fields_.emplace();
    DecodeQueryFields(Query(), *query_fields_);
  }
  return *query_fields_;
}

std::string TWebRequest::QueryFieldValue(std::string_view name) {
  for (const std::string& entry : QueryFields()) {
    const std::size_t eq = entry.find('=');
    // An entry without "=" is passed over, even if its whole text equals the name.
    if (eq == std::string::npos) continue;
    // Only the first "=" separates: "a=b=c" gives "b=c" for "a".
    if (ascii_iequals(std::string_view(entry).substr(0, eq), name)) return entry.substr(eq + 1);
  }
  return {};
}

}  // namespace web
