#include "hosts/embedded/server.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "hosts/embedded/access_log.h"
#include "hosts/embedded/authenticator.h"
#include "hosts/embedded/call_gate.h"
#include "hosts/embedded/io_loops.h"
#include "hosts/embedded/metrics.h"
#include "hosts/embedded/server_state.h"
#include "hosts/embedded/session.h"
#include "hosts/embedded/tls_context.h"

namespace hosts::embedded {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long the acceptor pauses when the process or the system is out of
// file descriptors: retrying at once would spin on the pending connection.
// The connections wait in the listen backlog meanwhile.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How often an acceptor paused at the connection limit looks for room.
constexpr auto kRoomCheck = std::chrono::milliseconds(5);

// How often the server looks whether a burst of connections has gone, and
// how many connections make a burst.
constexpr auto kTrimEvery = std::chrono::seconds(2);
constexpr std::size_t kTrimBurst = 64;
// Free heap that is worth giving back once the host is quiet.
constexpr std::size_t kTrimFree = 1 << 20;

// After the grace period of a shutdown, how long blocked reads and writes
// have to give up and closing connections to say goodbye.
constexpr auto kAfterGrace = std::chrono::seconds(1);

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::vector<std::shared_ptr<Session>> live_sessions(ServerState& sh) {
  std::vector<std::shared_ptr<Session>> sessions;
  std::scoped_lock lock(sh.mutex);
  for (auto& [raw, weak] : sh.sessions) {
    if (auto s = weak.lock()) sessions.push_back(std::move(s));
  }
  return sessions;
}

}  // namespace

struct Server::Impl {
  Impl(const Options& o, ExtensionLibrary& e, AccessLog& l)
      : options(o),
        shared(options, e, l, metrics),
        loops(o.io_threads ? o.io_threads : std::clamp(usable_cores(), 1u, 4u)) {}

  Options options;
  Metrics metrics;
  ServerState shared;
  IoLoops loops;
  asio::io_context& io = loops.main();
  std::vector<tcp::acceptor> acceptors;  // the plain ones, then the TLS ones
  std::vector<tcp::endpoint> endpoints;
  std::size_t plain_count = 0;
  std::optional<TlsContext> tls;
  std::optional<ClientCa> client_ca;
  std::optional<Authenticator> auth;
  // Goes before io, whose handlers its timer holds.
  std::optional<CallGate> gate;
  asio::steady_timer trim_timer{io};
  std::size_t peak_connections = 0;  // since the last look, on the main loop
  uint64_t served_at_trim = 0;       // requests served when the heap was last trimmed
  bool started = false;
  bool stopped = false;
  // When a connection last found the connection limit with nothing to make
  // room (steady ticks).
  std::atomic<std::chrono::steady_clock::rep> last_refused_at_limit{0};

  bool secure(const tcp::acceptor& acceptor) const {
    return static_cast<std::size_t>(&acceptor - acceptors.data()) >= plain_count;
  }

  // room_made: an evicted connection made room for the next newcomer,
  // whatever the count says until that one has gone.
  void accept(tcp::acceptor& acceptor, bool room_made = false) {
    if (!room_made && shared.connections >= options.max_connections) return accept_at_limit(acceptor, false);
    acceptor.async_accept(asio::make_strand(loops.next()), [this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
      // A connection taken just as the listener closed is served like the
      // others: its client has sent its request already.
      if (!ec) admit(std::move(socket), secure(acceptor));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (out_of_descriptors(ec)) return accept_later(acceptor);
      accept(acceptor);
    });
  }

  // At the connection limit, a newcomer waiting in the listen backlog makes
  // the connection idle longest give way, or, when none is idle, the one
  // whose request headers have been arriving longest; a connection whose
  // request is being served is never closed for this. When there is
  // neither, nothing is accepted: the newcomers wait in the backlog, where a
  // request sent costs nothing and is served in turn, rather than being
  // accepted and closed unanswered. The acceptor looks again a moment later.
  // paused: it has found no room since it last accepted.
  void accept_at_limit(tcp::acceptor& acceptor, bool paused) {
    acceptor.async_wait(tcp::acceptor::wait_read, [this, &acceptor, paused](boost::system::error_code ec) {
      if (ec || !acceptor.is_open()) return;
      if (shared.connections < options.max_connections) return accept(acceptor);
      if (auto oldest = shared.idle.take_oldest()) {
        oldest->evict();
        return accept(acceptor, true);
      }
      if (!paused) metrics.connection_refused(ConnectionRefusal::max_connections);
      last_refused_at_limit = std::chrono::steady_clock::now().time_since_epoch().count();
      auto timer = std::make_shared<asio::steady_timer>(io, kRoomCheck);
      timer->async_wait([this, &acceptor, timer](boost::system::error_code ec) {
        if (ec || !acceptor.is_open()) return;
        if (shared.connections < options.max_connections) return accept(acceptor);
        accept_at_limit(acceptor, true);
      });
    });
  }

