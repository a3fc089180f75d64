#include "hosts/embedded/body_spool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace he = hosts::embedded;

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Writes `body` into the spool in pieces of at most `piece` bytes, as the
// parser does: room(), then commit() of what it wrote.
void fill(he::BodySpool& spool, const std::string& body, std::size_t piece, uint64_t expected) {
  std::size_t done = 0;
  while (done < body.size()) {
    auto room = spool.room(std::min(piece, body.size() - done), expected);
    ASSERT_FALSE(room.empty());
    std::copy_n(body.data() + done, room.size(), room.data());
    ASSERT_TRUE(spool.commit(room.size()));
    done += room.size();
  }
}

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/body-spool-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { ::rmdir(path.c_str()); }
};

}  // namespace

// Sizes around the memory bound and the file's write buffer, written in
// pieces of several sizes, with and without the length known: what is read
// back, from any position and in any piece size, is the body.
TEST(BodySpool, KeepsTheFirstBytesInMemoryAndTheRestInAnUnnamedFile) {
  constexpr std::size_t kBound = 64 * 1024;
  ScratchDir dir;
  struct Case {
    std::size_t size, piece;
    bool length_known;
  };
  const Case cases[] = {{0, 100, true},           {1, 100, false},          {kBound - 1, 4096, true},
                        {kBound, 7000, false},    {kBound + 1, 7000, true}, {kBound + 16 * 1024, 16 * 1024, false},
                        {3 * 1024 * 1024 + 5, 65536, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    he::BodySpool spool(kBound, dir.path);
    const std::string body = pattern(c.size);
    fill(spool, body, c.piece, c.length_known ? c.size : 0);
    EXPECT_EQ(spool.size(), c.size);
    EXPECT_EQ(spool.in_file(), c.size > kBound);
    EXPECT_LE(spool.memory_held(), kBound + 16 * 1024);
    EXPECT_EQ(spool.memory_size(), std::min(c.size, kBound));
    if (c.size > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(spool.memory()), spool.memory_size()),
                body.substr(0, kBound));
    }
    EXPECT_EQ(entries(dir.path), 0u);  // the file has no name
    for (std::size_t read_piece : {std::size_t{1000}, std::size_t{65536}}) {
      std::string back;
      std::vector<char> buf(read_piece);
      for (uint64_t pos = 0;;) {
        const long n = spool.read(pos, buf.data(), buf.size());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        back.append(buf.data(), static_cast<std::size_t>(n));
        pos += static_cast<uint64_t>(n);
      }
      EXPECT_TRUE(back == body) << "read back in pieces of " << read_piece;
    }
    spool.clear();
    EXPECT_EQ(spool.size(), 0u);
    EXPECT_EQ(spool.memory_held(), 0u);
    EXPECT_FALSE(spool.in_file());
  }
}

TEST(BodySpool, ABodyBeyondMemoryFailsWhenNoFileCanBeMade) {
  const std::string missing = "/nonexistent-folder-for-body-spool";  // the spool keeps a reference
  he::BodySpool spool(1024, missing);
  const std::string body = pattern(1024);
  fill(spool, body, 512, 0);
  EXPECT_TRUE(spool.room(100).empty());
  EXPECT_EQ(spool.size(), 1024u);
}
