// Feeds arbitrary bytes to isapi-host's request side as one connection would
// bring them, without sockets: the request parser with limits the host's
// options allow, the request target, the body as the host keeps it before
// the call (de-chunked, in memory up to a small bound and beyond it in an
// unnamed file, then delivered and read in small pieces), the server
// variables and the control block.
//
// The first byte picks the limits, the second the sizes of the pieces the
// bytes arrive in; the rest is the stream. The same stream read in one piece
// and in those pieces must give the same requests, bodies and refusals; no
// more than the header limit (and what one read adds) is ever buffered;
// nothing accepted breaks a limit or the rules on Host and Transfer-Encoding.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hosts/ecb/control_block.h"
#include "hosts/embedded/forwarded.h"
#include "hosts/embedded/options.h"
#include "hosts/embedded/request_body.h"
#include "hosts/embedded/request_parser.h"
#include "hosts/embedded/request_target.h"
#include "hosts/embedded/server_variables.h"

namespace {

namespace he = hosts::embedded;
namespace http = boost::beast::http;

// What a request needs but the stream cannot give.
constexpr std::string_view kMount = "/prjTarvel";
constexpr std::size_t kLineSlack = 64;
// The spool's memory part for the stream read in pieces, small so that
// bodies of a few hundred bytes already go to its file; the stream read at
// once keeps every body in memory (inputs are at most 8 KiB), so the two
// transcripts hold the file's bytes against memory's.
constexpr std::size_t kSmallBodyMemory = 300;
constexpr std::size_t kLargeBodyMemory = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

class NoClient final : public hosts::ecb::Exchange {
 public:
  bool read_client(void*, uint32_t& size) override {
    size = 0;
    return true;
  }
  bool write_client(const void*, uint32_t& size) override {
    size = 0;
    return false;
  }
  bool send_response_header(std::string_view, std::string_view) override { return false; }
};

std::string variable(EXTENSION_CONTROL_BLOCK& ecb, const char* name) {
  char buffer[256];
  uint32_t size = sizeof buffer;
  if (ecb.GetServerVariable(ecb.ConnID, name, buffer, &size)) return std::string(buffer, size > 0 ? size - 1 : 0);
  if (size <= sizeof buffer) return "<none>";
  std::string big(size, '\0');
  check(ecb.GetServerVariable(ecb.ConnID, name, big.data(), &size) != 0);
  big.resize(size - 1);
  return big;
}

// The bytes of one connection, in pieces of sizes drawn from seed; 0 gives
// them all at once.
class Stream {
 public:
  Stream(std::string_view bytes, unsigned seed) : bytes_(bytes), state_(seed) {}
  bool at_end() const { return at_ == bytes_.size(); }
  bool in_pieces() const { return state_ != 0; }
  std::string_view next() {
    std::size_t n = bytes_.size() - at_;
    if (state_ != 0) {
      state_ = state_ * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (state_ >> 16) % 256);
    }
    const std::string_view piece = bytes_.substr(at_, n);
    at_ += n;
    return piece;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  unsigned state_;
};

struct Connection {
  Connection(he::RequestLimits l, std::size_t body_memory) : limits(l) {
    options.max_body_bytes = l.max_body_bytes;
    options.body_memory_bytes = body_memory;
  }
  he::RequestLimits limits;
  he::Options options;
  he::RequestHead head;
  NoClient client;
  hosts::ecb::ControlBlock cb{client};
  he::ConnectionAddresses addresses{"127.0.0.1", "40000", "127.0.0.1", "8080", false, {}};
  boost::beast::flat_buffer buffered;

  void append(std::string_view piece) {
    auto room = buffered.prepare(piece.size());
    std::memcpy(room.data(), piece.data(), piece.size());
    buffered.commit(piece.size());
  }