  void accept_later(tcp::acceptor& acceptor) {
    auto timer = std::make_shared<asio::steady_timer>(io, kAcceptBackoff);
    timer->async_wait([this, &acceptor, timer](boost::system::error_code ec) {
      if (!ec && acceptor.is_open()) accept(acceptor);
    });
  }

  std::unique_ptr<ByteStream> stream_for(tcp::socket socket, bool secure) {
    if (!secure) return std::make_unique<ByteStream>(std::move(socket));
    return std::make_unique<TlsStream>(std::move(socket), tls->current());
  }

  // Every socket that comes here was accepted with room for it, or before
  // the listeners closed, so it is served even when the server is stopping.
  // It counts at once; the rest (its TLS session, its options, its first
  // read and handshake) is done on the loop that owns it, so that the
  // accepting loop does no more per connection than the accept.
  void admit(tcp::socket socket, bool secure) {
    peak_connections = std::max(peak_connections, ++shared.connections);
    const auto owner = socket.get_executor();
    asio::post(owner, [this, socket = std::move(socket), secure]() mutable {
      std::unique_ptr<ByteStream> stream;
      try {
        stream = stream_for(std::move(socket), secure);
      } catch (const std::exception&) {
        // Out of memory for a TLS session: the socket goes with it.
        std::scoped_lock lock(shared.mutex);
        --shared.connections;
        shared.idle_cv.notify_all();
        return;
      }
      std::make_shared<Session>(std::move(stream), shared)->start();
    });
  }

  // Closing a listener resets the connections still in its queue, which a
  // proxy has already sent a request on: it cannot tell whether the request
  // was served and does not send it elsewhere. So new connection attempts are
  // dropped first (a filter that takes no packet; the client tries again a
  // second later, finds the port closed and goes to another instance), the
  // queue is emptied into sessions that are served, and only then is the
  // listener closed.
  void close_listeners() {
    if (options.shared_listeners) {
      // The other workers take what waits in the queues.
      boost::system::error_code ignored;
      for (auto& acc : acceptors) acc.close(ignored);
      return;
    }
    static sock_filter drop_all[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    static const sock_fprog program{1, drop_all};
    for (auto& acc : acceptors) {
      if (!acc.is_open()) continue;
      const int fd = acc.native_handle();
      if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0) {
        for (;;) {
          const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) break;
          boost::system::error_code ec;
          tcp::socket socket(asio::make_strand(loops.next()));
          socket.assign(acc.local_endpoint(ec).protocol(), client, ec);
          if (ec) {
            ::close(client);
            continue;
          }
          admit(std::move(socket), secure(acc));
        }
      }
      boost::system::error_code ignored;
      acc.close(ignored);
    }
  }

  // After a burst of connections has gone, or once the host is quiet after
  // serving, the memory requests took goes back to the system; without this
  // the heap keeps its high-water mark (tens of MB after some thousand TLS
  // connections, or a burst of large bodies) for as long as the process runs.
  void trim_after_bursts() {
    trim_timer.expires_after(kTrimEvery);
    trim_timer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      const std::size_t now = shared.connections;
      const bool burst_gone = peak_connections >= now + kTrimBurst && now <= peak_connections / 2;
      const uint64_t served = shared.requests.load(std::memory_order_relaxed);
      bool quiet = false;
      if (served != served_at_trim) {
        std::scoped_lock lock(shared.mutex);
        quiet = shared.busy == 0;
      }
      if (burst_gone || (quiet && ::mallinfo2().fordblks >= kTrimFree)) {
        ::malloc_trim(0);
        served_at_trim = served;
      }
      // What has been returned, or a level the load keeps: from here on.
      peak_connections = now;
      trim_after_bursts();
    });
  }

  // Binds and listens on l (throws std::runtime_error naming the address).
  void listen(const ListenAddress& l, const char* option);
  // Takes a listening socket made elsewhere.
  void adopt(int fd);
};

