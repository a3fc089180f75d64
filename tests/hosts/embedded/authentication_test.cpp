#include <gtest/gtest.h>

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "hosts/embedded/authenticator.h"
#include "hosts/embedded/basic_credentials.h"
#include "hosts/embedded/credential_cache.h"
#include "hosts/embedded/failure_limiter.h"
#include "hosts/embedded/password_file.h"
#include "tests/hosts/embedded/basic_field.h"

namespace hosts::embedded {
namespace {

// A crypt string of password in the scheme of prefix, at its lowest cost.
std::string hash_of(const char* prefix, const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, prefix[1] == '2' ? 4 : 0, nullptr, 0, salt, sizeof salt), nullptr) << prefix;
  return crypt_text(password, salt);
}

TEST(PasswordFile, ChecksEachAcceptedScheme) {
  const std::string text = "# users\n\nbcrypt:" + hash_of("$2b$", "s3cret") + "\r\n" +
                           "sha:" + hash_of("$6$", "pa:ss") + "\n" + "yes:" + hash_of("$y$", "caf\xC3\xA9") + "\n" +
                           "old:" + hash_of("$2y$", "x") + ":a comment\n";
  const PasswordFile f = PasswordFile::parse(text, "users");
  EXPECT_EQ(f.size(), 4u);
  struct Case {
    const char *user, *password;
    bool ok;
  };
  const Case cases[] = {
      {"bcrypt", "s3cret", true},  {"sha", "pa:ss", true},      {"yes", "caf\xC3\xA9", true}, {"old", "x", true},
      {"bcrypt", "s3cre", false},  {"bcrypt", "s3cret ", false}, {"bcrypt", "", false},       {"nobody", "s3cret", false},
      {"Bcrypt", "s3cret", false}, {"sha", "pa", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.check(c.user, c.password) == PasswordFile::Result::match, c.ok) << c.user << " " << c.password;
  }
  EXPECT_EQ(f.check("nobody", "s3cret"), PasswordFile::Result::unknown_user);
  EXPECT_EQ(f.check("bcrypt", "s3cre"), PasswordFile::Result::wrong_password);
  // crypt(3) reads C strings: a NUL would make "s3cret\0junk" pass as "s3cret".
  EXPECT_EQ(f.check("bcrypt", std::string("s3cret\0junk", 11)), PasswordFile::Result::wrong_password);
  EXPECT_EQ(f.check("sha", std::string(kMostPasswordBytes + 1, 'a')), PasswordFile::Result::wrong_password);
}

TEST(PasswordFile, RefusesWeakOrBrokenLinesWithFileAndLine) {
  const std::string good = "ok:" + hash_of("$6$", "pw") + "\n";
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {"plain:secret", "users:2: user 'plain': the hash is plain text,"},
      {"des:abJnggxhB/yWI", "users:2: user 'des': the hash is DES or plain text,"},
      {"md5:$apr1$abcdefgh$0123456789012345678901", "users:2: user 'md5': the hash is MD5 ($apr1$),"},
      {"md5c:$1$abcdefgh$0123456789012345678901", "users:2: user 'md5c': the hash is MD5 ($1$),"},
      {"sha1:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "users:2: user 'sha1': the hash is unsalted SHA-1 ({SHA}),"},
      {"s256:$5$abc$xyz", "users:2: user 's256': the hash is SHA-256 ($5$),"},
      {"a2a:$2a$04$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234", "the older, faulty variant"},
      {"trunc:$6$", "users:2: user 'trunc': the hash is an unsupported scheme,"},
      {"salt:$6$abcdefgh", "users:2: user 'salt': the hash is an unsupported scheme,"},
      {"cut:" + hash_of("$2b$", "pw").substr(0, 59), "users:2: user 'cut': the hash is an unsupported scheme,"},
      {"nohash:", "users:2: user 'nohash': the hash is an empty hash,"},
      {"no colon", "users:2: not user:hash"},
      {":" + hash_of("$6$", "pw"), "users:2: not user:hash"},
      {"ok:" + hash_of("$6$", "again"), "users:2: user 'ok' is named a second time"},
      {"a b:" + hash_of("$6$", "pw"), "users:2: a user name with a blank"},
  };
  for (const Case& c : cases) {
    try {
      PasswordFile::parse(good + c.line + "\n", "users");
      ADD_FAILURE() << c.line;
    } catch (const PasswordFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(PasswordFile::parse("# nobody\n", "users"), PasswordFileError);
}

TEST(PasswordFile, LoadWarnsOfAFileEveryoneMayRead) {
  const std::string path = ::testing::TempDir() + "password_file_test.users";
  {
    std::ofstream out(path, std::ios::trunc);
    out << "jane:" << hash_of("$6$", "pw") << "\n";
  }
  std::vector<std::string> warnings;
  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(PasswordFile::load(path, warnings).check("jane", "pw"), PasswordFile::Result::match);
  EXPECT_TRUE(warnings.empty());
  ::chmod(path.c_str(), 0644);
  PasswordFile::load(path, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], path + ": the password file can be read by every user of the machine (chmod o-r)");
  std::remove(path.c_str());
  EXPECT_THROW(PasswordFile::load(path, warnings), PasswordFileError);
  EXPECT_THROW(PasswordFile::load(::testing::TempDir(), warnings), PasswordFileError);  // a folder
}

// With hashes of two costs in the file, a name that is not in it must not
// always cost what the first user's hash costs: then any name slower than
// that would be known to be a user of the other cost.
TEST(PasswordFile, AMissingUserCostsWhatOneOfTheFilesCostsDoes) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 11, nullptr, 0, salt, sizeof salt), nullptr);
  const PasswordFile f = PasswordFile::parse("joe:" + hash_of("$6$", "pw") + "\njane:" + crypt_text("pw", salt) + "\n",
                                             "users");
  const auto costly = [&f](const std::string& user) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.check(user, "guess"), PasswordFile::Result::unknown_user);
    // bcrypt at cost 11 takes some 100 ms, SHA-512 at its default about 1 ms.
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(30);
  };
  unsigned slow = 0;
  const unsigned names = 16;
  for (unsigned i = 0; i < names; ++i) {
    const std::string user = "nobody" + std::to_string(i);
    const bool first = costly(user);
    slow += first;
    if (i < 3) {
      EXPECT_EQ(costly(user), first) << user << ": one name, one cost";
    }
  }
  EXPECT_GT(slow, 0u) << "every missing user cost what the first user's hash costs";
  EXPECT_LT(slow, names);
}

