#pragma once
// The response object: status, headers and body collected by the handlers of
// one request and sent to the server once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class TWebRequest;

// The reason phrase of a status code; empty for codes without one.
std::string_view ReasonPhrase(int code) noexcept;

// A body the response owns and sends in pieces.
class TContentStream {
 public:
  virtual ~TContentStream() = default;
  // Bytes from the current position to the end.
  virtual std::uint64_t Size() const = 0;
  // Copies at most `count` bytes from the current position and advances;
  // returns the count copied (0 at the end).
  virtual std::size_t Read(char* buffer, std::size_t count) = 0;
};

// A content stream over bytes it holds.
class TStringStream final : public TContentStream {
 public:
  explicit TStringStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size() - position_; }
  std::size_t Read(char* buffer, std::size_t count) override;
  const std::string& Bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

class TWebResponse {
 public:
  // A stream is written with one WriteClient call per piece of at most this
  // many bytes.
  static constexpr std::size_t kStreamPieceSize = 8192;

  explicit TWebResponse(TWebRequest& request);
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;

  TWebRequest& Request() const noexcept { return request_; }

  int StatusCode() const noexcept { return status_code_; }
  // A code different from the current one is stored with its reason phrase.
  void SetStatusCode(int code);
  const std::string& ReasonString() const noexcept { return reason_; }
  void SetReasonString(std::string reason) { reason_ = std::move(reason); }

  // Header values; an empty value writes no line.
  std::string Location, Allow, DerivedFrom, Title, WWWAuthenticate, Realm;
  std::string ContentVersion, ContentEncoding;
  std::string ContentType = "text/html";

  const std::vector<std::pair<std::string, std::string>>& CustomHeaders() const noexcept { return custom_headers_; }
  void AddCustomHeader(std::string name, std::string value);

  const std::string& Content() const noexcept { return content_; }
  // Unless a content stream is set, the content length becomes its size.
  void SetContent(std::string text);

  TContentStream* ContentStream() const noexcept { return stream_.get(); }
  // Replaces (and releases) the current stream; the content length becomes
  // the new stream's size, or the content text's when `stream` is empty.
  void SetContentStream(std::unique_ptr<TContentStream> stream);

  std::int64_t ContentLength() const noexcept { return content_length_; }
  void SetContentLength(std::int64_t length) noexcept { content_length_ = length; }

  // "%d %s" of the status code and reason phrase.
  std::string StatusText() const;
  // The header lines in their fixed order, closed by an empty line.
  std::string HeaderBlock() const;

  // Sends the status, the header block (unless the request has no protocol
  // version) and the body, then sets the sent flag. Write failures are
  // ignored.
  void SendResponse();
  bool Sent() const noexcept { return sent_; }

 private:
  TWebRequest& request_;
  int status_code_ = 200;
  std::string reason_ = "OK";
  std::vector<std::pair<std::string, std::string>> custom_headers_;
  std::string content_;
  std::unique_ptr<TContentStream> stream_;
  std::int64_t content_length_ = 0;
  bool sent_ = false;
};

}  // namespace web
