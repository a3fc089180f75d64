/*
 * Decides whether a request's Basic credentials are accepted, taking the cheap tests first: the
 * client's cooling time, the scheme, the syntax, the cache of verified pairs, and last the
 * password file. A match in the file fills the cache, so that a repeat can skip the hashing. The
 * users sit behind a shared pointer, which a reload swaps under the mutex while a running check
 * keeps its own copy.
 */
#include "hosts/embedded/authenticator.h"

#include <boost/beast/core/string.hpp>

#include "hosts/embedded/basic_credentials.h"

namespace hosts::embedded {

// The later initializers read settings_ and not the parameter, which has been moved from by then;
// this relies on settings_ being declared first in the class.
Authenticator::Authenticator(Settings settings, std::vector<std::string>& warnings)
    : settings_(std::move(settings)),
      challenge_(basic_challenge(settings_.realm)),
      limiter_(settings_.limits),
      cache_(kCacheSlots, settings_.cache_ttl),
      users_(std::make_shared<const PasswordFile>(PasswordFile::load(settings_.file, warnings))) {}

std::optional<std::string> Authenticator::reload(std::vector<std::string>& warnings) {
  try {
    // Loading happens outside the lock, so checks wait only for the pointer swap, and a load that
    // throws leaves users_ untouched.
    auto fresh = std::make_shared<const PasswordFile>(PasswordFile::load(settings_.file, warnings));
    {
      std::scoped_lock lock(mutex_);
      users_ = std::move(fresh);
    }
    // A password changed or a user removed takes effect now.
    cache_.clear();
    return std::nullopt;
  } catch (const PasswordFileError& e) {
    return e.what();
  }
}

std::shared_ptr<const PasswordFile> Authenticator::users() const {
  std::scoped_lock lock(mutex_);
  return users_;
}

namespace {

// Whether the field is of the Basic scheme at all; another scheme is no
// attempt at these credentials, only a client that has not been told.
bool basic_scheme(std::string_view field) {
  // "Basic" alone and "Basic x" count, "Basicx" does not. The bare word thus ends as malformed in
  // check(), not as missing.
  return field.size() >= 5 && boost::beast::iequals(field.substr(0, 5), "Basic") &&
         (field.size() == 5 || field[5] == ' ');
}

}  // namespace

bool Authenticator::would_hash(std::optional<std::string_view> authorization, Clock::time_point now) {
  if (!authorization || !basic_scheme(*authorization)) return false;
  const std::optional<BasicCredentials> credentials = parse_basic_authorization(*authorization);
  return credentials && !cache_.contains(credentials->user, credentials->password, now);
}

Authenticator::Verdict Authenticator::check(std::optional<std::string_view> authorization, std::string_view client,
                                            Clock::time_point now) {
  Verdict v;
  // While the address cools, even the right password is refused, and the attempt is not counted as
  // a further failure.
  if (const auto left = limiter_.cooling_left(client, now); left > std::chrono::seconds(0)) {
    v.refusal = AuthRefusal::cooling;
    v.retry_after = left;
    return v;
  }
  // Returns before limiter_.failed(), so a client's first request without credentials costs it
  // nothing.
  if (!authorization || !basic_scheme(*authorization)) {
    v.refusal = AuthRefusal::missing;
    return v;
  }
  std::optional<BasicCredentials> credentials = parse_basic_authorization(*authorization);
  if (!credentials) {
    v.refusal = AuthRefusal::malformed;
  } else if (cache_.contains(credentials->user, credentials->password, now)) {
    v.allowed = true;
    v.user = std::move(credentials->user);
    return v;
  } else {
    // This copy keeps the file alive until the check is done, even if reload() replaces users_
    // meanwhile.
    const std::shared_ptr<const PasswordFile> file = users();
    switch (file->check(credentials->user, credentials->password)) {
      case PasswordFile::Result::match:
        cache_.insert(credentials->user, credentials->password, now);
        v.allowed = true;
        v.user = std::move(credentials->user);
        return v;
      case PasswordFile::Result::unknown_user:
        v.refusal = AuthRefusal::unknown_user;
        break;
      case PasswordFile::Result::wrong_password:
        v.refusal = AuthRefusal::wrong_password;
        break;
    }
  }
  // Reached by malformed, unknown_user and wrong_password alike; refusal keeps that reason even
  // when retry_after is set.
  if (limiter_.failed(client, now)) v.retry_after = settings_.limits.cooling;
  return v;
}

}  // namespace hosts::embedded
