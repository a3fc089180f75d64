#pragma once
// A scratch PostgreSQL server for tests and benchmarks: a fresh cluster in a
// temporary folder (initdb), listening on a Unix socket in that folder and
// on a free port of 127.0.0.1, run as the unprivileged user `postgres` when
// the caller is root (the server refuses to run as root), stopped by its PID
// and removed with its folder at the end. The server dies with the thread
// that started it, so a crashed test leaves nothing running.
//
// Local connections and TCP connections as `postgres` need no password; the
// role `app`, which the tests may create, must give its password over TCP.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvel_test {

class PostgresServer {
 public:
  // The folder of initdb, pg_ctl and postgres: the one of `pg_config
  // --bindir` on the PATH, else the newest /usr/lib/postgresql/N/bin.
  static std::optional<std::filesystem::path> FindBinaries();

  // initdb and start; std::runtime_error with the server's log when either
  // fails. Tests do without the flushes to disk that make a commit durable;
  // `durable` keeps them, for benchmarks.
  explicit PostgresServer(std::filesystem::path binaries, bool durable = false);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Fast shutdown (clients are disconnected), then the same cluster on the
  // same port again.
  void Stop();
  void Start();

  int Port() const noexcept { return port_; }
  // Through the Unix socket, as `postgres`, database `postgres`.
  std::string ConnectionString() const;
  // Through 127.0.0.1, as `user` (with `password` when not empty).
  std::string TcpConnectionString(const std::string& user = "postgres", const std::string& password = "") const;

  // Runs `sql` through a connection of its own; the rows of the last
  // statement, each field followed by "|" and each row by "\n".
  // std::runtime_error with the server's message on failure.
  std::string Query(const std::string& sql) const;

 private:
  void set_up();  // initdb, access rules, the first start
  // Runs argv as the server's user in the folder, output to `log`.
  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) const;
  void run_as_server_user(const std::string& what, const std::vector<std::string>& argv) const;

  std::filesystem::path binaries_;
  std::filesystem::path folder_;  // the socket; data/ the cluster; server.log
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switch_user_ = false;
  bool durable_ = false;
};

}  // namespace tarvel_test
