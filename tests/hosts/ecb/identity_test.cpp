/*
 * Checks how a certificate's fields become text and how that text reaches the identity server
 * variables. Subjects written as Attribute lists go through make_certificate, which builds and
 * signs a real X509 in memory, so the functions under test read what OpenSSL encoded. The identity
 * test describes two such certificates and fills one ServerVariables table three times over, so
 * each later call must replace what the earlier one left. The last test covers erasing from that
 * table.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "hosts/ecb/certificate_text.h"
#include "hosts/ecb/identity.h"
#include "hosts/ecb/server_variables.h"

namespace hosts::ecb {
namespace {

// An X509 belongs to OpenSSL's allocator and is reference-counted, so unique_ptr must release it
// through X509_free and not delete.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// One attribute of a subject: its short name, its value's bytes (as a
// UTF8String) and whether it joins the previous RDN.
struct Attribute {
  const char* type;
  // A std::string and not a C string, so that a value can carry a NUL; such cases give the length,
  // as in std::string("a\0b", 3).
  std::string value;
  bool same_rdn = false;
};

// A self-signed certificate with this subject and serial, and a P-256 key.
Cert make_certificate(const std::vector<Attribute>& subject, long serial = 0x0a1b2c) {
  // Each call generates a new key, so two certificates with the same subject and serial still
  // differ. The certificate keeps what it needs of the key, which may go when this function
  // returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert cert(X509_new());
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This pointer is borrowed from the certificate: entries added through it change the subject in
  // place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const Attribute& a : subject) {
    // The explicit length lets a NUL inside the value survive. Location -1 appends, keeping the
    // list's order; set 0 opens a new RDN and -1 joins the previous one, which is how OU=Sales +
    // OU=Field comes about.
    X509_NAME_add_entry_by_txt(name, a.type, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(a.value.data()),
                               static_cast<int>(a.value.size()), -1, a.same_rdn ? -1 : 0);
  }
  // The issuer is a copy of the name, so this has to follow the loop or it would miss entries.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the serial, validity, names and public key set
  // above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

std::string subject_text(const std::vector<Attribute>& subject) {
  // The name belongs to the certificate, so c must stay alive until the text is built.
  Cert c = make_certificate(subject);
  return distinguished_name_text(X509_get_subject_name(c.get()));
}

TEST(DistinguishedNameText, WritesTheCertificateOrderWithEscapes) {
  struct Case {
    std::vector<Attribute> subject;
    std::string text;
  };
  const Case cases[] = {
      {{{"C", "DE"}, {"O", "Acme"}, {"CN", "Jane Doe"}}, "C=DE, O=Acme, CN=Jane Doe"},
      // The separators of the form and RFC 4514's specials are escaped.
      {{{"O", "Acme, Inc."}, {"CN", "a+b=c;d<e>\"f\\"}}, "O=Acme\\, Inc., CN=a\\+b\\=c\\;d\\<e\\>\\\"f\\\\"},
      // A leading # or space and a trailing space.
      {{{"CN", "#1 "}, {"OU", " x"}}, "CN=\\#1\\ , OU=\\ x"},
      // Controls, a NUL and non-ASCII UTF-8 become hex pairs: no line break,
      // no byte outside printable ASCII.
      {{{"CN", std::string("evil\r\nX-Injected: 1")}}, "CN=evil\\0D\\0AX-Injected: 1"},
      {{{"CN", std::string("a\0b", 3)}}, "CN=a\\00b"},
      {{{"CN", "M\xC3\xBCller"}}, "CN=M\\C3\\BCller"},
      // A multi-valued RDN; an attribute OpenSSL has no short name for.
      {{{"OU", "Sales"}, {"OU", "Field", true}, {"CN", "x"}}, "OU=Sales + OU=Field, CN=x"},
      {{{"1.3.6.1.4.1.99999.1", "v"}}, "1.3.6.1.4.1.99999.1=v"},
      {{{"emailAddress", "jane@example.com"}}, "emailAddress=jane@example.com"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const std::string text = subject_text(c.subject);
    EXPECT_EQ(text, c.text);
    // Holds for every case whatever its expected text: only 0x20 to 0x7E may appear, so a raw CR,
    // LF, NUL or UTF-8 byte fails here.
    for (unsigned char b : text) EXPECT_TRUE(b >= 0x20 && b < 0x7F) << text;
  }
}

TEST(CertificateText, SerialCookieAndKeySize) {
  Cert a = make_certificate({{"CN", "a"}}, 0x0a1b2c);
  Cert b = make_certificate({{"CN", "a"}}, 0x0a1b2c);
  // The serial is written byte by byte in lowercase hex, joined by dashes: 0x0a1b2c gives 0a, 1b,
  // 2c, and each byte keeps its leading zero, so 1 gives 01.
  EXPECT_EQ(serial_number_text(a.get()), "0a-1b-2c");
  Cert one = make_certificate({{"CN", "a"}}, 1);
  EXPECT_EQ(serial_number_text(one.get()), "01");
  EXPECT_EQ(public_key_bits(a.get()), 256);
  const std::string cookie = certificate_cookie(a.get());
  EXPECT_EQ(cookie.size(), 64u);
  EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(certificate_cookie(a.get()), cookie);  // stable
  EXPECT_NE(certificate_cookie(b.get()), cookie);  // another key, another certificate
}

// Unlike the escaped subject text, the value comes back as raw UTF-8. An absent, repeated or
// unknown attribute, or a value with a control character, yields nullopt, so no user is picked by
// guesswork.
TEST(CertificateText, SubjectAttributeNamesOneUserOrNobody) {
  struct Case {
    std::vector<Attribute> subject;
    const char* attribute;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {{{"O", "Acme"}, {"CN", "jane"}}, "CN", "jane"},
      {{{"CN", "jane"}, {"emailAddress", "j@x.org"}}, "emailAddress", "j@x.org"},
      {{{"CN", "M\xC3\xBCller"}}, "CN", "M\xC3\xBCller"},
      {{{"O", "Acme"}}, "CN", std::nullopt},                         // none
      {{{"CN", "jane"}, {"CN", "root"}}, "CN", std::nullopt},        // which one?
      {{{"CN", std::string("jane\0root", 9)}}, "CN", std::nullopt},  // a NUL cuts it short elsewhere
      {{{"CN", "jane\nroot"}}, "CN", std::nullopt},
      {{{"CN", "jane"}}, "NoSuchAttribute", std::nullopt},
  };
  for (const Case& c : cases) {
    Cert cert = make_certificate(c.subject);
    EXPECT_EQ(subject_attribute(cert.get(), c.attribute), c.user) << c.attribute;
  }
  EXPECT_TRUE(known_attribute("CN"));
  EXPECT_FALSE(known_attribute("Common Name"));
}

TEST(IdentityVariables, SayWhoTheCallerIs) {
  Cert client = make_certificate({{"C", "DE"}, {"CN", "jane"}}, 7);
  Cert server = make_certificate({{"CN", "localhost"}}, 9);
  const CertificateText c = describe_certificate(client.get());
  const CertificateText s = describe_certificate(server.get());
  EXPECT_EQ(c.subject, "C=DE, CN=jane");
  // The certificate is self-signed, so its issuer reads the same as its subject.
  EXPECT_EQ(c.issuer, "C=DE, CN=jane");

  ServerVariables v;
  v.add("HTTP_AUTHORIZATION", "Basic amFuZTpzZWNyZXQ=");
  v.add("HTTP_HOST", "localhost");
  auto value = [&](const char* name) { return v.find(name) ? *v.find(name) : std::string("<none>"); };

  // The server's description goes before the client's: &s feeds the HTTPS_SERVER_ and CERT_SERVER_
  // names, &c the other CERT_ ones.
  fill_identity_variables(v, {kAuthCertificate, "jane", true, 256, &s, &c, true});
  EXPECT_EQ(value("AUTH_TYPE"), "SSL/PCT");
  EXPECT_EQ(value("REMOTE_USER"), "jane");
  EXPECT_EQ(value("AUTH_USER"), "jane");
  EXPECT_EQ(value("LOGON_USER"), "jane");
  // 1 says a client certificate was presented; an untrusted issuer adds 2, which makes the 3
  // expected after the next call.
  EXPECT_EQ(value("CERT_FLAGS"), "1");
  EXPECT_EQ(value("CERT_SUBJECT"), "C=DE, CN=jane");
  EXPECT_EQ(value("CERT_SERIALNUMBER"), "07");
  EXPECT_EQ(value("CERT_COOKIE"), c.cookie);
  EXPECT_EQ(value("CERT_KEYSIZE"), "256");
  EXPECT_EQ(value("HTTPS_KEYSIZE"), "256");
  EXPECT_EQ(value("CERT_SECRETKEYSIZE"), "256");
  EXPECT_EQ(value("HTTPS_SERVER_SUBJECT"), "CN=localhost");
  EXPECT_EQ(value("CERT_SERVER_ISSUER"), "CN=localhost");
  // Only Basic consumes the Authorization field.
  EXPECT_EQ(value("HTTP_AUTHORIZATION"), "Basic amFuZTpzZWNyZXQ=");

  // Same table, now with Basic: the Authorization field must disappear while its neighbour
  // HTTP_HOST stays.
  fill_identity_variables(v, {kAuthBasic, "jane", true, 128, &s, &c, false});
  EXPECT_EQ(value("AUTH_TYPE"), "Basic");
  EXPECT_EQ(value("CERT_FLAGS"), "3");  // presented, issuer not trusted
  EXPECT_EQ(value("HTTP_AUTHORIZATION"), "<none>");
  EXPECT_EQ(value("HTTP_HOST"), "localhost");

  // Plain HTTP, nobody: every name is there, empty but CERT_FLAGS.
  fill_identity_variables(v, {});
  for (const char* name : {"AUTH_TYPE", "REMOTE_USER", "AUTH_USER", "LOGON_USER", "CERT_SUBJECT", "CERT_ISSUER",
                           "CERT_SERIALNUMBER", "CERT_COOKIE", "CERT_KEYSIZE", "CERT_SECRETKEYSIZE",
                           "CERT_SERVER_SUBJECT", "CERT_SERVER_ISSUER", "HTTPS_KEYSIZE", "HTTPS_SECRETKEYSIZE",
                           "HTTPS_SERVER_SUBJECT", "HTTPS_SERVER_ISSUER"}) {
    EXPECT_EQ(value(name), "") << name;
  }
  EXPECT_EQ(value("CERT_FLAGS"), "0");
}

TEST(ServerVariables, EraseKeepsTheOthers) {
  ServerVariables v;
  v.add("A", "1");
  v.add("B", "2");
  v.add("C", "3");
  // Erasing ignores case, so "a" removes A, and an unknown name changes nothing: 3 entries less 1
  // leaves 2.
  v.erase("a");
  v.erase("missing");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.find("A"), nullptr);
  EXPECT_EQ(*v.find("B"), "2");
  EXPECT_EQ(*v.find("C"), "3");
  v.add("D", "4");  // the kept storage is reused
  EXPECT_EQ(*v.find("D"), "4");
}

}  // namespace
}  // namespace hosts::ecb
