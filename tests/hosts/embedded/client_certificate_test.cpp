/*
 * Builds small certificate hierarchies in memory with OpenSSL and uses them to test how client
 * certificates are loaded, verified, described and parsed from header fields. The fixture signs a
 * fresh set for each test and writes the CA and its CRL as PEM files, because load_client_ca takes
 * paths. The CA has to exist before what it signs, and the revoked certificate before the CRL that
 * lists its serial. The tests then compare verdicts, exact error texts and parsed certificates
 * with what the fixture made.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "hosts/embedded/client_certificate.h"
#include "hosts/embedded/tls_context.h"

namespace hosts::embedded {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
Key new_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Adds one extension given in OpenSSL's configuration syntax. cert is its subject and issuer the
// signer, which is cert itself when self-signed.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // ctx starts uninitialised; no configuration database stands behind the values, so it gets a
  // null one.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for cn, signed by issuer (self-signed when issuer is null),
// valid from `from` to `to` seconds from now.
Certificate make(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
                 long from = -60, long to = 3600) {
  Certificate cert(X509_new());
  // Versions count from 0, so 2 means X.509 v3, the first version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets in seconds from now. The default of -60 makes the certificate valid already when a
  // test uses it at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  // Position -1 with set 0 appends a separate name part, so O comes before CN; the expected
  // "O=Test, CN=jane" further down relies on this order.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // When self-signed, the issuer name is copied from the certificate's own subject, which
  // therefore has to be filled in by now.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  add_extension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // A CA needs keyCertSign for the certificates below it and cRLSign for the CRL that write_crl
  // signs; a leaf is limited to client authentication instead.
  if (ca) {
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
  }
  // The signature covers all the fields above, so signing comes last; a later change would make it
  // invalid.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// The certificate as an RFC 9440 field value: its DER in base64 between colons. OpenSSL allocates
// the DER because der is null on entry.
std::string der_field(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes. For n = 4 that is 4 * 2 + 1 = 9, of which m = 8 are kept by the resize
  // below.
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, n);
  OPENSSL_free(der);
  b64.resize(static_cast<std::size_t>(m));
  return ":" + b64 + ":";
}

// Two unrelated CAs, an intermediate below the first, and leaves that each differ from the good
// one, client, in one respect: the signer, the validity, the revocation or the depth. The leaves
// share one key, since only their certificates matter here.
class ClientCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = make("Test CA", ca_key.get(), nullptr, nullptr, 1, true);
    other_ca = make("Other CA", other_key.get(), nullptr, nullptr, 2, true);
    inter = make("Test Intermediate", inter_key.get(), ca.get(), ca_key.get(), 3, true);
    client = make("jane", key.get(), ca.get(), ca_key.get(), 10, false);
    foreign = make("mallory", key.get(), other_ca.get(), other_key.get(), 11, false);
    // Valid from two hours ago until one hour ago, so it is past its end whatever the clock says
    // during the test.
    expired = make("old", key.get(), ca.get(), ca_key.get(), 12, false, -7200, -3600);
    revoked = make("gone", key.get(), ca.get(), ca_key.get(), 13, false);
    below_inter = make("deep", key.get(), inter.get(), inter_key.get(), 14, false);
    ca_file = write_pem("ca.pem", ca.get());
    crl_file = folder + "crl.pem";
    write_crl();
  }
  void TearDown() override {
    std::remove(ca_file.c_str());
    std::remove(crl_file.c_str());
  }
  std::string write_pem(const char* name, X509* cert) {
    const std::string path = folder + name;
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    return path;
  }
  // Writes a CRL of the test CA whose one entry is the serial of revoked. It is current from a
  // minute ago for an hour, so an outdated CRL is never the reason for a verdict.
  void write_crl() {
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    // Counted from 0 like certificate versions: 1 is a v2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get()));
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, -60), ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 3600), ASN1_TIME_free);
    // The set1 calls copy the times, so now and next keep their owners and now can be used again
    // for the entry.
    X509_CRL_set1_lastUpdate(crl.get(), now.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, X509_get_serialNumber(revoked.get()));
    X509_REVOKED_set_revocationDate(r, now.get());
    // add0 hands r over to the CRL, which frees it; freeing it here as well would be a double
    // free.
    X509_CRL_add0_revoked(crl.get(), r);
    X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256());
    FILE* f = std::fopen(crl_file.c_str(), "w");
    PEM_write_X509_CRL(f, crl.get());
    std::fclose(f);
  }

  // Each test its own files: the tests of the fixture may run at once.
  std::string folder = ::testing::TempDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".";
  // Made in the constructor, before SetUp signs with them.
  Key ca_key = new_key(), other_key = new_key(), inter_key = new_key(), key = new_key();
  Certificate ca, other_ca, inter, client, foreign, expired, revoked, below_inter;
  std::string ca_file, crl_file;
};

// Checks each certificate against a store without a CRL and one with it. Only two verdicts differ:
// the revoked leaf, and the leaf below the intermediate.
TEST_F(ClientCertificates, VerifiedAgainstTheCaAndTheCrl) {
  const auto store = load_client_ca(ca_file, "");
  const auto with_crl = load_client_ca(ca_file, crl_file);
  std::vector<Certificate> none;
  std::vector<Certificate> chain;
  // The chain owns its certificates, so it gets a duplicate and the fixture keeps inter.
  chain.push_back(Certificate(X509_dup(inter.get())));
  struct Case {
    const char* name;
    X509* cert;
    const std::vector<Certificate>* chain;
    bool without_crl, with_crl;
  };
  const Case cases[] = {
      {"client", client.get(), &none, true, true},
      {"another CA's", foreign.get(), &none, false, false},
      {"expired", expired.get(), &none, false, false},
      {"revoked", revoked.get(), &none, true, false},
      {"below an intermediate, with it", below_inter.get(), &chain, true, false},  // no CRL of the intermediate
      {"below an intermediate, without it", below_inter.get(), &none, false, false},
      {"the CA itself", ca.get(), &none, false, false},  // no client certificate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_client_certificate(store.get(), c.cert, *c.chain), c.without_crl) << c.name;
    EXPECT_EQ(verify_client_certificate(with_crl.get(), c.cert, *c.chain), c.with_crl) << c.name << " (CRL)";
  }
}

TEST_F(ClientCertificates, FilesThatDoNotLoadAreNamed) {
  const std::string missing = folder + "missing.pem";
  try {
    load_client_ca(missing, "");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the option and the path; what OpenSSL adds after them is left open.
    EXPECT_EQ(std::string(e.what()).rfind("--tls-client-ca " + missing, 0), 0u) << e.what();
  }
  try {
    load_client_ca(ca_file, ca_file);  // a certificate is no CRL
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("--tls-crl " + ca_file, 0), 0u) << e.what();
  }
}

// OpenSSL opens these files itself: a FIFO without a writer held the start
// (and a SIGHUP) for ever, a device was read without end.
TEST_F(ClientCertificates, FilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  const std::string fifo = folder + "fifo";
  // A FIFO left by an aborted run would make mkfifo fail with EEXIST.
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The constructor alone loads the files, so the context can go again at once.
  const auto tls = [](const std::string& cert, const std::string& key) {
    TlsSettings s;
    s.cert_file = cert;
    s.key_file = key;
    TlsContext context(s);
  };
  const struct {
    std::function<void()> load;
    std::string message;
  } cases[] = {
      {[&] { load_client_ca(fifo, ""); }, "--tls-client-ca " + fifo + ": a FIFO, not a regular file"},
      {[&] { load_client_ca("/dev/zero", ""); }, "--tls-client-ca /dev/zero: a character device, not a regular file"},
      {[&] { load_client_ca(ca_file, fifo); }, "--tls-crl " + fifo + ": a FIFO, not a regular file"},
      {[&] { tls(fifo, fifo); }, "certificate " + fifo + ": a FIFO, not a regular file"},
      {[&] { tls(ca_file, "/dev/urandom"); },
       "key /dev/urandom: a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    // Loading runs on its own thread so that a blocked open shows up as a time-out here instead of
    // hanging the test. If nothing is thrown, "loaded" comes back and fails the comparison with
    // the message.
    auto loading = std::async(std::launch::async, [&c] {
      try {
        c.load();
        return std::string("loaded");
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.message << ": still waiting after 5 s";
      // Without a writer the get() below would wait for ever on a reader stuck in open. O_NONBLOCK
      // keeps this open from blocking in turn: with no reader it fails and writer is negative.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(loading.get(), c.message);
  }
  std::remove(fifo.c_str());
}

// The user is taken from the named subject attribute, and only when the caller says the
// certificate was verified. Serial 10 is written as two hex digits, "0a"; an empty attribute name
// yields no user.
TEST_F(ClientCertificates, DescribedWithTheUserOfAVerifiedOneOnly) {
  const ClientCertificate trusted = describe_client(client.get(), true, "CN");
  EXPECT_EQ(trusted.text.subject, "O=Test, CN=jane");
  EXPECT_EQ(trusted.text.issuer, "O=Test, CN=Test CA");
  EXPECT_EQ(trusted.text.serial, "0a");
  EXPECT_EQ(trusted.user, "jane");
  EXPECT_EQ(describe_client(client.get(), true, "").user, "");
  EXPECT_EQ(describe_client(foreign.get(), false, "CN").user, "");  // a name anyone can write
}

// Blanks around a field are accepted, but little else is.
TEST_F(ClientCertificates, Rfc9440FieldsAreReadStrictly) {
  const std::string field = der_field(client.get());
  Certificate got = parse_client_cert_field(" " + field + " ");
  ASSERT_TRUE(got);
  EXPECT_EQ(X509_cmp(got.get(), client.get()), 0);
  const std::string body = field.substr(1, field.size() - 2);
  // In order: nothing, no colons, no closing colon, one colon too many, a character short, base64
  // added after the certificate, a blank inside, quotes for colons, and four base64 characters,
  // whose three bytes are too few for a certificate.
  for (const std::string& bad : {std::string{}, body, ":" + body, ":" + body + "::", ":" + body.substr(1) + ":",
                                 ":" + body + "AAAA:", ":" + body.substr(0, 10) + " " + body.substr(10) + ":",
                                 std::string("\"") + body + "\"", std::string(":Zm9v:")}) {
    EXPECT_FALSE(parse_client_cert_field(bad)) << bad;
  }
  const auto chain = parse_client_cert_chain(der_field(inter.get()) + ", " + der_field(ca.get()));
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(X509_cmp((*chain)[0].get(), inter.get()), 0);
  // An empty field is a valid chain of no certificates, which differs from the null result for a
  // malformed one.
  EXPECT_TRUE(parse_client_cert_chain("") && parse_client_cert_chain("")->empty());
  EXPECT_FALSE(parse_client_cert_chain(der_field(inter.get()) + ","));
  // One bad member refuses the whole list; the good one before it is not returned.
  EXPECT_FALSE(parse_client_cert_chain(der_field(inter.get()) + ", :Zm9v:"));
  // One certificate plus kMostChainCertificates more is exactly one over the limit.
  std::string long_chain = der_field(inter.get());
  for (std::size_t i = 0; i < kMostChainCertificates; ++i) long_chain += "," + der_field(inter.get());
  EXPECT_FALSE(parse_client_cert_chain(long_chain));
}

}  // namespace
}  // namespace hosts::embedded
