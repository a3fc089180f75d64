#include "hosts/apache/identity.h"

#include <apr_optional.h>
#include <http_core.h>
#include <mod_ssl.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstring>
#include <strings.h>
#include <memory>
#include <string_view>

#include "hosts/ecb/identity.h"

namespace hosts::apache {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A value of mod_ssl's for this request, or null (no mod_ssl, no TLS, no
// such value).
const char* ssl_value(request_rec* r, const char* name) {
  // Looked up each time: a restart may load mod_ssl at another address.
  const auto lookup = APR_RETRIEVE_OPTIONAL_FN(ssl_var_lookup);
  if (lookup == nullptr) return nullptr;
  const char* v = lookup(r->pool, r->server, r->connection, r, const_cast<char*>(name));
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// mod_ssl gives certificates as PEM (SSL_CLIENT_CERT, SSL_SERVER_CERT): read
// back, they are described by the same code as isapi-host's.
std::unique_ptr<X509, X509Free> pem_certificate(const char* pem) {
  if (pem == nullptr) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, static_cast<int>(std::strlen(pem))), BIO_free);
  if (!bio) return nullptr;
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool is_https(conn_rec* c) {
  const auto https = APR_RETRIEVE_OPTIONAL_FN(ssl_is_https);
  return https != nullptr && https(c) != 0;
}

}  // namespace

void fill_identity(request_rec* r, ecb::ServerVariables& v) {
  ecb::Identity who;
  ecb::CertificateText server, client;
  who.secure = is_https(r->connection);
  if (who.secure) {
    if (const char* bits = ssl_value(r, "SSL_CIPHER_USEKEYSIZE")) {
      std::from_chars(bits, bits + std::strlen(bits), who.cipher_bits);
    }
    if (auto cert = pem_certificate(ssl_value(r, "SSL_SERVER_CERT"))) {
      server = ecb::describe_certificate(cert.get());
      who.server = &server;
    }
    if (auto cert = pem_certificate(ssl_value(r, "SSL_CLIENT_CERT"))) {
      client = ecb::describe_certificate(cert.get());
      who.client = &client;
      const char* verify = ssl_value(r, "SSL_CLIENT_VERIFY");
      who.client_trusted = verify != nullptr && std::string_view(verify) == "SUCCESS";
    }
  }
  const std::string_view user = r->user ? std::string_view(r->user) : std::string_view{};
  const std::string_view type = r->ap_auth_type ? std::string_view(r->ap_auth_type) : std::string_view{};
  // mod_ssl's SSLUserName calls its user "ClientCert": a certificate's
  // user, the ISAPI SSL/PCT, and only for a certificate that verified
  // (SSLVerifyClient optional_no_ca names the holder of any certificate).
  const bool by_certificate = type.empty() || type == "ClientCert";
  if (!user.empty() && !by_certificate) {
    who.auth_type = type;
    who.user = user;
  } else if (who.client_trusted) {
    who.auth_type = ecb::kAuthCertificate;
    who.user = user;
  }
  // Where httpd is set to check Basic credentials, the Authorization field
  // never reaches the extension, not even on a request the configuration
  // lets through without them (an open GET of a Basic location): it carries
  // the password, right or wrong.
  const char* configured = ap_auth_type(r);
  who.host_checks_basic = configured != nullptr && strcasecmp(configured, "Basic") == 0;
  ecb::fill_identity_variables(v, who);
}

}  // namespace hosts::apache