// What is no regular file of a bounded size is refused at once: a FIFO
// without a writer held the start (and a SIGHUP) for ever, a device or a
// runaway file was read whole into memory.
TEST(PasswordFile, LoadRefusesWhatIsNoBoundedRegularFileWithoutWaiting) {
  const std::string dir = ::testing::TempDir();
  const std::string fifo = dir + "password_file_test.fifo", huge = dir + "password_file_test.huge";
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(huge, std::ios::trunc);
  }
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMostPasswordFileBytes) + 1), 0);  // sparse
  const struct {
    std::string path, why;
  } cases[] = {
      {fifo, "a FIFO, not a regular file"},
      {"/dev/zero", "a character device, not a regular file"},
      {"/dev/null", "a character device, not a regular file"},
      {dir, "a directory, not a regular file"},
      {huge, "larger than 16777216 bytes"},
      {dir + "password_file_test.missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto loading = std::async(std::launch::async, [&c] {
      std::vector<std::string> warnings;
      try {
        PasswordFile::load(c.path, warnings);
        return std::string("loaded");
      } catch (const PasswordFileError& e) {
        return std::string(e.what());
      }
    });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": still waiting after 5 s";
      const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(loading.get(), c.path + ": cannot read the password file: " + c.why);
  }
  std::remove(fifo.c_str());
  std::remove(huge.c_str());
}

// A file of /proc says it has no size; what it holds is read all the same.
TEST(PasswordFile, LoadReadsWhatAFileWithoutASizeHolds) {
  std::vector<std::string> warnings;
  try {
    PasswordFile::load("/proc/self/cmdline", warnings);
    ADD_FAILURE() << "loaded";
  } catch (const PasswordFileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("/proc/self/cmdline:1: ", 0), 0u) << e.what();
  }
}

