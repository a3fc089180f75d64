#pragma once
// Who the caller is, as a host established it, and the server variables that
// say so to the extension: AUTH_TYPE, REMOTE_USER, AUTH_USER, LOGON_USER,
// CERT_* and HTTPS_*. Both hosts fill them through fill_identity_variables,
// so one extension sees the same names and text forms behind either.
#include <optional>
#include <string>
#include <string_view>

#include "hosts/ecb/server_variables.h"

struct x509_st;

namespace hosts::ecb {

// What a certificate says, in the forms of certificate_text.h.
struct CertificateText {
  std::string subject, issuer, serial, cookie;
  int key_bits = 0;
};
CertificateText describe_certificate(const x509_st* cert);

// The kinds of AUTH_TYPE.
inline constexpr std::string_view kAuthBasic = "Basic";
inline constexpr std::string_view kAuthCertificate = "SSL/PCT";

struct Identity {
  // "" (nobody), kAuthBasic, kAuthCertificate, or what another
  // authentication of the web server calls itself.
  std::string_view auth_type;
  std::string_view user;  // REMOTE_USER, AUTH_USER and LOGON_USER
  // The connection: over TLS, with the cipher's secret bits and the server's
  // certificate (the one of the TLS-terminating proxy when a trusted proxy
  // passed the client certificate on: then there is none).
  bool secure = false;
  int cipher_bits = 0;
  const CertificateText* server = nullptr;
  // The client certificate presented, and whether it chains to a trusted CA.
  const CertificateText* client = nullptr;
  bool client_trusted = false;
  // The host checks Basic credentials itself: the Authorization field is
  // never offered, not even on a request it lets through without them.
  bool host_checks_basic = false;
};

// Sets the identity variables (every one, empty when it does not apply):
//   AUTH_TYPE, REMOTE_USER, AUTH_USER, LOGON_USER
//   CERT_FLAGS            bit 0: a client certificate was presented; bit 1:
//                         its issuer is not trusted ("0", "1" or "3")
//   CERT_SUBJECT, CERT_ISSUER, CERT_SERIALNUMBER, CERT_COOKIE  the client's
//   CERT_KEYSIZE, HTTPS_KEYSIZE              the cipher's secret bits
//   CERT_SECRETKEYSIZE, HTTPS_SECRETKEYSIZE  the server key's bits
//   CERT_SERVER_SUBJECT, CERT_SERVER_ISSUER, HTTPS_SERVER_SUBJECT,
//   HTTPS_SERVER_ISSUER                      the server certificate's names
// With Basic authentication, or wherever the host checks Basic credentials,
// the Authorization field, which carries the password, is no longer offered
// (HTTP_AUTHORIZATION is removed).
void fill_identity_variables(ServerVariables& v, const Identity& who);

}  // namespace hosts::ecb