Server::Server(const Options& options, ExtensionLibrary& extension, AccessLog& log)
    : impl_(std::make_unique<Impl>(options, extension, log)) {
  // A client that goes away while we write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto& o = impl_->options;
  if (o.max_extension_calls > 0 && o.max_extension_calls + o.queue_length >= o.max_connections) {
    // Waiting requests hold connections: the limit would shed before the queue.
    warnings_.push_back("--max-extension-calls " + std::to_string(o.max_extension_calls) + " and --queue-length " +
                        std::to_string(o.queue_length) + " reach --max-connections " +
                        std::to_string(o.max_connections) +
                        ": connections run out before the queue sheds with 503; keep their sum below it");
  }
  if (o.max_extension_calls > 0) {
    impl_->gate.emplace(impl_->io.get_executor(),
                        CallGate::Limits{o.max_extension_calls, o.queue_length, o.queue_timeout});
    impl_->shared.gate = &*impl_->gate;
  }
  if (!o.tls_client_ca.empty()) {
    impl_->client_ca.emplace(o.tls_client_ca, o.tls_crl);
    impl_->shared.client_ca = &*impl_->client_ca;
  }
  if (!o.basic_auth_file.empty()) {
    std::string realm = o.auth_realm;
    if (realm.empty()) realm = o.mount.size() > 1 ? o.mount.substr(1) : "isapi-host";
    const auto seconds = [](std::chrono::milliseconds ms) { return std::chrono::ceil<std::chrono::seconds>(ms); };
    impl_->auth.emplace(Authenticator::Settings{o.basic_auth_file, realm,
                                                {o.auth_max_failures, seconds(o.auth_failure_window),
                                                 seconds(o.auth_cooling)},
                                                seconds(o.auth_cache)},
                        warnings_);
    impl_->shared.auth = &*impl_->auth;
  }
  std::error_code fs_ec;
  impl_->shared.document_root =
      o.document_root.empty() ? std::filesystem::current_path(fs_ec).string() : o.document_root;
  while (!impl_->shared.document_root.empty() && impl_->shared.document_root.back() == '/') {
    impl_->shared.document_root.pop_back();
  }
  if (!o.inherited_sockets.empty()) {
    for (int fd : o.inherited_sockets) impl_->adopt(fd);
  } else {
    for (const auto& l : o.listen) impl_->listen(l, "--listen");
  }
  impl_->plain_count = impl_->acceptors.size();
  if (!o.listen_tls.empty()) {
    impl_->tls.emplace(
        TlsSettings{o.tls_cert, o.tls_key, o.tls_ciphers, o.tls_verify_client, o.tls_client_ca, o.tls_crl});
    if (!o.inherited_tls_sockets.empty()) {
      for (int fd : o.inherited_tls_sockets) impl_->adopt(fd);
    } else {
      for (const auto& l : o.listen_tls) impl_->listen(l, "--listen-tls");
    }
  }
}

void Server::Impl::adopt(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
    throw std::runtime_error("socket activation: descriptor " + std::to_string(fd) + " is not a TCP socket");
  }
  boost::system::error_code ec;
  tcp::acceptor acc(io);
  acc.assign(addr.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) throw std::runtime_error("socket activation: descriptor " + std::to_string(fd) + ": " + ec.message());
  endpoints.push_back(acc.local_endpoint());
  acceptors.push_back(std::move(acc));
}

void Server::Impl::listen(const ListenAddress& l, const char* option) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(l.host, ec);
  if (ec) throw std::runtime_error(std::string(option) + ": '" + l.host + "' is not an IP address");
  tcp::endpoint ep(addr, l.port);
  tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Several processes on one port, the kernel spreading connections over
  // them: what lets a new instance start before the old one stops.
  if (!ec && options.reuse_port) {
    acc.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  }
  if (!ec && addr.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + (addr.is_v6() ? "[" + l.host + "]" : l.host) + ":" +
                             std::to_string(l.port) + ": " + ec.message());
  }
  endpoints.push_back(acc.local_endpoint());
  acceptors.push_back(std::move(acc));
}

