/*
 * Runs a throwaway PostgreSQL cluster as a child process and talks to it through libpq.
 * Construction creates the folder, chooses the user, runs initdb to its end, writes the access
 * rules and then starts the server on a port that was free a moment before. Both initdb and the
 * server go through spawn, and reap is the timed wait for either to end. A positive pid_ means a
 * child that has not been reaped; Start and Stop rely on it to know whether there is anything to
 * do.
 */
#include "tests/support/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvel_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Binds with port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The socket is closed before returning, so the number is a candidate and not a reservation.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  if (port < 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

// A file that cannot be opened gives an empty string, so building an error message from a log does
// not itself fail.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for `pid` until `deadline`; true when it ended.
bool reap(pid_t pid, Clock::time_point deadline, int* status) {
  while (Clock::now() < deadline) {
    // WNOHANG makes waitpid return 0 while the child still runs, which leads to another 10 ms
    // sleep.
    pid_t done = ::waitpid(pid, status, WNOHANG);
    // An error, such as a pid that is no child of this process, also ends the wait: polling on
    // would not change it.
    if (done == pid || done < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::optional<fs::path> PostgresServer::FindBinaries() {
  auto has_server = [](const fs::path& dir) {
    return fs::exists(dir / "initdb") && fs::exists(dir / "postgres") && fs::exists(dir / "pg_ctl");
  };
  if (std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("pg_config --bindir 2>/dev/null", "r"), ::pclose); pipe) {
    char line[4096];
    if (std::fgets(line, sizeof line, pipe.get())) {
      std::string dir(line);
      while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
      // pg_config may name a folder without the server programs; the search then goes on below.
      if (has_server(dir)) return fs::path(dir);
    }
  }
  std::optional<fs::path> newest;
  int newest_version = -1;
  std::error_code ec;
  // With the error_code overload a missing folder gives an empty range instead of an exception.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // Compared as numbers, so 16 beats 9, which a comparison of the names would reverse. A name
    // without leading digits counts as 0.
    int version = std::atoi(entry.path().filename().c_str());
    if (version > newest_version && has_server(entry.path() / "bin")) {
      newest_version = version;
      newest = entry.path() / "bin";
    }
  }
  return newest;
}

PostgresServer::PostgresServer(fs::path binaries, bool durable) : binaries_(std::move(binaries)), durable_(durable) {
  std::string pattern = (fs::temp_directory_path() / "tarvel-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // The destructor does not run for an object whose constructor throws, so the folder has to be
  // removed here.
  try {
    set_up();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw;
  }
}

void PostgresServer::set_up() {
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (!user) throw std::runtime_error("running as root and there is no user 'postgres' to run the server as");
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    switch_user_ = true;
    // mkdtemp makes the folder accessible to its owner alone, here root, so the server's user
    // could not enter it otherwise.
    if (::chown(folder_.c_str(), uid_, gid_) != 0) throw std::runtime_error("cannot hand " + folder_.string() + " over");
  }
  run_as_server_user("initdb", {(binaries_ / "initdb").string(), "-D", (folder_ / "data").string(), "-U", "postgres",
                                "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"});
  {
    std::ofstream hba(folder_ / "data" / "pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\n"
           "host all app 127.0.0.1/32 scram-sha-256\n"
           "host all all 127.0.0.1/32 trust\n";
  }
  // Another program may take the free port before the server binds it.
  for (int attempt = 1;; ++attempt) {
    port_ = free_loopback_port();
    try {
      Start();
      return;
    } catch (const std::runtime_error&) {
      // Any start failure is retried with a new port, not just a port clash; the third one reaches
      // the caller.
      if (attempt == 3) throw;
    }
  }
}

PostgresServer::~PostgresServer() {
  // The server must have ended before its data folder is removed.
  Stop();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

pid_t PostgresServer::spawn(const std::vector<std::string>& argv, const fs::path& log) const {
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the change of user; O_APPEND keeps the output of earlier starts in the same
    // log.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // The order matters: after setuid gives up root, the process may no longer change its groups.
    if (switch_user_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
    // Set after the change of user, which clears it: the server shuts down
    // at once when the thread that started it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // A parent that ended before prctl took effect sends no signal, but the child then has another
    // parent and leaves here.
    if (::getppid() != parent) ::_exit(1);
    if (::chdir(folder_.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void PostgresServer::run_as_server_user(const std::string& what, const std::vector<std::string>& argv) const {
  const fs::path log = folder_ / (what + ".log");
  pid_t pid = spawn(argv, log);
  int status = 0;
  // A child killed after 60 seconds ended by a signal, so WIFEXITED is false below and the timeout
  // is reported as a failure with the log.
  if (!reap(pid, Clock::now() + std::chrono::seconds(60), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed: " + read_file(log));
}

void PostgresServer::Start() {
  if (pid_ > 0) return;
  std::vector<std::string> argv = {(binaries_ / "postgres").string(),
                                   "-D", (folder_ / "data").string(),
                                   "-k", folder_.string(),
                                   "-p", std::to_string(port_),
                                   "-c", "listen_addresses=127.0.0.1",
                                   "-c", "max_connections=40",
                                   "-c", "shared_buffers=16MB"};
  if (!durable_)
    for (const char* setting : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"})
      argv.insert(argv.end(), {"-c", setting});
  pid_t pid = spawn(argv, folder_ / "server.log");
  // Set before the first ping, so that Stop can end a server that never becomes ready.
  pid_ = pid;
  const std::string ping = ConnectionString() + " connect_timeout=2";
  auto deadline = Clock::now() + std::chrono::seconds(30);
  // PQping reports OK only once the server accepts connections; while it is still starting up, the
  // loop goes on.
  while (PQping(ping.c_str()) != PQPING_OK) {
    int status = 0;
    bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (ended) pid_ = -1;  // reaped: nothing left to stop
    if (ended || Clock::now() > deadline) {
      // Does nothing if the child was reaped above; after a timeout it shuts the server down.
      Stop();
      throw std::runtime_error("the PostgreSQL server did not start: " + read_file(folder_ / "server.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PostgresServer::Stop() {
  if (pid_ <= 0) return;
  int status = 0;
  ::kill(pid_, SIGINT);  // fast shutdown
  // Each step is harsher: 15 seconds for the fast shutdown, 5 for the immediate one, then SIGKILL
  // and a wait without limit.
  if (!reap(pid_, Clock::now() + std::chrono::seconds(15), &status)) {
    ::kill(pid_, SIGQUIT);  // immediate shutdown
    if (!reap(pid_, Clock::now() + std::chrono::seconds(5), &status)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
}

std::string PostgresServer::ConnectionString() const {
  // libpq takes a host that begins with a slash as the folder of the Unix socket; the port is part
  // of the socket's file name.
  return "host=" + folder_.string() + " port=" + std::to_string(port_) + " user=postgres dbname=postgres";
}

std::string PostgresServer::TcpConnectionString(const std::string& user, const std::string& password) const {
  std::string s = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user + " dbname=postgres";
  if (!password.empty()) s += " password=" + password;
  return s;
}

std::string PostgresServer::Query(const std::string& sql) const {
  // A failed connection still yields an object, which holds the error text and needs PQfinish.
  std::unique_ptr<PGconn, void (*)(PGconn*)> connection(PQconnectdb(ConnectionString().c_str()), PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(connection.get()));
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection.get(), sql.c_str()), PQclear);
  auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    throw std::runtime_error("\"" + sql + "\" failed: " + PQerrorMessage(connection.get()));
  std::string rows;
  // A command without rows gives an empty string. NULL reads as an empty field: the rows (1, 2)
  // and (3, NULL) become "1|2|\n3||\n".
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    for (int f = 0; f < PQnfields(result.get()); ++f)
      rows += std::string(PQgetvalue(result.get(), r, f)) + "|";
    rows += "\n";
  }
  return rows;
}

}  // namespace tarvel_test
