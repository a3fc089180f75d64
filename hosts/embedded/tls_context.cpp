#include "hosts/embedded/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <utility>

#include "hosts/embedded/regular_file.h"

namespace hosts::embedded {
namespace {

// The reason OpenSSL gives, as "file: reason".
std::runtime_error load_error(const std::string& what) {
  std::string reason;
  unsigned long e = 0;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    // The deepest error comes first and says most.
    if (reason.empty()) reason = text;
  }
  return std::runtime_error(what + (reason.empty() ? "" : ": " + reason));
}

// Chooses http/1.1 when the client offers it, and refuses a client that
// offers only other protocols (RFC 7301); a client that offers none gets
// HTTP/1.1 all the same.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned in_len,
                void*) {
  static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_len, kOurs, sizeof kOurs, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsContext::TlsContext(TlsSettings settings) : settings_(std::move(settings)), context_(load()) {}

std::shared_ptr<ssl_ctx_st> TlsContext::load() const {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw load_error("cannot make a TLS context");
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // No renegotiation: a client could make the server do the costly half of
  // a handshake again and again on one connection.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Writes go out record by record like a socket's write_some; the buffers
  // of a connection waiting for its next request are given back.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A record in one read from the socket, not its header and then its body.
  SSL_CTX_set_read_ahead(c, 1);
  const std::string& ciphers = settings_.ciphers.empty() ? std::string(kDefaultCiphers) : settings_.ciphers;
  if (SSL_CTX_set_cipher_list(c, ciphers.c_str()) != 1) throw load_error("--tls-ciphers: '" + ciphers + "'");
  // An encrypted key fails to load instead of asking for a pass phrase on
  // a terminal that a service does not have.
  SSL_CTX_set_default_passwd_cb(c, [](char*, int, int, void*) { return 0; });
  // OpenSSL opens the files itself: a FIFO would hold the start or a
  // SIGHUP for ever.
  for (const auto& [what, path] : {std::pair{"certificate ", &settings_.cert_file}, {"key ", &settings_.key_file}}) {
    if (std::string why = unusable_file(*path, kMostPemFileBytes); !why.empty()) {
      throw std::runtime_error(what + *path + ": " + why);
    }
  }
  if (SSL_CTX_use_certificate_chain_file(c, settings_.cert_file.c_str()) != 1) {
    throw load_error("certificate " + settings_.cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(c, settings_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw load_error("key " + settings_.key_file);
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    throw load_error("key " + settings_.key_file + " does not belong to certificate " + settings_.cert_file);
  }
  SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
  if (settings_.verify_client != ClientVerify::none) {
    const std::shared_ptr<X509_STORE> store = load_client_ca(settings_.client_ca, settings_.crl);
    SSL_CTX_set1_cert_store(c, store.get());
    // The CAs a client is told to choose its certificate by.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings_.client_ca.c_str());
    if (names == nullptr) throw load_error("--tls-client-ca " + settings_.client_ca + ": no certificate");
    SSL_CTX_set_client_CA_list(c, names);
    if (settings_.verify_client == ClientVerify::required) {
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
      // Any certificate lets the handshake go on; SSL_get_verify_result
      // keeps what the verification found.
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    SSL_CTX_set_verify_depth(c, 8);
    // Resumed sessions keep the client's certificate and verdict; OpenSSL
    // requires a context name for them once peers are verified.
    static constexpr unsigned char kSessionContext[] = "isapi-host";
    SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  }
  return ctx;
}

std::optional<std::string> TlsContext::reload() {
  try {
    auto fresh = load();
    std::scoped_lock lock(mutex_);
    context_ = std::move(fresh);
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

std::shared_ptr<ssl_ctx_st> TlsContext::current() const {
  std::scoped_lock lock(mutex_);
  return context_;
}

}  // namespace hosts::embedded
