// Several processes, each with its own TClientDataSetZARN applying every
// change at once to one PostgreSQL table: a stale edit is a conflict and
// overwrites nothing, and concurrent inserts lose neither a row nor an
// audit entry.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rtl/string_list.h"
#include "tests/support/postgres_shared.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One zarn_pg_client process: commands go to its stdin, one answer line
// comes back per command. Killed if still running when destroyed.
class Client {
 public:
  Client(const fs::path& dir, const std::string& connection, const std::string& table) {
    // Close-on-exec, so that no later client holds this one's input open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::execl(ZARN_PG_CLIENT, ZARN_PG_CLIENT, dir.c_str(), connection.c_str(), table.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Client() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next answer line; "" after `deadline`.
  std::string answer(Clock::time_point deadline) {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[512];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string ask(const std::string& command, std::chrono::seconds within = std::chrono::seconds(20)) {
    send(command);
    return answer(Clock::now() + within);
  }
  // Ends its input and returns its exit status (-1: killed after the deadline).
  int finish(Clock::time_point deadline) {
    ::close(to_);
    to_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      ::usleep(5000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

fs::path subdir(const fs::path& parent, const std::string& name) {
  fs::create_directory(parent / name);
  return parent / name;
}

// The audit entries of a log: each entry's lines after its timestamp.
std::vector<std::vector<std::string>> entries(const fs::path& log) {
  platform::rtl::TStringList lines;
  lines.SetText(tarvel_test::ReadBytes(log));
  std::vector<std::vector<std::string>> found;
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    if (lines[i] == std::string(56, '_')) {
      found.emplace_back();
      ++i;  // the timestamp
    } else if (!found.empty()) {
      found.back().push_back(lines[i]);
    }
  }
  return found;
}

TEST(ZarnOnPostgreSQL, AStaleEditFromAnotherProcessIsAConflictAndTheFirstValueStays) {
  TARVEL_REQUIRE_POSTGRES(server);
  tarvel_test::ScratchDir dir;
  server->Query("CREATE TABLE conflito (codigo serial PRIMARY KEY, nome text NOT NULL);"
                "INSERT INTO conflito (nome) VALUES ('Ana'), ('Bruno')");
  Client first(subdir(dir.path(), "first"), server->TcpConnectionString(), "conflito");
  Client second(subdir(dir.path(), "second"), server->TcpConnectionString(), "conflito");
  ASSERT_EQ(first.ask("open"), "rows 2");
  ASSERT_EQ(second.ask("open"), "rows 2");  // both hold Ana as she was

  EXPECT_EQ(first.ask("edit 1 Ana-do-primeiro"), "ok pending 0");
  EXPECT_EQ(second.ask("edit 1 Ana-do-segundo"),
            "conflict Record not found or changed by another user pending 1");
  EXPECT_EQ(server->Query("SELECT nome FROM conflito ORDER BY codigo"), "Ana-do-primeiro|\nBruno|\n");
  // The refused edit stays in the second one's change log, and with no error
  // tolerated each later apply of it fails on that edit first: its next edit
  // waits in the log too, and nothing of either reaches the table.
  EXPECT_EQ(second.ask("edit 2 Bruno-do-segundo"), "conflict Record not found or changed by another user pending 2");
  EXPECT_EQ(server->Query("SELECT nome FROM conflito ORDER BY codigo"), "Ana-do-primeiro|\nBruno|\n");

  auto deadline = Clock::now() + std::chrono::seconds(20);
  EXPECT_EQ(first.finish(deadline), 0);
  EXPECT_EQ(second.finish(deadline), 0);
  // Each audit log holds its own component's edits, the refused one included.
  using Lines = std::vector<std::vector<std::string>>;
  EXPECT_EQ(entries(dir.path() / "first" / "LogClientes.txt"), (Lines{{"  nome = Ana-do-primeiro"}}));
  EXPECT_EQ(entries(dir.path() / "second" / "LogClientes.txt"),
            (Lines{{"  nome = Ana-do-segundo"}, {"  nome = Bruno-do-segundo"}}));
}

TEST(ZarnOnPostgreSQL, FourProcessesInsertingAtOnceLoseNoRowAndNoAuditEntry) {
  TARVEL_REQUIRE_POSTGRES(server);
  tarvel_test::ScratchDir dir;
  server->Query("CREATE TABLE insercoes (codigo serial PRIMARY KEY, nome text NOT NULL UNIQUE)");
  const std::vector<std::string> tags = {"a", "b", "c", "d"};
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    clients.push_back(std::make_unique<Client>(dir.path(), server->TcpConnectionString(), "insercoes"));
    ASSERT_EQ(clients.back()->ask("open"), "rows 0");
  }
  for (std::size_t i = 0; i < tags.size(); ++i) clients[i]->send("insert 250 " + tags[i]);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  for (auto& client : clients) EXPECT_EQ(client->answer(deadline), "inserted 250 pending 0");
  for (auto& client : clients) EXPECT_EQ(client->finish(deadline), 0);

  EXPECT_EQ(server->Query("SELECT count(*), count(DISTINCT codigo), min(codigo), max(codigo) FROM insercoes"),
            "1000|1000|1|1000|\n");
  for (const std::string& tag : tags)
    EXPECT_EQ(server->Query("SELECT count(*) FROM insercoes WHERE nome LIKE '" + tag + "-%'"), "250|\n") << tag;
  // The four components share one name and one directory: one log, every entry complete.
  auto log = entries(dir.path() / "LogClientes.txt");
  ASSERT_EQ(log.size(), 1000u);
  std::map<std::string, int> per_tag;
  for (const auto& entry : log) {
    ASSERT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry[0], "  REGISTRO INSERIDO");
    EXPECT_EQ(entry[1], "  + codigo = ");  // written before the database assigned it
    ++per_tag[entry[2].substr(std::string("  + nome = ").size(), 1)];
  }
  EXPECT_EQ(per_tag, (std::map<std::string, int>{{"a", 250}, {"b", 250}, {"c", 250}, {"d", 250}}));
}

}  // namespace