Server::~Server() { shutdown(); }

std::vector<std::string> Server::bound_addresses() const {
  std::vector<std::string> out;
  for (const auto& ep : impl_->endpoints) {
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    out.push_back(host + ":" + std::to_string(ep.port()));
  }
  return out;
}

uint16_t Server::bound_port(std::size_t index) const { return impl_->endpoints.at(index).port(); }

bool Server::bound_secure(std::size_t index) const { return index >= impl_->plain_count; }

std::optional<std::string> Server::reload_tls() {
  if (!impl_->tls) return std::nullopt;
  return impl_->tls->reload();
}

std::vector<std::string> Server::reload_identity() {
  std::vector<std::string> messages;
  if (impl_->client_ca) {
    if (auto error = impl_->client_ca->reload()) messages.push_back(*error + "; the client CAs in use stay");
  }
  if (impl_->auth) {
    if (auto error = impl_->auth->reload(messages)) messages.push_back(*error + "; the users in use stay");
  }
  return messages;
}

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void Server::start() {
  if (impl_->started) return;
  impl_->started = true;
  auto& o = impl_->options;
  impl_->shared.workers.start(o.workers);
  for (auto& acc : impl_->acceptors) impl_->accept(acc);
  impl_->trim_after_bursts();
  impl_->loops.start();
}

Metrics& Server::metrics() { return impl_->metrics; }

std::size_t Server::queue_length() const { return impl_->gate ? impl_->gate->waiting() : 0; }

bool Server::overloaded() const {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRemembered = std::chrono::seconds(1);
  const auto now = Clock::now();
  if (now - Clock::time_point(Clock::duration(impl_->last_refused_at_limit.load())) < kRemembered) return true;
  return impl_->gate && now - impl_->gate->last_shed() < kRemembered;
}

void Server::begin_drain() { impl_->shared.draining = true; }

bool Server::draining() const { return impl_->shared.draining || impl_->shared.stopping; }

void Server::stop_accepting() {
  auto& im = *impl_;
  if (!im.started || im.stopped) return;
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(im.io, [&im, closed] {
    im.close_listeners();
    closed->set_value();
  });
  closed->get_future().wait_for(std::chrono::seconds(5));
}

std::size_t Server::open_connections() const { return impl_->shared.connections; }

bool Server::shutdown() {
  auto& im = *impl_;
  if (!im.started || im.stopped) return true;
  im.stopped = true;
  ServerState& sh = im.shared;
  // The listeners go while requests are still served as usual, so that the
  // connections found in their queues are.
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(im.io, [&im, closed] {
    im.close_listeners();
    closed->set_value();
  });
  closed->get_future().wait_for(std::chrono::seconds(5));
  sh.stopping = true;
  for (auto& s : live_sessions(sh)) s->close_if_idle();

  // Everything is over a second after the grace period at the latest: a
  // call that never returns costs that second, not more.
  const auto grace_end = std::chrono::steady_clock::now() + im.options.grace;
  const auto last_end = grace_end + kAfterGrace;
  bool drained;
  {
    std::unique_lock lock(sh.mutex);
    drained = sh.idle_cv.wait_until(lock, grace_end, [&] { return sh.busy == 0; });
    if (!drained) {
      // Out of patience: blocked reads and writes give up, which lets most
      // extensions return; wait a moment for them.
      lock.unlock();  // the sessions lock it, and may go with the last reference
      // Requests still waiting for a call get their 503, before blocked
      // writes give up.
      if (im.gate) im.gate->close();
      sh.abort_io = true;
      for (auto& s : live_sessions(sh)) s->close_if_idle(true);
      lock.lock();
      drained = sh.idle_cv.wait_until(lock, last_end, [&] { return sh.busy == 0; });
    }
    // Connections that are just closing get a moment to say goodbye.
    const auto goodbye =
        std::min(std::chrono::steady_clock::now() + Session::kLingerTime + std::chrono::milliseconds(500), last_end);
    sh.idle_cv.wait_until(lock, goodbye, [&] { return sh.connections == 0; });
  }
  asio::post(im.io, [&im] { im.trim_timer.cancel(); });
  im.loops.stop(!drained);
  sh.workers.stop(!drained);
  sh.log.flush();
  return drained;
}

}  // namespace hosts::embedded
