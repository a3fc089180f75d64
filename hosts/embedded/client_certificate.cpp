/*
 * Loads the CA and CRL store for client certificates, verifies certificates against it, and turns
 * certificates into the text and user name that a request sees. A certificate comes either from
 * the TLS session, where OpenSSL has already verified it, or from a proxy's header fields, which
 * are parsed into X509 objects that verify_client_certificate can check. ClientCa shares the store
 * behind a mutex, so a reload swaps it while earlier callers of current() keep theirs. Functions
 * that may leave OpenSSL errors behind clear the thread's error queue before they return.
 */
#include "hosts/embedded/client_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

#include "hosts/ecb/certificate_text.h"
#include "hosts/embedded/base64.h"
#include "hosts/embedded/regular_file.h"

namespace hosts::embedded {
namespace {

// Uses the oldest error in the queue, then empties it. With no error queued the message is what
// alone, without a colon.
std::runtime_error load_error(const std::string& what) {
  std::string reason;
  if (const unsigned long e = ERR_peek_error(); e != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return std::runtime_error(what + (reason.empty() ? "" : ": " + reason));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void X509Free::operator()(X509* cert) const { X509_free(cert); }

std::shared_ptr<X509_STORE> load_client_ca(const std::string& ca_file, const std::string& crl_file) {
  // Errors left by earlier work on this thread would otherwise be reported as the reason for this
  // load.
  ERR_clear_error();
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) throw load_error("cannot make a certificate store");
  // OpenSSL opens the files itself: a FIFO would hold the start or a
  // SIGHUP for ever, a device be read without end.
  if (std::string why = unusable_file(ca_file, kMostPemFileBytes); !why.empty()) {
    throw std::runtime_error("--tls-client-ca " + ca_file + ": " + why);
  }
  if (X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) throw load_error("--tls-client-ca " + ca_file);
  if (!crl_file.empty()) {
    if (std::string why = unusable_file(crl_file, kMostPemFileBytes); !why.empty()) {
      throw std::runtime_error("--tls-crl " + crl_file + ": " + why);
    }
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
    if (lookup == nullptr || X509_load_crl_file(lookup, crl_file.c_str(), X509_FILETYPE_PEM) <= 0) {
      throw load_error("--tls-crl " + crl_file);
    }
    // Set only once a CRL is loaded: with this flag and no CRL, OpenSSL fails every verification.
    // Without X509_V_FLAG_CRL_CHECK_ALL only the leaf is looked up, not the CAs above it.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
  }
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_SSL_CLIENT);
  return store;
}

ClientCa::ClientCa(std::string ca_file, std::string crl_file)
    : ca_file_(std::move(ca_file)), crl_file_(std::move(crl_file)), store_(load_client_ca(ca_file_, crl_file_)) {}

std::optional<std::string> ClientCa::reload() {
  try {
    // The files are read before the lock is taken, so current() waits only for the pointer swap. A
    // failed load throws before store_ is touched.
    auto fresh = load_client_ca(ca_file_, crl_file_);
    std::scoped_lock lock(mutex_);
    store_ = std::move(fresh);
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

std::shared_ptr<X509_STORE> ClientCa::current() const {
  std::scoped_lock lock(mutex_);
  return store_;
}

bool verify_client_certificate(X509_STORE* store, X509* cert, const std::vector<Certificate>& chain) {
  if (store == nullptr || cert == nullptr) return false;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  auto free_stack = [](STACK_OF(X509)* s) { sk_X509_free(s); };  // the certificates stay chain's
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> untrusted(sk_X509_new_null(), free_stack);
  if (!ctx || !untrusted) return false;
  // These only help to build a path; trust still has to come from a CA in store.
  for (const Certificate& c : chain) sk_X509_push(untrusted.get(), c.get());
  if (X509_STORE_CTX_init(ctx.get(), store, cert, untrusted.get()) != 1) return false;
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

ClientCertificate describe_client(const X509* cert, bool trusted, std::string_view user_attribute) {
  ClientCertificate c{ecb::describe_certificate(cert), trusted, {}};
  if (trusted && !user_attribute.empty()) c.user = ecb::subject_attribute(cert, user_attribute).value_or("");
  return c;
}

TlsPeer describe_tls(const SSL* ssl, std::string_view user_attribute) {
  TlsPeer peer;
  if (ssl == nullptr) return peer;
  peer.cipher_bits = SSL_get_cipher_bits(ssl, nullptr);
  peer.server = ecb::describe_certificate(SSL_get_certificate(ssl));
  // The certificate is borrowed from ssl, so it is not freed here. The verify result is asked for
  // only inside this branch, since OpenSSL also gives X509_V_OK when the peer sent no certificate.
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    peer.client = describe_client(cert, SSL_get_verify_result(ssl) == X509_V_OK, user_attribute);
  }
  return peer;
}

Certificate parse_client_cert_field(std::string_view value) {
  value = trim(value);
  // The size test comes first because a lone ":" passes both colon tests, and size() - 2 would
  // then wrap around.
  if (value.size() < 2 || value.front() != ':' || value.back() != ':') return nullptr;
  const std::optional<std::string> der = decode_base64(value.substr(1, value.size() - 2), Padding::required);
  if (!der) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // Bytes after the certificate make the field no certificate.
  if (cert && p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) cert.reset();
  ERR_clear_error();
  return cert;
}

// An empty or blank value gives an empty list, not nullopt; one bad member refuses the whole list.
// Splitting at commas works because base64 has none: ":AAAA:, :BBBB:" splits at index 6, and the
// blank before the second member is trimmed when it is parsed.
std::optional<std::vector<Certificate>> parse_client_cert_chain(std::string_view value) {
  std::vector<Certificate> chain;
  while (!trim(value).empty()) {
    const std::size_t comma = value.find(',');
    Certificate c = parse_client_cert_field(value.substr(0, comma));
    if (!c || chain.size() == kMostChainCertificates) return std::nullopt;
    chain.push_back(std::move(c));
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
    if (trim(value).empty()) return std::nullopt;  // a list does not end with a comma
  }
  return chain;
}

}  // namespace hosts::embedded
