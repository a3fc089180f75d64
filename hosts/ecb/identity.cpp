/*
 * Renders certificates to text once, then writes that text and the login result into the server
 * variables. describe_certificate makes the CertificateText objects; an Identity only points to
 * them, so they must stay alive while fill_identity_variables runs. That call has to follow the
 * adding of the request headers, since it also removes one of them.
 */
#include "hosts/ecb/identity.h"

#include <openssl/x509.h>

#include <charconv>

#include "hosts/ecb/certificate_text.h"

namespace hosts::ecb {
namespace {

void set_number(ServerVariables& v, std::string_view name, int n, bool applies) {
  // An empty value means "does not apply", which differs from "0": a TLS connection with 0 cipher
  // bits still shows "0".
  if (!applies) return v.set(name, {});
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof text, n);
  (void)ec;
  v.set(name, std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace

CertificateText describe_certificate(const X509* cert) {
  CertificateText t;
  if (cert == nullptr) return t;
  t.subject = distinguished_name_text(X509_get_subject_name(cert));
  t.issuer = distinguished_name_text(X509_get_issuer_name(cert));
  t.serial = serial_number_text(cert);
  t.cookie = certificate_cookie(cert);
  t.key_bits = public_key_bits(cert);
  return t;
}

void fill_identity_variables(ServerVariables& v, const Identity& who) {
  v.set("AUTH_TYPE", who.auth_type);
  v.set("REMOTE_USER", who.user);
  v.set("AUTH_USER", who.user);
  v.set("LOGON_USER", who.user);
  // If the headers were added after this point, the password would be back in the table.
  if (who.auth_type == kAuthBasic || who.host_checks_basic) v.erase("HTTP_AUTHORIZATION");

  const CertificateText* c = who.client;
  // Bit 1 is set only together with bit 0, so an untrusted certificate gives 1 + 2 = "3" and "2"
  // does not occur.
  v.set("CERT_FLAGS", c == nullptr ? "0" : who.client_trusted ? "1" : "3");
  v.set("CERT_SUBJECT", c ? std::string_view(c->subject) : std::string_view{});
  v.set("CERT_ISSUER", c ? std::string_view(c->issuer) : std::string_view{});
  v.set("CERT_SERIALNUMBER", c ? std::string_view(c->serial) : std::string_view{});
  v.set("CERT_COOKIE", c ? std::string_view(c->cookie) : std::string_view{});

  const CertificateText* s = who.server;
  // Despite the CERT_ prefix, this follows the connection and not the client certificate: it is
  // filled on TLS even when the client presented none.
  set_number(v, "CERT_KEYSIZE", who.cipher_bits, who.secure);
  set_number(v, "HTTPS_KEYSIZE", who.cipher_bits, who.secure);
  set_number(v, "CERT_SECRETKEYSIZE", s ? s->key_bits : 0, s != nullptr);
  set_number(v, "HTTPS_SECRETKEYSIZE", s ? s->key_bits : 0, s != nullptr);
  const std::string_view server_subject = s ? std::string_view(s->subject) : std::string_view{};
  const std::string_view server_issuer = s ? std::string_view(s->issuer) : std::string_view{};
  v.set("CERT_SERVER_SUBJECT", server_subject);
  v.set("CERT_SERVER_ISSUER", server_issuer);
  v.set("HTTPS_SERVER_SUBJECT", server_subject);
  v.set("HTTPS_SERVER_ISSUER", server_issuer);
}

}  // namespace hosts::ecb