  // Parses into [out, out + room) and fetches more when the parser needs it;
  // false at the end of the stream.
  bool step(he::RequestParser& parser, Stream& in, void* out, std::size_t room, he::RequestParser::Piece& got,
            boost::beast::error_code& ec) {
    got = parser.parse(buffered.data(), out, room, ec);
    buffered.consume(got.consumed);
    if (ec == http::error::need_more || (!ec && !parser.is_done() && got.consumed == 0)) {
      if (in.at_end()) return false;
      const std::string_view piece = in.next();
      append(piece);
      // Whatever the framing, what waits to be parsed is bounded by the
      // header limit (a body is never buffered, it moves to the destination).
      if (in.in_pieces()) check(buffered.size() <= limits.max_header_bytes + kLineSlack + piece.size());
      ec = {};
    }
    return true;
  }

  // One line per request: its head and body, or its refusal; "more" when the
  // stream ends inside a request.
  std::string read(Stream in) {
    std::string transcript;
    buffered.clear();
    he::RequestBody request_body(buffered, options);
    for (;;) {
      he::RequestParser parser(head, limits);
      boost::beast::error_code ec;
      he::RequestParser::Piece got;
      while (!parser.is_header_done()) {
        if (buffered.size() == 0 && in.at_end()) return transcript;
        if (!step(parser, in, nullptr, 0, got, ec)) return transcript + (parser.got_some() ? "more\n" : "");
        if (ec) return transcript + refusal(ec);
      }
      check(head.counted_bytes() <= limits.max_header_bytes);
      check_head_rules(parser);
      transcript += std::string(head.method()) + ' ' + std::string(head.target()) + '\n';
      for (std::size_t i = 0; i < head.field_count(); ++i) {
        transcript += std::string(head.field(i).name) + ": " + std::string(head.field(i).value) + '\n';
      }
      // The body as the host keeps it until the call, then delivered (the
      // spool's memory part) and read through a small buffer as an
      // extension would.
      request_body.start(parser, he::RequestBody::Clock::now());
      for (;;) {
        const he::RequestBody::Delivery d = request_body.take_buffered();
        if (d == he::RequestBody::Delivery::ready) break;
        if (d == he::RequestBody::Delivery::refused) return transcript + refusal(request_body.refusal_status());
        if (in.at_end()) return transcript + "more\n";
        const std::string_view piece = in.next();
        append(piece);
        request_body.received(piece.size());
        // A short body waits whole in the buffer; a longer one moves on.
        if (in.in_pieces()) {
          check(buffered.size() <= std::max(limits.max_header_bytes + kLineSlack, hosts::ecb::kDeliveredBytes) +
                                       piece.size());
        }
      }
      static uint8_t preload[hosts::ecb::kDeliveredBytes];
      check(request_body.deliver(preload, sizeof preload, false) == he::RequestBody::Delivery::ready);
      check(request_body.spool().memory_held() <= options.body_memory_bytes + 16 * 1024);
      std::string body(reinterpret_cast<const char*>(request_body.delivered()), request_body.delivered_bytes());
      char room[700];
      for (;;) {
        uint32_t n = static_cast<uint32_t>(1 + body.size() % sizeof room);
        check(request_body.read(room, n));
        if (n == 0) break;
        body.append(room, n);
      }
      check(body.size() == request_body.total_bytes());
      request_body.release();
      check(body.size() <= limits.max_body_bytes);
      check(parser.counted_bytes() <= limits.max_header_bytes);
      transcript += "body " + body + '\n';
      to_control_block(body);
      if (!parser.keeps_connection()) return transcript + "close\n";
    }
  }

  static std::string refusal(boost::beast::error_code ec) { return refusal(he::RequestParser::status_for(ec)); }
  static std::string refusal(int status) {
    check(status == 400 || status == 413 || status == 431);
    return std::to_string(status) + '\n';
  }

  void check_head_rules(const he::RequestParser& parser) const {
    std::size_t hosts = 0;
    bool transfer_encoding = false;
    for (std::size_t i = 0; i < head.field_count(); ++i) {
      const auto f = head.field(i);
      check(f.id == http::string_to_field(f.name));
      hosts += f.id == http::field::host;
      transfer_encoding |= f.id == http::field::transfer_encoding;
    }
    check(hosts <= 1 && (hosts == 1 || head.version() == 10));
    if (hosts == 1) check(he::valid_host_value(head[http::field::host]));
    if (transfer_encoding) check(parser.chunked() && (head.version() == 11 || !parser.keeps_connection()));
    check(!(parser.chunked() && parser.content_length()));
  }

