/*
 * Turns OpenSSL certificate objects into the strings and the key size that an extension sees. A
 * distinguished name grows in one string, entry by entry: separator, type, '=', then the value,
 * escaped when it has a text form and in hex when it has none. The serial and the digest go
 * straight to hex, while a single subject attribute comes back unescaped. No state is kept between
 * calls, and a null certificate or name gives an empty result or 0.
 */
#include "hosts/ecb/certificate_text.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace hosts::ecb {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, unsigned char c) {
  out.push_back('\\');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void append_escaped_value(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c >= 0x7F) {
      append_hex_escape(out, c);
      continue;
    }
    const bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
                         c == '=' || (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (special) out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
}

void append_type(std::string& out, const ASN1_OBJECT* object) {
  const int nid = OBJ_obj2nid(object);
  if (const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid)) {
    out.append(sn);
    return;
  }
  // OBJ_obj2txt returns the full length of the dotted text even when the buffer is too small, so
  // the size test keeps a cut-off OID out of the name.
  char oid[128];
  const int n = OBJ_obj2txt(oid, sizeof oid, object, 1);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof oid) out.append(oid, static_cast<std::size_t>(n));
}

struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The value as UTF-8, or "#" and the hex of its bytes when it is no text.
void append_value(std::string& out, const ASN1_STRING* data) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n >= 0) {
    // OpenSSL allocated this buffer, so OPENSSL_free has to release it, also when the append
    // throws.
    std::unique_ptr<unsigned char, OpenSslFree> owned(utf8);
    append_escaped_value(out, std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n)));
    return;
  }
  // A text value starting with '#' gets a backslash in append_escaped_value, so a bare '#' here
  // can only mean hex.
  out.push_back('#');
  const unsigned char* bytes = ASN1_STRING_get0_data(data);
  for (int i = 0; i < ASN1_STRING_length(data); ++i) {
    out.push_back(kLowerHex[bytes[i] >> 4]);
    out.push_back(kLowerHex[bytes[i] & 15]);
  }
}

}  // namespace

std::string distinguished_name_text(const X509_NAME* name) {
  std::string out;
  if (name == nullptr) return out;
  const int count = X509_NAME_entry_count(name);
  int last_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    // Entries with the same set number belong to one RDN. Sets 0, 1, 1 give "C=DE, OU=Sales +
    // OU=Field".
    if (i > 0) out.append(set == last_set ? " + " : ", ");
    last_set = set;
    append_type(out, X509_NAME_ENTRY_get_object(entry));
    out.push_back('=');
    append_value(out, X509_NAME_ENTRY_get_data(entry));
  }
  return out;
}

std::string serial_number_text(const X509* cert) {
  std::string out;
  const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
  if (serial == nullptr) return out;
  // OpenSSL keeps the sign in the type and only the magnitude in the bytes, so -5 comes out as
  // "-05".
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) out.push_back('-');
  const unsigned char* bytes = ASN1_STRING_get0_data(serial);
  const int n = ASN1_STRING_length(serial);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('-');
    out.push_back(kLowerHex[bytes[i] >> 4]);
    out.push_back(kLowerHex[bytes[i] & 15]);
  }
  if (n == 0) out.append("00");
  return out;
}

std::string certificate_cookie(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kLowerHex[md[i] >> 4]);
    out.push_back(kLowerHex[md[i] & 15]);
  }
  return out;
}

int public_key_bits(const X509* cert) {
  const EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  return key ? EVP_PKEY_get_bits(key) : 0;
}

bool known_attribute(std::string_view short_name) {
  return OBJ_sn2nid(std::string(short_name).c_str()) != NID_undef;
}

std::optional<std::string> subject_attribute(const X509* cert, std::string_view short_name) {
  const X509_NAME* subject = cert ? X509_get_subject_name(cert) : nullptr;
  const int nid = OBJ_sn2nid(std::string(short_name).c_str());
  if (subject == nullptr || nid == NID_undef) return std::nullopt;
  const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
  // Each search starts after the index it is given: -1 covers the whole subject, and starting
  // again from the first hit finds a duplicate. With two CN entries neither is picked.
  if (at < 0 || X509_NAME_get_index_by_NID(subject, nid, at) >= 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return std::nullopt;
  std::unique_ptr<unsigned char, OpenSslFree> owned(utf8);
  std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  for (unsigned char c : value) {
    // Refusing NUL keeps a value such as "admin", NUL, "x" from being read as "admin" by code that
    // stops at the NUL. Bytes from 0x80 up pass, so non-ASCII names stay in UTF-8.
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace hosts::ecb
