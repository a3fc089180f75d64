#pragma once
// The text forms of a certificate that both hosts hand to an extension:
// distinguished names, the serial number, a digest that stands for the whole
// certificate, the key size, and one subject attribute as a user name.
//
// A distinguished name is written in the certificate's own order (as it is
// encoded, usually the country first), one "TYPE=value" per attribute,
// joined by ", ", the attributes of one multi-valued RDN joined by " + ":
//   C=DE, O=Acme GmbH, OU=Sales + OU=Field, CN=Jane Doe
// TYPE is OpenSSL's short name (C, ST, L, O, OU, CN, emailAddress, ...) or
// the dotted OID of an attribute without one. The value is its UTF-8 text,
// escaped as RFC 4514 escapes: a backslash before , + " \ < > ; =, before a
// leading # or space and before a trailing space; every byte outside
// printable ASCII (controls, DEL, the bytes of non-ASCII UTF-8) as a
// backslash and two upper-case hex digits ("M\C3\BCller"). A value that is
// no text is "#" and the hex of its bytes. The text is therefore plain
// printable ASCII in which a separator or a line break can only come from
// the form itself, never from the certificate.
#include <optional>
#include <string>
#include <string_view>

struct x509_st;
struct X509_name_st;

namespace hosts::ecb {

std::string distinguished_name_text(const X509_name_st* name);

// The serial number as lower-case hex bytes joined by '-', most significant
// first ("0a-1b-2c"); a negative serial (which no CA should issue) gets a
// leading '-'.
std::string serial_number_text(const x509_st* cert);

// The SHA-256 digest of the certificate's DER bytes, 64 lower-case hex
// digits: the same certificate always gives the same text.
std::string certificate_cookie(const x509_st* cert);

// The size of the certificate's public key in bits (0 when unknown).
int public_key_bits(const x509_st* cert);

// The value of the subject's attribute of that short name (say "CN", or
// "emailAddress"), as UTF-8, when the subject has exactly one. None when it
// has none, several, or one that is not text, or one with a NUL or a
// control byte in it: such a value names nobody.
std::optional<std::string> subject_attribute(const x509_st* cert, std::string_view short_name);

// Whether OpenSSL knows a subject attribute of that short name.
bool known_attribute(std::string_view short_name);

}  // namespace hosts::ecb
