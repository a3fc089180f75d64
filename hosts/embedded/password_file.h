#pragma once
// The users of HTTP Basic authentication: a file in the htpasswd format, one
// "user:hash" a line, the hash a crypt(3) string checked through the
// system's libcrypt. Only slow, salted schemes are accepted: bcrypt ($2b$,
// $2y$), SHA-512 ($6$) and yescrypt ($y$). A line with a hash in plain
// text, DES, MD5 or any other scheme is refused when the file is read, with
// the file and line, as is a line that is not "user:hash" or a user named
// twice. Blank lines and lines beginning with # are skipped.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hosts::embedded {

class PasswordFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a check of credentials may take: bounds that keep a client from
// making one hash cost more than the file's own settings do.
inline constexpr std::size_t kMostUserBytes = 256;
inline constexpr std::size_t kMostPasswordBytes = 1024;
// The largest password file read: some 150 000 users.
inline constexpr std::size_t kMostPasswordFileBytes = 16 * 1024 * 1024;

class PasswordFile {
 public:
  // Reads the file; throws PasswordFileError ("FILE:LINE: reason", or
  // "FILE: reason") when it cannot be used. warnings gets what is worth
  // saying about a file that is used all the same (a file that others may
  // read).
  static PasswordFile load(const std::string& path, std::vector<std::string>& warnings);
  // The same from text (path only names it in messages).
  static PasswordFile parse(std::string_view text, const std::string& path);

  // Whether the password is the user's. A user who is not in the file costs
  // the same hash as one who is, and the result is compared in constant
  // time. Where the file holds hashes of several schemes or costs, a name
  // that is not in it is hashed with the setting of one of them, chosen by a
  // keyed digest of the name: always the same for one name, and no cost
  // tells a missing user from one of that scheme and cost.
  enum class Result { match, unknown_user, wrong_password };
  Result check(std::string_view user, std::string_view password) const;

  std::size_t size() const { return users_.size(); }

 private:
  std::unordered_map<std::string, std::string> users_;  // user -> crypt string
  const std::string& decoy_for(std::string_view user) const;

  // One crypt string of each scheme and cost of the file, what a missing
  // user is hashed with.
  std::vector<std::string> decoys_;
};

// The crypt string of password under setting (a salt, or a whole crypt
// string), through libcrypt; empty when libcrypt refuses the setting.
std::string crypt_text(std::string_view password, const std::string& setting);

}  // namespace hosts::embedded
