#include "hosts/embedded/password_file.h"

#include <crypt.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "hosts/embedded/regular_file.h"

namespace hosts::embedded {
namespace {

// Each accepted scheme, and the length of its hash part (after the last '$';
// for bcrypt the salt and hash after the cost) in a whole crypt string, so
// that a bare setting such as "$6$" is no hash.
struct Scheme {
  std::string_view prefix;
  std::size_t hash_chars;
};
constexpr Scheme kAccepted[] = {{"$2b$", 53}, {"$2y$", 53}, {"$6$", 86}, {"$y$", 43}};

std::string_view scheme_name(std::string_view hash) {
  if (hash.empty()) return "an empty hash";
  if (hash.substr(0, 3) == "$1$") return "MD5 ($1$)";
  if (hash.substr(0, 6) == "$apr1$") return "MD5 ($apr1$)";
  if (hash.substr(0, 3) == "$5$") return "SHA-256 ($5$)";
  if (hash.substr(0, 4) == "$2a$") return "bcrypt $2a$ (the older, faulty variant)";
  if (hash.substr(0, 5) == "{SHA}") return "unsalted SHA-1 ({SHA})";
  if (hash.front() != '$' && hash.size() == 13) return "DES or plain text";
  if (hash.front() != '$') return "plain text";
  return "an unsupported scheme";
}

bool accepted(std::string_view hash) {
  for (const Scheme& s : kAccepted) {
    if (hash.substr(0, s.prefix.size()) != s.prefix) continue;
    const std::size_t last = hash.rfind('$');
    return hash.size() - last - 1 == s.hash_chars && crypt_checksalt(std::string(hash).c_str()) == CRYPT_SALT_OK;
  }
  return false;
}

// What decides a hash's cost: the crypt string less its salt and hash (bcrypt's
// "$2b$10$", "$6$" or "$6$rounds=N$", yescrypt's "$y$" and its parameters).
std::string_view cost_class(std::string_view hash) {
  if (hash.substr(0, 2) == "$2") return hash.substr(0, hash.size() - 53);
  std::size_t end = hash.rfind('$');
  end = end == 0 || end == std::string_view::npos ? end : hash.rfind('$', end - 1);
  return end == std::string_view::npos ? hash : hash.substr(0, end + 1);
}

// The key of the digest that picks a missing user's decoy: drawn once, so
// that a name's cost stays the same across reloads of the file.
const std::array<unsigned char, 32>& decoy_key() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(k.data(), &t, sizeof t);
    }
    return k;
  }();
  return key;
}

// One crypt_data a thread: 32 KiB, too large for a stack a worker may share.
crypt_data& thread_crypt_data() {
  thread_local std::unique_ptr<crypt_data> data(new crypt_data{});
  return *data;
}

}  // namespace

std::string crypt_text(std::string_view password, const std::string& setting) {
  crypt_data& data = thread_crypt_data();
  data.initialized = 0;
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), &data, sizeof data);
  // Failures come back as null or as a string beginning with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

PasswordFile PasswordFile::parse(std::string_view text, const std::string& path) {
  PasswordFile file;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = path + ":" + std::to_string(line_number) + ": ";
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw PasswordFileError(where + "not user:hash");
    const std::string_view user = line.substr(0, colon);
    std::string_view hash = line.substr(colon + 1);
    // Some tools write user:hash:comment; a crypt string has no ':'.
    if (const std::size_t more = hash.find(':'); more != std::string_view::npos) hash = hash.substr(0, more);
    if (user.size() > kMostUserBytes) throw PasswordFileError(where + "a user name longer than 256 bytes");
    for (unsigned char c : user) {
      if (c < 0x21 || c == 0x7F) throw PasswordFileError(where + "a user name with a blank or a control character");
    }
    if (!accepted(hash)) {
      throw PasswordFileError(where + "user '" + std::string(user) + "': the hash is " +
                              std::string(scheme_name(hash)) +
                              ", not one of bcrypt ($2b$, $2y$), SHA-512 ($6$) or yescrypt ($y$)");
    }
    if (!file.users_.emplace(user, hash).second) {
      throw PasswordFileError(where + "user '" + std::string(user) + "' is named a second time");
    }
    const std::string_view cost = cost_class(hash);
    if (std::none_of(file.decoys_.begin(), file.decoys_.end(),
                     [cost](const std::string& d) { return cost_class(d) == cost; })) {
      file.decoys_.emplace_back(hash);
    }
  }
  if (file.users_.empty()) throw PasswordFileError(path + ": no users");
  return file;
}

PasswordFile PasswordFile::load(const std::string& path, std::vector<std::string>& warnings) {
  // Opened without waiting and bounded: a FIFO would hold the start or a
  // reload for ever, a runaway file would cost its size in memory.
  const RegularFile file = read_regular_file(path, kMostPasswordFileBytes);
  if (file.status != RegularFile::Status::ok) {
    const std::string why = file.status == RegularFile::Status::null_device
                                ? file_kind(S_IFCHR) + ", not a regular file"
                                : why_unusable(file, kMostPasswordFileBytes);
    throw PasswordFileError(path + ": cannot read the password file: " + why);
  }
  PasswordFile users = parse(file.text, path);
  if (file.mode & S_IROTH) {
    warnings.push_back(path + ": the password file can be read by every user of the machine (chmod o-r)");
  }
  return users;
}

const std::string& PasswordFile::decoy_for(std::string_view user) const {
  if (decoys_.size() == 1) return decoys_.front();
  const std::array<unsigned char, 32>& key = decoy_key();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string keyed(reinterpret_cast<const char*>(key.data()), key.size());
  keyed.append(user);
  uint64_t pick = 0;
  if (EVP_Digest(keyed.data(), keyed.size(), md, &len, EVP_sha256(), nullptr) == 1) std::memcpy(&pick, md, sizeof pick);
  return decoys_[pick % decoys_.size()];
}

PasswordFile::Result PasswordFile::check(std::string_view user, std::string_view password) const {
  // crypt(3) reads a C string: a password with a NUL would be cut short.
  if (user.size() > kMostUserBytes || password.size() > kMostPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return users_.count(std::string(user)) ? Result::wrong_password : Result::unknown_user;
  }
  const auto it = users_.find(std::string(user));
  const std::string& stored = it == users_.end() ? decoy_for(user) : it->second;
  const std::string computed = crypt_text(password, stored);
  // Same length first (a crypt string's length is fixed by its setting);
  // then every byte, whatever the first difference.
  const bool same = computed.size() == stored.size() && CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
  if (it == users_.end()) return Result::unknown_user;
  return same ? Result::match : Result::wrong_password;
}

}  // namespace hosts::embedded