TEST(BasicCredentials, ReadsRfc7617AndRefusesTheRest) {
  struct Case {
    std::string field;
    bool ok;
    std::string user, password;
  };
  const Case cases[] = {
      {"Basic amFuZTpzM2NyZXQ=", true, "jane", "s3cret"},
      {"basic   amFuZTpzM2NyZXQ=  ", true, "jane", "s3cret"},
      {"BASIC amFuZTpzM2NyZXQ", true, "jane", "s3cret"},          // padding left out
      {"Basic amFuZTpwYTpzcw==", true, "jane", "pa:ss"},         // the first ':' divides
      {"Basic amFuZTo=", true, "jane", ""},
      {"Basic Y2Fmw6k6cHc=", true, "caf\xC3\xA9", "pw"},        // UTF-8 user
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"Basicam FuZTpzM2NyZXQ=", false, "", ""},
      {"Bearer amFuZTpzM2NyZXQ=", false, "", ""},
      {"Digest username=\"jane\"", false, "", ""},
      {"Basic amFuZTpzM2NyZXQ=,", false, "", ""},
      {"Basic amFu ZTpzM2NyZXQ=", false, "", ""},
      {"Basic am=uZTpzM2NyZXQ=", false, "", ""},                // padding in the middle
      {"Basic amFuZTpzM2NyZXQ===", false, "", ""},
      {"Basic amFuZQ==", false, "", ""},                        // no ':'
      {"Basic OnB3", false, "", ""},                            // ":pw", no user
      {"Basic amFuZTpwdwo=", false, "", ""},                    // "jane:pw\n"
      {"Basic amFuZQB4OnB3", false, "", ""},                    // a NUL in the user
      {"Basic " + std::string(2000, 'A'), false, "", ""},       // longer than any user and password
      {"Basic \xff\xfe", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto got = parse_basic_authorization(c.field);
    ASSERT_EQ(got.has_value(), c.ok) << c.field;
    if (got) {
      EXPECT_EQ(got->user, c.user);
      EXPECT_EQ(got->password, c.password);
    }
  }
}

TEST(BasicCredentials, ChallengeQuotesTheRealm) {
  EXPECT_EQ(basic_challenge("prjTarvel"), "WWW-Authenticate: Basic realm=\"prjTarvel\", charset=\"UTF-8\"\r\n");
  EXPECT_EQ(basic_challenge("a \"b\" \\c"), "WWW-Authenticate: Basic realm=\"a \\\"b\\\" \\\\c\", charset=\"UTF-8\"\r\n");
}

using Clock = FailureLimiter::Clock;
using std::chrono::seconds;

TEST(FailureLimiter, CoolsAnAddressPastTheBound) {
  FailureLimiter limiter({3, seconds(60), seconds(30), 64});
  const Clock::time_point t0{};
  EXPECT_FALSE(limiter.failed("10.0.0.1", t0));
  EXPECT_FALSE(limiter.failed("10.0.0.1", t0 + seconds(1)));
  EXPECT_EQ(limiter.cooling_left("10.0.0.1", t0 + seconds(1)), seconds(0));
  EXPECT_TRUE(limiter.failed("10.0.0.1", t0 + seconds(2)));  // the third begins the cooling
  EXPECT_EQ(limiter.cooling_left("10.0.0.1", t0 + seconds(2)), seconds(30));
  EXPECT_EQ(limiter.cooling_left("10.0.0.1", t0 + seconds(31)), seconds(1));
  EXPECT_EQ(limiter.cooling_left("10.0.0.2", t0 + seconds(3)), seconds(0));  // others are not touched
  // The same client over IPv4-mapped IPv6; another address of one /64.
  EXPECT_EQ(limiter.cooling_left("::ffff:10.0.0.1", t0 + seconds(3)), seconds(29));
  EXPECT_EQ(limiter.cooling_left("10.0.0.1", t0 + seconds(32)), seconds(0));
  for (int i = 0; i < 3; ++i) limiter.failed("2001:db8:1:2::1", t0);
  EXPECT_GT(limiter.cooling_left("2001:db8:1:2:ffff::9", t0), seconds(0));
  EXPECT_EQ(limiter.cooling_left("2001:db8:1:3::1", t0), seconds(0));
}

TEST(FailureLimiter, FailuresOutsideTheWindowDoNotAddUp) {
  FailureLimiter limiter({3, seconds(10), seconds(30), 64});
  const Clock::time_point t0{};
  limiter.failed("10.0.0.1", t0);
  limiter.failed("10.0.0.1", t0 + seconds(1));
  EXPECT_FALSE(limiter.failed("10.0.0.1", t0 + seconds(11)));  // a new window
  EXPECT_FALSE(limiter.failed("10.0.0.1", t0 + seconds(12)));
  EXPECT_TRUE(limiter.failed("10.0.0.1", t0 + seconds(13)));
}

TEST(FailureLimiter, MemoryStaysFixedAndCoolingAddressesSurviveAFlood) {
  FailureLimiter limiter({2, seconds(60), seconds(60), 1024});
  const std::size_t memory = limiter.memory_bytes();
  const Clock::time_point t0{};
  limiter.failed("192.0.2.1", t0);
  limiter.failed("192.0.2.1", t0);
  // 100 000 other addresses, one failure each: fewer than two a set cool.
  for (int i = 0; i < 100000; ++i) {
    const std::string a = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                          std::to_string(i & 255);
    limiter.failed(a, t0 + seconds(1));
  }
  EXPECT_EQ(limiter.memory_bytes(), memory);
  EXPECT_EQ(limiter.cooling_left("192.0.2.1", t0 + seconds(2)), seconds(58));
}

