#pragma once
// Client certificates: the CA bundle and CRL they are verified against, what
// a verified or unverified certificate says of its holder, and the RFC 9440
// fields (Client-Cert, Client-Cert-Chain) in which a TLS-terminating proxy
// passes the certificate on.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/ecb/identity.h"

struct x509_st;
struct x509_store_st;
struct ssl_st;

namespace hosts::embedded {

enum class ClientVerify { none, optional, required };

struct X509Free {
  void operator()(x509_st* cert) const;
};
using Certificate = std::unique_ptr<x509_st, X509Free>;

// The trusted CAs (PEM bundle) and, when crl is not empty, the CRLs (PEM) a
// client certificate is checked against: every CA of the bundle is trusted,
// and with a CRL a revoked leaf certificate is not. Throws
// std::runtime_error with the file and OpenSSL's reason when a file does not
// load or holds nothing of its kind, or is no regular file of at most
// kMostPemFileBytes.
inline constexpr std::size_t kMostPemFileBytes = 16 * 1024 * 1024;
std::shared_ptr<x509_store_st> load_client_ca(const std::string& ca_file, const std::string& crl_file);

// The store of load_client_ca that requests use, read again on SIGHUP.
class ClientCa {
 public:
  // Throws std::runtime_error as load_client_ca does.
  ClientCa(std::string ca_file, std::string crl_file);
  // The reason when the files do not load; the old store stays then.
  std::optional<std::string> reload();
  std::shared_ptr<x509_store_st> current() const;

 private:
  std::string ca_file_, crl_file_;
  mutable std::mutex mutex_;
  std::shared_ptr<x509_store_st> store_;
};

// Whether cert, with the intermediates of chain, chains to a CA of store
// and is valid now (dates, purpose "TLS client", revocation when a CRL is
// loaded).
bool verify_client_certificate(x509_store_st* store, x509_st* cert, const std::vector<Certificate>& chain);

// What a presented client certificate says: its text forms, whether it was
// verified, and the user name (the attribute user_attribute of its subject,
// for a verified one only; empty without a mapping).
struct ClientCertificate {
  ecb::CertificateText text;
  bool trusted = false;
  std::string user;
};
ClientCertificate describe_client(const x509_st* cert, bool trusted, std::string_view user_attribute);

// The TLS side of a connection after its handshake: the cipher's secret
// bits, the server certificate it was served, and the client certificate
// when one was presented (trusted when OpenSSL's verification passed).
struct TlsPeer {
  int cipher_bits = 0;
  ecb::CertificateText server;
  std::optional<ClientCertificate> client;
};
TlsPeer describe_tls(const ssl_st* ssl, std::string_view user_attribute);

// RFC 9440: Client-Cert is one Structured Field byte sequence (":" base64 of
// the DER certificate ":"); Client-Cert-Chain a list of them, at most
// kMostChainCertificates. None for anything else: then the fields name no
// certificate.
inline constexpr std::size_t kMostChainCertificates = 8;
Certificate parse_client_cert_field(std::string_view value);
std::optional<std::vector<Certificate>> parse_client_cert_chain(std::string_view value);

}  // namespace hosts::embedded
