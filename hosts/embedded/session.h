#pragma once
// One connection: the socket, its waits and timers, the hand-over between
// its I/O thread and a worker, the call gate and the lingering close. The
// request being served is an object of its own that the connection holds
// (request.h).
//
// The connection waits for requests asynchronously on its I/O thread (idle
// keep-alive, headers that come slowly, and a body that does not come with
// its headers, which is read whole before the extension is called). A
// request whose body is at most the part delivered with the call is served
// on that thread; one with a longer body is handed to a worker, which calls
// HttpExtensionProc (its ReadClient serves what was read already) and writes
// the reply. A pipelined request that follows at once is parsed there too.
// With a limit of calls into the extension, a request whose head and body
// are read may wait in the call gate's queue instead, holding no thread,
// until a slot or its timeout hands it to a worker again. Ownership passes
// with submit(), post() and the gate, so the socket, the buffer and the
// request are only ever used by one thread at a time. A TLS connection first
// does its handshake on the I/O threads, within the header timeout.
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

#include "hosts/embedded/blocking_io.h"
#include "hosts/embedded/byte_stream.h"
#include "hosts/embedded/idle_connections.h"
#include "hosts/embedded/reply_writer.h"
#include "hosts/embedded/request.h"
#include "hosts/embedded/send_pace.h"
#include "hosts/embedded/server_state.h"
#include "hosts/embedded/server_variables.h"

namespace hosts::embedded {

class Session : public std::enable_shared_from_this<Session>,
                public IdleLink,
                private ReplyOutput {
 public:
  Session(std::unique_ptr<ByteStream> stream, ServerState& shared);
  ~Session() override;

  // How long a closing connection keeps reading what the client still sends,
  // so that its reply is not lost to a reset; and how much it reads at most
  // (the rest of a body the host would have taken whole, see linger_bytes).
  static constexpr std::chrono::seconds kLingerTime{2};
  // Reply bytes the client has not taken yet that a connection keeps, so
  // that no worker waits for them; only a longer reply has its worker wait
  // for the client (within the send time).
  static constexpr std::size_t kOutputBytes = 128 * 1024;
  static constexpr std::size_t kLingerMinBytes = 1 << 20;
  // How long a connection whose first request has not been read yet counts
  // as newly accepted: neither closed as idle at shutdown nor at the limit.
  static constexpr std::chrono::seconds kNewcomerTime{1};

  void start();

  // On shutdown: a connection that is waiting for a request is closed now;
  // one that a worker holds is closed by the worker after its reply, one
  // whose body is still coming when it is complete. A connection accepted a
  // moment ago whose first request has not come yet is left to send it: the
  // client has sent it already, or is about to. With waiting_bodies (the
  // grace period is over) those close too.
  void close_if_idle(bool waiting_bodies = false);
  // At the connection limit: closes the connection if it is still waiting
  // for its next request.
  void evict() override;
  std::shared_ptr<IdleLink> lock_owner() override { return weak_from_this().lock(); }
  bool newly_accepted() const override;

 private:
  // ---- on the connection's strand ----
  void arm_timer(std::chrono::milliseconds after);
  void disarm_timer();
  void start_timer();
  void handshake();
  void wait_for_request();
  void wait_for_tls_bytes();
  void tls_bytes_ready(boost::beast::error_code ec);
  void await_readable();
  void request_bytes_came(boost::beast::error_code ec);
  void read_header_async();
  // Where a worker takes up the connection.
  enum class Step {
    read_header,   // read the next request's headers
    header_ready,  // handle the request whose headers are parsed
    body_ready,    // the body is there: call the extension
    body_failed,   // the client failed before the body was complete
    call_granted,  // a call slot came after a wait: call the extension
    call_refused,  // the wait for a call slot ran out: answer 503
  };
  // Serves the request on this I/O thread when its bytes are all there and
  // the thread may, on a worker otherwise.
  void to_worker(Step step);
  void submit(Step step);
  void to_worker_for_error(int status);
  // The rest of a body that did not come with its headers.
  void read_body_async();
  void body_time_up();
  void end_body_wait(int status);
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
  bool skip_empty_lines();
  // The reply status for a failure to read headers; none when the connection
  // just ends.
  static std::optional<int> header_error_status(boost::beast::error_code ec);

  void release(void (Session::*next)());
  void serve(Step step);
  enum class Next { done, await_body, queued, to_worker, start_on_worker };
  Next handle_request();
  // Calls the extension, or the answer of the host when the call gate
  // refuses; false when the request waits in the gate's queue, which hands
  // it to a worker again (serve with call_granted or call_refused).
  bool run_extension(bool client_failed);
  void watch_while_queued();
  void stop_queue_watch();
  void refuse(int status);  // a host reply before any request was read

  bool write_all(const char* data, std::size_t size) override;
  bool write_blocking(const char* data, std::size_t size);
  std::size_t pending_output() const { return output_.size() - output_sent_; }
  void release_output();
  void send_output(void (Session::*next)());
  void send_output_then_wait();
  void output_failed();
  void count_sending(bool sending);
  // A new account of the replies' waits once the client has acknowledged
  // everything sent to it.
  void renew_pace();

  std::unique_ptr<ByteStream> stream_;
  boost::asio::ip::tcp::socket& socket_;  // the stream's
  boost::asio::steady_timer timer_;
  unsigned timer_gen_ = 0;
  // The timer is not moved for every request: it fires when first set, and
  // from there goes on to the deadline in force, if any.
  std::chrono::steady_clock::time_point timer_deadline_{};
  bool timer_on_ = false;       // a deadline is in force
  bool timer_pending_ = false;  // a wait of timer_ is queued
  std::chrono::steady_clock::time_point linger_until_{};
  std::size_t linger_left_ = 0;
  // When the first byte of the request being read came (for a connection's
  // first request: when it was accepted); the call gate counts its time
  // from here.
  std::chrono::steady_clock::time_point request_began_{};
  ServerState& shared_;
  boost::beast::flat_buffer buffer_;
  // Empty lines dropped before the next request line.
  unsigned empty_lines_ = 0;
  ConnectionAddresses addresses_;
  std::atomic<bool> in_worker_{false};
  // A request is served on the I/O thread that read it: it may not wait for
  // the client.
  bool on_io_thread_ = false;
  // On the strand: what the connection waits for asynchronously.
  enum class Wait {
    none,
    handshake,  // the TLS handshake; counts as idle
    request,    // the next request
    head,       // the rest of a request's headers
    body,       // the rest of a body
    output,     // the client to take the reply in the output
  };
  Wait wait_ = Wait::none;
  std::atomic<bool> served_any_{false};
  std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();
  BlockingIo io_;
  SendPace pace_;
  std::unique_ptr<std::array<char, 2048>> linger_sink_;  // while lingering
  // While waiting for a slot: that the client failed before the delivered
  // part of the body was complete.
  bool client_failed_ = false;
  // Reply bytes written to the connection that the socket has not taken
  // yet, from output_sent_ on.
  std::string output_;
  std::size_t output_sent_ = 0;
  bool sending_ = false;  // counted as busy while the output waits for the client
  // While the request waits in the call gate's queue: its turn has come (set
  // by the gate's thread), and the socket is watched for the client going
  // away (on the strand).
  std::atomic<bool> resumed_{false};
  bool watching_queue_ = false;
  std::chrono::steady_clock::time_point queued_at_{};
  Request request_;
};

}  // namespace hosts::embedded
