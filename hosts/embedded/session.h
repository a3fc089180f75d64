#pragma once
// One connection. It waits for requests asynchronously on the I/O threads
// (idle keep-alive, headers that come slowly); a worker takes it over as soon
// as a request's bytes are there and serves it synchronously: headers, body,
// HttpExtensionProc with its blocking ReadClient and WriteClient, the reply,
// and the next requests as long as they follow at once. Ownership passes with
// submit() and post(), so the socket, the buffer and the parser are only ever
// used by one thread at a time.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "hosts/ecb/control_block.h"
#include "hosts/embedded/blocking_io.h"
#include "hosts/embedded/forwarded.h"
#include "hosts/embedded/reply_writer.h"
#include "hosts/embedded/request_body.h"
#include "hosts/embedded/request_parser.h"
#include "hosts/embedded/request_target.h"
#include "hosts/embedded/server_state.h"
#include "hosts/embedded/server_variables.h"

namespace hosts::embedded {

class Session : public std::enable_shared_from_this<Session>, private ecb::Exchange, private ReplyOutput {
 public:
  Session(boost::asio::ip::tcp::socket socket, ServerState& shared);
  ~Session() override;

  // How long a closing connection keeps reading what the client still sends,
  // so that its reply is not lost to a reset.
  static constexpr std::chrono::seconds kLingerTime{2};

  void start();

  // On shutdown: a connection that is waiting for a request is closed now;
  // one that a worker holds is closed by the worker after its reply.
  void close_if_idle();

 private:
  // ---- on the connection's strand ----
  void arm_timer(std::chrono::milliseconds after);
  void disarm_timer();
  void wait_for_request();
  void read_header_async();
  void to_worker(bool header_ready);
  void to_worker_for_error(int status);
  void close_now();
  void close_lingering();
  void linger_read();

  // ---- on a worker ----
  // How the headers of the next request came.
  enum class HeaderState {
    ready,    // all there: serve the request
    later,    // begun; the rest is awaited asynchronously
    idle,     // nothing came: an idle connection
    gone,     // the client went away or timed out
    refused,  // answer with status and close
  };
  struct HeaderResult {
    HeaderState state;
    int status = 0;  // for refused
  };
  HeaderResult read_header_sync();
  // The reply status for a failure to read headers; none when the connection
  // just ends.
  static std::optional<int> header_error_status(boost::beast::error_code ec);

  void release(void (Session::*next)());
  void serve(bool header_ready);
  void handle_request();
  bool has_body() const;
  void run_extension();
  void finish_busy();
  void refuse(int status);  // a host reply before any request was read
  void host_reply(int status, bool close);
  void log_request();
  void count_refusal(int status);

  bool read_client(void* buffer, uint32_t& size) override;
  bool write_client(const void* data, uint32_t& size) override;
  bool send_response_header(std::string_view status_text, std::string_view header_block) override;
  bool write_all(const char* data, std::size_t size) override;

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  unsigned timer_gen_ = 0;
  std::chrono::steady_clock::time_point linger_until_{};
  ServerState& shared_;
  ecb::ControlBlock cb_;
  boost::beast::flat_buffer buffer_;
  RequestLimits limits_;
  RequestHead head_;  // storage the parser of each request fills
  std::optional<RequestParser> parser_;
  ConnectionAddresses addresses_;
  std::atomic<bool> in_worker_{false};
  BlockingIo io_;
  RequestBody body_;
  ReplyWriter writer_;
  std::array<char, 2048> linger_sink_{};

  // The request.
  bool busy_ = false;
  std::chrono::system_clock::time_point request_time_{};
  std::chrono::steady_clock::time_point request_start_{};
  ForwardedOrigin origin_;  // what a trusted proxy said of it
  std::array<std::string, 5> forwarding_storage_;
  std::string method_, target_, protocol_, content_type_, path_translated_;
  RequestTarget target_parts_;
  unsigned version_ = 11;
  bool keep_alive_request_ = false;
  bool head_only_ = false;
  // The body bytes delivered with the call live in the worker's buffer, not
  // the connection's, so idle connections cost no 48 KiB each.
  uint8_t* preload_ = nullptr;
};

}  // namespace hosts::embedded
