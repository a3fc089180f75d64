#pragma once
// The request object: what the web server delivered about one request, read
// through the control block for the duration of one HttpExtensionProc call.
// It owns nothing of the server's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/isapi/isapi.h"
#include "web/method_type.h"

namespace web {

// Method type of a method name, without regard to case: GET, PUT, POST and
// HEAD have their own; every other method is mtAny.
TMethodType MethodTypeOf(std::string_view method);

// "name=value" entries of a query, split at "&" (CR and LF also end an entry)
// and URL-decoded one by one. Each decoded entry is appended to `entries`
// before the next is decoded, so a failure (EConvertError with the decoding
// message) leaves the entries decoded so far.
void DecodeQueryFields(std::string_view query, std::vector<std::string>& entries);

// URL-decodes one entry: "+" is a space, "%%" one "%", "%XX" the byte 0xXX.
std::string DecodeURLEntry(std::string_view entry);

class TWebRequest {
 public:
  // Server variables are read into a buffer of this size; a longer value
  // reads as empty.
  static constexpr std::uint32_t kVariableBufferSize = 4096;

  explicit TWebRequest(EXTENSION_CONTROL_BLOCK& ecb);
  TWebRequest(const TWebRequest&) = delete;
  TWebRequest& operator=(const TWebRequest&) = delete;

  EXTENSION_CONTROL_BLOCK& ControlBlock() const noexcept { return ecb_; }

  // Items of the control block.
  const std::string& Method() const noexcept { return method_; }
  TMethodType MethodType() const noexcept { return method_type_; }
  std::string_view Query() const noexcept;
  std::string_view PathInfo() const noexcept;
  std::string_view PathTranslated() const noexcept;
  // Only the part of the body that the server delivered with the call.
  std::string_view Content() const noexcept;

  // Items read from server variables, each when asked for.
  std::string ProtocolVersion() const { return GetFieldByName("SERVER_PROTOCOL"); }
  std::string URL() const { return GetFieldByName("URL"); }
  std::string CacheControl() const { return GetFieldByName("HTTP_CACHE_CONTROL"); }
  std::string Date() const { return GetFieldByName("HTTP_DATE"); }
  std::string Accept() const { return GetFieldByName("HTTP_ACCEPT"); }
  std::string From() const { return GetFieldByName("HTTP_FROM"); }
  std::string Host() const { return GetFieldByName("HTTP_HOST"); }
  std::string IfModifiedSince() const { return GetFieldByName("HTTP_IF_MODIFIED_SINCE"); }
  std::string Referer() const { return GetFieldByName("HTTP_REFERER"); }
  std::string UserAgent() const { return GetFieldByName("HTTP_USER_AGENT"); }
  std::string ContentEncoding() const { return GetFieldByName("HTTP_CONTENT_ENCODING"); }
  std::string ContentType() const { return GetFieldByName("CONTENT_TYPE"); }
  std::string ContentVersion() const { return GetFieldByName("HTTP_CONTENT_VERSION"); }
  std::string DerivedFrom() const { return GetFieldByName("HTTP_DERIVED_FROM"); }
  std::string Expires() const { return GetFieldByName("HTTP_EXPIRES"); }
  std::string Title() const { return GetFieldByName("HTTP_TITLE"); }
  std::string RemoteAddr() const { return GetFieldByName("REMOTE_ADDR"); }
  std::string RemoteHost() const { return GetFieldByName("REMOTE_HOST"); }
  std::string ScriptName() const { return GetFieldByName("SCRIPT_NAME"); }
  std::string Connection() const { return GetFieldByName("HTTP_CONNECTION"); }
  std::string Cookie() const { return GetFieldByName("HTTP_COOKIE"); }
  std::string Authorization() const { return GetFieldByName("HTTP_AUTHORIZATION"); }

  // Items as integers: empty text is -1; text that is not a number fails
  // with EConvertError "'%s' is not a valid integer value".
  std::int64_t ContentLength() const;
  std::int64_t ServerPort() const;

  // The server variable `name`, else "HTTP_" + name; empty when neither is
  // known or the value does not fit the 4096-byte buffer.
  std::string GetFieldByName(std::string_view name) const;
  // The server variable `name` alone, never a header of that name: for what
  // only the server may say (HTTPS); nullopt when it is not known.
  std::optional<std::string> server_variable(std::string_view name) const;

  // Further body bytes from the server: the count read (0 when it has no
  // more), or -1 when the server reports a failure.
  std::int64_t ReadClient(void* buffer, std::size_t count) const;

  // The decoded query entries, filled on first use (see DecodeQueryFields).
  // A failure while filling leaves the list attached with what was decoded,
  // and later calls return it without failing again.
  const std::vector<std::string>& QueryFields();
  // The text after "=" of the first entry whose name equals `name` without
  // regard to case; empty when none does.
  std::string QueryFieldValue(std::string_view name);

 private:
  bool lookup_variable(const std::string& name, std::string& value) const;
  EXTENSION_CONTROL_BLOCK& ecb_;
  std::string method_;
  TMethodType method_type_;
  std::optional<std::vector<std::string>> query_fields_;
};

// Text to integer as request items read it.
std::int64_t StrToIntItem(std::string_view text);

}  // namespace web