  void to_control_block(const std::string& body) {
    he::RequestTarget target;
    if (!he::split_request_target(head.target(), kMount, target)) return;  // answered 400 or 404
    const std::string protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    const std::string content_type(head[http::field::content_type]);
    const std::string path_translated = "/srv" + target.path_info;
    he::fill_server_variables(cb.variables(), head,
                              {protocol, head.method(), target, path_translated, content_type, body.size(), addresses});
    hosts::ecb::RequestFields f;
    f.method = head.method();
    f.query = target.query;
    f.path_info = target.path_info;
    f.path_translated = path_translated;
    f.content_type = content_type;
    f.total_bytes = static_cast<uint32_t>(body.size());
    f.delivered = reinterpret_cast<const uint8_t*>(body.data());
    f.delivered_bytes = static_cast<uint32_t>(std::min(body.size(), hosts::ecb::kDeliveredBytes));
    EXTENSION_CONTROL_BLOCK& ecb = cb.prepare(f);
    check(ecb.cbTotalBytes == body.size() && ecb.cbAvailable <= hosts::ecb::kDeliveredBytes);
    check(variable(ecb, "CONTENT_LENGTH") == std::to_string(body.size()));
    const std::string_view host = head[http::field::host];
    if (!host.empty()) check(variable(ecb, "HTTP_HOST") == host);
    check(variable(ecb, "REQUEST_METHOD") == head.method());
    behind_a_proxy(ecb);
  }

  // The same request from a trusted proxy: whatever its forwarding fields
  // hold, what reaches the published addresses is a plain host and a port,
  // and the client is an address.
  void behind_a_proxy(EXTENSION_CONTROL_BLOCK& ecb) {
    static const he::TrustedProxies trusted = [] {
      he::TrustedProxies t;
      t.add("127.0.0.0/8");
      t.add("10.0.0.0/8");
      t.add("2001:db8::/32");
      return t;
    }();
    std::array<std::string, 5> storage;
    const he::ForwardedOrigin o = he::resolve_forwarded("127.0.0.1", he::forwarding_fields(head, storage), trusted);
    he::apply_forwarded_origin(cb.variables(), o);
    if (o.host) {
      check(variable(ecb, "HTTP_HOST") == *o.host);
      check(o.host->find_first_of("/@?#\"<> \t\r\n") == std::string::npos);
    }
    if (o.port) check(*o.port > 0 && variable(ecb, "SERVER_PORT") == std::to_string(*o.port));
    if (o.client) check(he::parse_ip(*o.client).has_value() && variable(ecb, "REMOTE_ADDR") == *o.client);
    if (o.https) check(variable(ecb, "HTTPS") == (*o.https ? "on" : "off"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::size_t kHeaderLimits[] = {1024, 2048, 4096, 16384};
  static constexpr uint64_t kBodyLimits[] = {0, 64, 4096, 16 * 1024 * 1024};
  const he::RequestLimits limits{kHeaderLimits[data[0] & 3], kBodyLimits[(data[0] >> 2) & 3]};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  Connection whole(limits, kLargeBodyMemory);
  Connection pieces(limits, kSmallBodyMemory);
  const std::string at_once = whole.read(Stream(bytes, 0));
  const std::string in_pieces = pieces.read(Stream(bytes, 1u + data[1]));
  if (at_once == in_pieces) return 0;
  // A head, chunk-size line or trailer section is checked once its end has
  // come: a malformed one still arriving waits for more (up to the header
  // limit, 431, or a timeout), where the same bytes at once are refused at
  // once (400, or 413 for a chunk size over the body limit).
  const auto last_line = [](std::string_view t) { return t.substr(t.rfind('\n', t.size() - 2) + 1); };
  const std::string_view pieces_end = last_line(in_pieces), once_end = last_line(at_once);
  check(pieces_end == "more\n" || (pieces_end == "431\n" && once_end != "431\n"));
  check(once_end == "400\n" || once_end == "413\n" || once_end == "431\n");
  check(std::string_view(in_pieces).substr(0, in_pieces.size() - pieces_end.size()) ==
        std::string_view(at_once).substr(0, at_once.size() - once_end.size()));
  return 0;
}
