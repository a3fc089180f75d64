#include "hosts/embedded/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace hosts::embedded {

CredentialCache::CredentialCache(std::size_t slots, std::chrono::seconds ttl)
    : ttl_(ttl), entries_(ttl.count() > 0 ? std::max(slots, kProbe) : 0) {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("no random bytes for the key of the credential cache");
  }
}

namespace {

// Fetched once: OpenSSL 3 looks an algorithm up in its provider store, under
// a lock, each time one is named by EVP_sha256().
const EVP_MD* sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

// SHA-256 of the secret key, then the user, a NUL and the password: the key
// of fixed length first makes the digest one nobody else can compute, and
// the table only ever compares digests it made itself.
CredentialCache::Digest CredentialCache::digest_of(std::string_view user, std::string_view password) const {
  Digest d{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  static constexpr unsigned char kNul = 0;
  unsigned int len = 0;
  const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), key_.data(), key_.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), user.data(), user.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), &kNul, 1) == 1 &&
                  EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), d.data(), &len) == 1;
  // A digest that could not be made matches nothing: the all-zero one is
  // never stored (insert skips it).
  if (!ok) d.fill(0);
  return d;
}

std::size_t CredentialCache::first_slot(const Digest& d) const {
  uint64_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return static_cast<std::size_t>(h % entries_.size());
}

bool CredentialCache::contains(std::string_view user, std::string_view password, Clock::time_point now) {
  if (entries_.empty()) return false;
  const Digest d = digest_of(user, password);
  if (d == Digest{}) return false;
  const Clock::rep t = now.time_since_epoch().count();
  std::scoped_lock lock(mutex_);
  const std::size_t first = first_slot(d);
  for (std::size_t i = 0; i < kProbe; ++i) {
    const Entry& e = entries_[(first + i) % entries_.size()];
    if (e.expires > t && CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0) return true;
  }
  return false;
}

void CredentialCache::insert(std::string_view user, std::string_view password, Clock::time_point now) {
  if (entries_.empty()) return;
  const Digest d = digest_of(user, password);
  if (d == Digest{}) return;
  const Clock::rep t = now.time_since_epoch().count();
  const Clock::rep expires = t + std::chrono::duration_cast<Clock::duration>(ttl_).count();
  std::scoped_lock lock(mutex_);
  const std::size_t first = first_slot(d);
  // The same credentials again, else the entry that expires first.
  Entry* slot = &entries_[first];
  for (std::size_t i = 0; i < kProbe; ++i) {
    Entry& e = entries_[(first + i) % entries_.size()];
    if (e.digest == d) {
      slot = &e;
      break;
    }
    if (e.expires < slot->expires) slot = &e;
  }
  slot->digest = d;
  slot->expires = expires;
}

void CredentialCache::clear() {
  std::scoped_lock lock(mutex_);
  for (Entry& e : entries_) e = Entry{};
}

}  // namespace hosts::embedded
