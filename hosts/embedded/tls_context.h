#pragma once
// The TLS settings of the HTTPS listeners: certificate chain and key, TLS 1.2
// and 1.3 only, the cipher list, ALPN http/1.1, and the client certificates
// asked for. Reloaded on SIGHUP (the pair, the client CA and the CRL): new
// connections get the new files, connections already open keep theirs, and
// files that fail to load leave the old ones in use.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hosts/embedded/client_certificate.h"

struct ssl_ctx_st;

namespace hosts::embedded {

struct TlsSettings {
  std::string cert_file;  // PEM: the certificate, then its chain
  std::string key_file;   // PEM private key
  std::string ciphers;    // OpenSSL cipher list for TLS 1.2; empty: kDefaultCiphers
  // Client certificates: asked for unless none. With required, a handshake
  // without a certificate that verifies against client_ca (and crl) fails;
  // with optional, it goes on and the session keeps OpenSSL's verdict.
  ClientVerify verify_client = ClientVerify::none;
  std::string client_ca, crl;
};

// Forward-secret AEAD suites only. TLS 1.3 has its own suites, all of them
// modern, which this list does not touch.
inline constexpr const char* kDefaultCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

class TlsContext {
 public:
  // Loads the pair; throws std::runtime_error with the reason when it cannot.
  explicit TlsContext(TlsSettings settings);

  // Loads the files again. Returns the reason when they do not load; the
  // pair in use stays then.
  std::optional<std::string> reload();

  // What a new connection uses.
  std::shared_ptr<ssl_ctx_st> current() const;

 private:
  std::shared_ptr<ssl_ctx_st> load() const;

  TlsSettings settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<ssl_ctx_st> context_;
};

}  // namespace hosts::embedded
