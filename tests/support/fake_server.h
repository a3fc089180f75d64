#pragma once
// An in-process web server for extension tests: fills a control block from a
// request description and records what the extension sends back (the header
// call and every WriteClient byte), so replies can be compared byte for byte.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/isapi/isapi.h"
#include "platform/rtl/ascii.h"

namespace support {

// Holds every ReadClient call of the servers it is given to until opened.
// Lets a test keep many requests inside the extension at once.
class ReadGate {
 public:
  // Blocks the caller until Open(); counts it as waiting meanwhile.
  void Pass();
  void Open();
  // Waits until `count` callers are waiting (or the gate is open); false
  // after `timeout_ms` without that.
  bool WaitForWaiting(std::size_t count, int timeout_ms = 10000);
  std::size_t Waiting() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;
  bool open_ = false;
};

// Orders server-variable names without regard to ASCII case: a server
// answers "http_soapaction" as it answers "HTTP_SOAPACTION".
struct VariableNameLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return platform::rtl::ascii_lower(x) < platform::rtl::ascii_lower(y);
    });
  }
  using is_transparent = void;
};

struct FakeRequest {
  std::string method = "GET";
  std::string path_info{};
  std::string query{};
  std::string path_translated{};
  // Server variables by name, without regard to case ("HTTP_SOAPACTION",
  // "CONTENT_TYPE").
  // SERVER_PROTOCOL is "HTTP/1.1" and CONTENT_LENGTH the body size unless
  // given here; a variable mapped to nullopt is unknown to the server.
  std::map<std::string, std::optional<std::string>, VariableNameLess> variables{};
  std::string body{};
  // Bytes of the body delivered with the call; the rest comes through
  // ReadClient. Default: all of it.
  std::optional<std::size_t> delivered{};
  // Largest count one ReadClient call returns (0: as much as asked).
  std::size_t read_piece = 0;
  // ReadClient reports a failure instead of reading.
  bool fail_reads = false;
  // WriteClient and the header call report failures (their data is still
  // recorded).
  bool fail_writes = false;
  // Every ReadClient call first passes this gate.
  std::shared_ptr<ReadGate> gate{};
};

class FakeServer {
 public:
  explicit FakeServer(FakeRequest request);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  EXTENSION_CONTROL_BLOCK& ecb() noexcept { return ecb_; }

  // What the extension sent.
  bool header_sent() const noexcept { return header_calls_ > 0; }
  int header_calls() const noexcept { return header_calls_; }
  const std::string& status_text() const noexcept { return status_text_; }
  const std::string& header_block() const noexcept { return header_block_; }
  std::uint32_t status_code() const noexcept { return ecb_.dwHttpStatusCode; }
  // Every WriteClient byte, in order, and the size of each call.
  const std::string& body() const noexcept { return written_; }
  const std::vector<std::size_t>& writes() const noexcept { return writes_; }
  // Header call, then body, as one text: "<status>\n<header block><body>".
  std::string reply() const { return status_text_ + "\n" + header_block_ + written_; }
  std::size_t read_calls() const noexcept { return read_calls_; }
  // Names of the server variables asked for, in order.
  const std::vector<std::string>& variables_asked() const noexcept { return asked_; }

 private:
  static BOOL32 GetServerVariable(HCONN conn, const char* name, void* buffer, uint32_t* size);
  static BOOL32 WriteClient(HCONN conn, const void* buffer, uint32_t* bytes, uint32_t reserved);
  static BOOL32 ReadClient(HCONN conn, void* buffer, uint32_t* size);
  static BOOL32 ServerSupportFunction(HCONN conn, uint32_t request, void* buffer, uint32_t* size,
                                      uint32_t* data_type);

  FakeRequest request_;
  EXTENSION_CONTROL_BLOCK ecb_{};
  std::size_t read_position_ = 0;
  std::size_t read_calls_ = 0;
  int header_calls_ = 0;
  std::string status_text_;
  std::string header_block_;
  std::string written_;
  std::vector<std::size_t> writes_;
  std::vector<std::string> asked_;
};

}  // namespace support