TEST(CredentialCache, RemembersVerifiedCredentialsForItsTime) {
  CredentialCache cache(64, seconds(300));
  const Clock::time_point t0{seconds(1000)};
  EXPECT_FALSE(cache.contains("jane", "pw", t0));
  cache.insert("jane", "pw", t0);
  EXPECT_TRUE(cache.contains("jane", "pw", t0 + seconds(299)));
  EXPECT_FALSE(cache.contains("jane", "pw", t0 + seconds(300)));  // expired
  // Only the same user with the same password; "ja" + "ne\0pw" is not "jane" + "pw".
  cache.insert("jane", "pw", t0);
  for (auto [user, password] : {std::pair<std::string, std::string>{"jane", "pw2"}, {"Jane", "pw"}, {"jan", "epw"},
                                {"ja", std::string("ne\0pw", 5)}}) {
    EXPECT_FALSE(cache.contains(user, password, t0)) << user;
  }
  cache.clear();
  EXPECT_FALSE(cache.contains("jane", "pw", t0));
  // More credentials than slots: the table keeps its size and new ones are found.
  for (int i = 0; i < 1000; ++i) cache.insert("u" + std::to_string(i), "pw", t0);
  EXPECT_TRUE(cache.contains("u999", "pw", t0));
  CredentialCache off(64, seconds(0));
  off.insert("jane", "pw", t0);
  EXPECT_FALSE(off.contains("jane", "pw", t0));
}

// A success from an address does not forget its failures: a caller with an
// account of its own would otherwise guess at another's password for ever,
// logging in as itself before each bound (cached, that login costs nothing).
TEST(Authenticator, ALoginOfItsOwnDoesNotResetAGuessersCount) {
  const std::string path = ::testing::TempDir() + "authenticator_reset_test.users";
  {
    std::ofstream out(path, std::ios::trunc);
    out << "jane:" << hash_of("$6$", "victim") << "\nmallory:" << hash_of("$6$", "own") << "\n";
  }
  ::chmod(path.c_str(), 0600);
  std::vector<std::string> warnings;
  Authenticator auth({path, "r", {3, seconds(60), seconds(60), 64}, seconds(300)}, warnings);
  const std::string own = basic_field("mallory:own");
  const Clock::time_point t0 = Clock::now();
  unsigned checked = 0;
  for (int i = 0; i < 10; ++i) {
    const Authenticator::Verdict guess = auth.check(basic_field("jane:guess" + std::to_string(i)), "10.0.0.9", t0);
    if (guess.refusal == AuthRefusal::wrong_password) ++checked;
    if (i % 2 == 1) auth.check(own, "10.0.0.9", t0);
  }
  EXPECT_EQ(checked, 3u) << "guesses checked past the bound of 3";
  EXPECT_EQ(auth.check(own, "10.0.0.9", t0).refusal, AuthRefusal::cooling);
  std::remove(path.c_str());
}

TEST(Authenticator, HashesOnceForTheSameCredentialsAndAgainAfterAReload) {
  const std::string path = ::testing::TempDir() + "authenticator_test.users";
  auto write = [&](const std::string& password) {
    std::ofstream out(path, std::ios::trunc);
    out << "jane:" << hash_of("$6$", password) << "\n";
    out.close();
    ::chmod(path.c_str(), 0600);
  };
  write("first");
  std::vector<std::string> warnings;
  Authenticator auth({path, "r", {3, seconds(60), seconds(60), 64}, seconds(300)}, warnings);
  const std::string first = basic_field("jane:first"), second = basic_field("jane:second");
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(auth.would_hash(first, t0));
  EXPECT_TRUE(auth.check(first, "10.0.0.1", t0).allowed);
  EXPECT_FALSE(auth.would_hash(first, t0));  // verified lately
  EXPECT_TRUE(auth.check(first, "10.0.0.1", t0).allowed);
  EXPECT_TRUE(auth.would_hash(second, t0));  // a wrong password is always hashed
  EXPECT_EQ(auth.check(second, "10.0.0.1", t0).refusal, AuthRefusal::wrong_password);
  // A new password in the file: the old one no longer passes, from the cache or otherwise.
  write("second");
  EXPECT_EQ(auth.reload(warnings), std::nullopt);
  EXPECT_EQ(auth.check(first, "10.0.0.1", t0).refusal, AuthRefusal::wrong_password);
  EXPECT_TRUE(auth.check(second, "10.0.0.1", t0).allowed);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace hosts::embedded
