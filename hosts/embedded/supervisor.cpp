/*
 * Keeps a group of worker processes serving on shared listening sockets and replaces those that
 * crash, hang or reach a recycling limit. One loop in run() polls signals, a wake-up descriptor
 * and the workers' channels, then calls tick() for what depends on time; the worker list belongs
 * to that thread alone. The admin listener's thread only asks for a scrape or reads the readiness
 * flag. A worker is born in spawn(), reports through on_message(), is asked to finish by drain()
 * and is removed by on_end() once reap() has collected it. Reload and upgrade start the successors
 * first and drain the old workers when those serve.
 */
#include "hosts/embedded/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "hosts/embedded/admin_server.h"
#include "hosts/embedded/fallback_responder.h"
#include "hosts/embedded/listeners.h"
#include "hosts/embedded/metrics.h"
#include "hosts/embedded/process_metrics.h"
#include "hosts/embedded/systemd.h"
#include "hosts/embedded/worker_channel.h"
#include "hosts/embedded/worker_process.h"

extern char** environ;

namespace hosts::embedded {

// Records a crash and tells whether another worker may be started. With a limit of 3 and a window
// of 10 s, crashes at 0, 4 and 9 s make the third call return false; at 0, 4 and 11 s the first
// has left the window, two remain and the answer is true. The crash that reaches the limit is thus
// itself refused, and a limit of 1 allows no restart.
bool CrashBudget::crash(Clock::time_point now) {
  std::erase_if(times_, [&](Clock::time_point t) { return now - t >= window_; });
  times_.push_back(now);
  return times_.size() < limit_;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The interval between pings, and between the memory checks. The loop wakes at least about every
// 50 ms, so a beat falls on the first tick() at or after its time.
constexpr auto kHeartbeat = milliseconds(250);
// A worker that has not said it serves by then failed to start.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// How long a scrape waits for the workers' answers (a worker that has not
// answered by then is summed with its last counts).
constexpr auto kScrapeWait = milliseconds(2000);
// Beyond --grace: the worker's own wait for its connections, then exit.
constexpr auto kDrainSlack = std::chrono::seconds(4);

using Restart = WorkerRestart;

// What the supervisor knows of one process. It starts neither ready nor draining; ready is set by
// the worker's own message, and draining, once set, stays set until the process ends. Workers
// refer to each other by pid, not by pointer, since the other one may be gone by the time it is
// looked up.
struct Worker {
  unsigned slot = 0;
  unsigned generation = 0;
  pid_t pid = -1;
  int channel = -1;
  Clock::time_point started;
  bool ready = false;
  bool draining = false;
  bool retiring = false;  // its replacement is starting
  std::optional<pid_t> replaces;  // drained once this one serves
  Restart reason = Restart::crash;  // why the one it replaces goes
  std::optional<Clock::time_point> after_end;  // when the worker it stands in for ended
  std::optional<Clock::time_point> kill_at;
  WorkerCounts counts;  // the last it sent
  std::string failure;  // why it could not start, as it said
  std::string serving;  // the request line of the call that faulted, as it said
  double requests = 0;
  int64_t in_flight = 0;  // calls, as it last said
  Clock::time_point progress;  // last time its count moved, or it had no call in flight
  bool ping_outstanding = false;
  Clock::time_point ping_sent;
};

// Expects a status from waitpid() of a child that has ended. sigabbrev_np() gives null for a
// signal it has no name for, and then only the number is shown: signal 11 reads "was ended by
// signal 11 (SIGSEGV)".
std::string describe_status(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "was ended by signal " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "") +
           (WCOREDUMP(status) ? ", core dumped" : "");
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

std::string seconds_text(milliseconds ms) {
  std::string out;
  append_sample_value(out, static_cast<double>(ms.count()) / 1000);
  return out;
}

// A client's bytes as a log line may show them.
std::string printable(std::string_view text) {
  // Quote and backslash are escaped along with control and non-ASCII bytes, so the text can
  // neither end the quoted part of a log line nor start a new one, and an escape cannot be
  // mistaken for bytes the client sent. A newline becomes \x0A, a quote \x22.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// The second field of statm is the resident size in pages: 1000 pages of 4096 bytes give 4096000.
// Nothing is returned when the file cannot be read, for instance because the process has ended.
std::optional<uint64_t> resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The descriptors a child gets, in order from 3 (the channel, the plain
// listeners, the TLS ones, the admin listener), and the setup naming them.
std::pair<WorkerSetup, std::vector<int>> handover(int channel, const std::vector<int>& plain,
                                                  const std::vector<int>& tls, int admin) {
  WorkerSetup setup;
  std::vector<int> fds{channel};
  setup.channel = 3;
  // The numbers must follow the order of fds, because start_program() puts fds[i] at 3 + i. With
  // two plain listeners, one TLS listener and an admin listener, the channel is 3, plain is {4,
  // 5}, tls is {6} and admin is 7. Without an admin listener its place is left out.
  int next = 4;
  for (int fd : plain) {
    fds.push_back(fd);
    setup.plain.push_back(next++);
  }
  for (int fd : tls) {
    fds.push_back(fd);
    setup.tls.push_back(next++);
  }
  if (admin >= 0) {
    fds.push_back(admin);
    setup.admin = next;
  }
  return {std::move(setup), std::move(fds)};
}

// Starts program with argv0 and args, this environment with variable set to
// value, fds[i] as its descriptor 3 + i (every fd 100 or more, so that none
// is overwritten before it is copied) and no signal blocked. The pid, or -1
// with the reason in error.
pid_t start_program(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                    std::string_view variable, const std::string& value, const std::vector<int>& fds,
                    std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the new descriptor without the close-on-exec flag, so these copies survive into
  // the program even when the originals are marked to close.
  for (std::size_t i = 0; i < fds.size(); ++i) posix_spawn_file_actions_adddup2(&actions, fds[i], 3 + static_cast<int>(i));
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The supervisor blocks the signals it reads through its signalfd, and a child inherits the
  // mask. Without this reset a worker would start with SIGTERM and the others blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const std::string prefix = std::string(variable) + "=";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // An inherited value of the same variable is dropped, so that the child finds exactly one. The
    // prefix includes the "=", so a longer name that merely begins alike is kept.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(prefix + value);
  std::vector<char*> envp;
  // Pointers are taken only after env_text is complete: growing the vector could move its strings
  // and leave earlier pointers dangling. argv below is built in the same order for the same
  // reason.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{argv0};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so the text comes from that
  // result.
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    error = std::strerror(failed);
    return -1;
  }
  return pid;
}

// Called in the constructor, while the link still names the file as it was started. After the file
// is replaced or removed, Linux shows the old path with " (deleted)" added, which could not be
// started for an upgrade.
std::string own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// The state of the supervising process. All of it belongs to the thread in run(), except what is
// used under mutex_ and the atomic ready_, which the admin listener's thread reads. Three
// transitions exclude or limit one another: reload_ while a new generation starts, upgrade_ while
// a new program starts, and stopping_, which is never cleared.
class Supervisor {
 public:
  Supervisor(Options options, std::vector<std::string> args, std::string default_config, const WorkerSetup* taking_over)
      : options_(std::move(options)), args_(std::move(args)), default_config_(std::move(default_config)),
        budget_(options_.restart_limit, options_.restart_window), executable_(own_executable()) {
    if (taking_over) {
      handed_over_ = *taking_over;
      // Continues the numbering of the program being replaced; the floor of 1 covers a setup that
      // carries generation 0.
      serving_generation_ = newest_generation_ = std::max(1u, taking_over->generation);
    }
  }

  int run();

 private:
  void bind_listeners();
  // The new worker; null when it could not be started (said why).
  Worker* spawn(unsigned generation, std::optional<Clock::time_point> after_end);
  void on_signal(int sig);
  void on_message(Worker& w);
  void reap();
  void on_end(std::list<Worker>::iterator it, int status);
  void on_ready(Worker& w);
  void drain(Worker& w);
  void tick(Clock::time_point now);
  void replace(Worker& w, Restart reason, const std::string& why);
  void reload();
  void reload_failed(const std::string& reason);
  void begin_stop(int sig);
  void upgrade();
  void on_upgrade_ready();
  void publish_scrape();
  std::string scrape();
  void update_readiness();
  std::string log_name(const Worker& w) const {
    return "worker " + std::to_string(w.slot) + " (pid " + std::to_string(w.pid) + ")";
  }
  unsigned serving() const {
    return static_cast<unsigned>(std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.ready && !w.draining; }));
  }
  Worker* find(pid_t pid) {
    for (auto& w : workers_) {
      if (w.pid == pid) return &w;
    }
    return nullptr;
  }
  void say(const std::string& line) {
    std::cerr << "isapi-host: " << line << "\n";
    std::cerr.flush();
  }
  void status_to_manager() {
    notify_service_manager("STATUS=serving with " + std::to_string(serving()) + " workers, generation " +
                           std::to_string(serving_generation_));
  }

  Options options_;
  std::vector<std::string> args_;
  std::string default_config_;
  CrashBudget budget_;
  std::string executable_;  // the program file, for SIGUSR2
  std::optional<WorkerSetup> handed_over_;
  // A new program started by SIGUSR2, until it serves or fails.
  struct Upgrade {
    pid_t pid;
    int ready;  // its pipe: a byte when it serves, the end when it ends
    Clock::time_point deadline;
  };
  std::optional<Upgrade> upgrade_;
  bool handed_off_ = false;  // the new program serves: this one drains
  std::vector<int> plain_, tls_;
  // A list, because a Worker& or Worker* must stay valid while others are added or removed:
  // replace() appends through spawn() while tick() is iterating and still holds its reference.
  std::list<Worker> workers_;
  unsigned next_slot_ = 1;
  unsigned serving_generation_ = 1;
  // The highest number given to a reload. It runs ahead of serving_generation_ while one is
  // starting and stays ahead after a failure, so with generation 1 serving and 2 failed, the next
  // attempt is 3.
  unsigned newest_generation_ = 1;
  bool started_ = false;  // the first generation served
  bool rapid_failed_ = false;
  bool stopping_ = false;
  int exit_status_ = 0;
  std::optional<Clock::time_point> stop_drain_until_;
  struct PendingReload {
    unsigned generation;
    Options options;
    Clock::time_point deadline;
  };
  // Set from the start of the new workers until they all serve or one fails. Its options take
  // effect only on success, and replace() holds back meanwhile.
  std::optional<PendingReload> reload_;
  std::unique_ptr<FallbackResponder> fallback_;
  std::unique_ptr<AdminServer> admin_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  Clock::time_point next_heartbeat_;

  // What ended workers counted.
  MetricSnapshot kept_;
  // Ended workers' counts are carried here and in kept_, so the totals do not drop when a process
  // goes.
  double kept_log_errors_ = 0;
  std::array<uint64_t, kWorkerRestartLabels.size()> restarts_{};

  // Shared with the admin listener's thread.
  std::mutex mutex_;
  std::condition_variable scraped_;
  // Both under mutex_. Each scrape() takes the next number from the first and waits until the
  // second has reached it, so one publication can satisfy several waiting callers.
  uint64_t scrape_wanted_ = 0, scrape_done_ = 0;
  std::string scrape_text_;
  std::atomic<bool> ready_{false};
  // The scrape being gathered on this thread.
  std::optional<Clock::time_point> scrape_deadline_;
  // The value of scrape_wanted_ when gathering began. A request that comes later has a higher
  // number and is not taken as answered by this one.
  uint64_t scrape_target_ = 0;
  std::vector<pid_t> scrape_waiting_;
};

// Three sources in order of precedence: sockets from the supervisor being replaced, plain sockets
// inherited at the start, and addresses to bind. The first brings the TLS listeners too, so it
// returns early; inherited plain sockets still leave the TLS addresses to be bound here.
void Supervisor::bind_listeners() {
  if (handed_over_) {
    for (int fd : handed_over_->plain) plain_.push_back(move_high(fd));
    for (int fd : handed_over_->tls) tls_.push_back(move_high(fd));
    return;
  }
  if (!options_.inherited_sockets.empty()) {
    for (int fd : options_.inherited_sockets) plain_.push_back(move_high(fd));
  } else {
    for (const auto& l : options_.listen) plain_.push_back(bind_listener(l, options_.reuse_port, "--listen"));
  }
  for (const auto& l : options_.listen_tls) tls_.push_back(bind_listener(l, options_.reuse_port, "--listen-tls"));
}

Worker* Supervisor::spawn(unsigned generation, std::optional<Clock::time_point> after_end) {
  int mine = -1, child_end = -1;
  try {
    auto [ours, theirs] = make_worker_channel();
    mine = ours;
    // Moved out of the low numbers, because the copies made for the child begin at 3 and could
    // otherwise overwrite this descriptor before it is copied.
    child_end = move_high(theirs);
  } catch (const std::exception& e) {
    if (mine >= 0) ::close(mine);
    say(std::string("cannot start a worker: ") + e.what());
    return nullptr;
  }
  // Workers get no admin listener (-1): their counts reach the admin page through the channel.
  auto [setup, fds] = handover(child_end, plain_, tls_, -1);
  setup.generation = generation;
  // Slot numbers are not reused; a replacement gets a new one, and a failed start uses one up as
  // well.
  setup.slot = next_slot_++;
  // The workers run this very program, even when its file has been
  // replaced since.
  std::string error;
  const pid_t pid = start_program("/proc/self/exe", "isapi-host", args_, kWorkerEnvironment,
                                  format_worker_setup(setup), fds, error);
  ::close(child_end);
  if (pid < 0) {
    ::close(mine);
    say("cannot start a worker: " + error);
    return nullptr;
  }
  Worker& w = workers_.emplace_back();
  w.slot = setup.slot;
  w.generation = generation;
  w.pid = pid;
  w.channel = mine;
  w.started = Clock::now();
  w.progress = w.started;
  w.after_end = after_end;
  return &w;
}

// To be called after any change to the flags or the workers it reads. Readiness needs at least one
// worker that is ready and not draining, and ends as soon as a stop begins, even while requests
// are still served during the drain delay.
void Supervisor::update_readiness() {
  const bool ready = !stopping_ && !rapid_failed_ && !stop_drain_until_ && serving() > 0;
  ready_ = ready;
  // Once restarts are given up and the last worker no longer serves, the plain listeners are
  // answered from this process. The window in seconds is passed as the retry time, raised to 1 if
  // it rounds down to 0.
  if (rapid_failed_ && serving() == 0 && !fallback_ && !stopping_) {
    const auto retry = std::chrono::duration_cast<std::chrono::seconds>(options_.restart_window).count();
    fallback_ = std::make_unique<FallbackResponder>(plain_, static_cast<unsigned>(std::max<long long>(1, retry)));
  }
}

// Handles a worker's word that it serves, which is the moment its predecessors may go. A single
// replacement drains the worker it stands in for; a reload waits until its whole generation is
// ready before it drains the others.
void Supervisor::on_ready(Worker& w) {
  w.ready = true;
  const auto now = Clock::now();
  std::string line = log_name(w) + " of generation " + std::to_string(w.generation) + " serving, " +
                     std::to_string(ms_between(w.started, now)) + " ms after its start";
  if (w.after_end) line += ", " + std::to_string(ms_between(*w.after_end, now)) + " ms after the worker it replaces ended";
  say(line);
  if (w.replaces) {
    // The old worker may have ended by itself meanwhile; then there is nothing to drain and no
    // planned restart to count.
    if (Worker* old = find(*w.replaces)) {
      ++restarts_[static_cast<std::size_t>(w.reason)];
      drain(*old);
    }
  }
  if (reload_ && w.generation == reload_->generation) {
    // Looking only at the workers in the list is enough: reload() starts all of them before
    // another message is read, and one that ends before it serves makes the reload fail.
    const bool all = std::all_of(workers_.begin(), workers_.end(), [&](const Worker& x) {
      return x.generation != reload_->generation || x.ready;
    });
    if (all) {
      for (auto& old : workers_) {
        if (old.generation != reload_->generation && !old.draining) {
          ++restarts_[static_cast<std::size_t>(Restart::reload)];
          drain(old);
        }
      }
      serving_generation_ = reload_->generation;
      // From here on the new settings rule. The crash history starts empty with the new limits,
      // which also lets a supervisor that had given up restart workers again.
      options_ = std::move(reload_->options);
      budget_ = CrashBudget(options_.restart_limit, options_.restart_window);
      reload_.reset();
      if (rapid_failed_) say("the new workers serve: crashed workers are restarted again");
      rapid_failed_ = false;
      fallback_.reset();
      say("reload: generation " + std::to_string(serving_generation_) + " serving with " +
          std::to_string(serving()) + " workers");
      notify_service_manager("READY=1");
    }
  }
  if (!started_ && serving() >= options_.processes) {
    started_ = true;
  }
  update_readiness();
  status_to_manager();
}

// Asks the worker to finish and sets the time at which tick() kills it. A second call changes
// nothing, so the deadline is not pushed back. With a grace of 30 s the kill comes after 34 s.
void Supervisor::drain(Worker& w) {
  if (w.draining) return;
  w.draining = true;
  w.kill_at = Clock::now() + options_.grace + kDrainSlack;
  send_worker_message(w.channel, WorkerMessage::drain);
}

void Supervisor::on_message(Worker& w) {
  for (;;) {
    bool would_block = false;
    // Reads until nothing more is to be had. An empty channel and a closed one are treated alike,
    // since the end of a worker is learned from SIGCHLD and not from here.
    auto m = receive_worker_message(w.channel, false, &would_block);
    if (!m) return;
    switch (m->kind) {
      case WorkerMessage::ready:
        on_ready(w);
        break;
      case WorkerMessage::failed:
        w.failure = m->text;
        break;
      case WorkerMessage::serving:
        w.serving = m->text;
        break;
      case WorkerMessage::metrics: {
        auto counts = decode_counts(m->text);
        // Counts that cannot be decoded are ignored, so a ping stays unanswered and the hung check
        // goes on counting.
        if (!counts) break;
        w.counts = *counts;
        w.ping_outstanding = false;
        const auto& slots = w.counts.counted.slots;
        constexpr MetricId requests_id = metric_id("isapi_host_http_requests_total");
        uint64_t requests = 0;
        // The slots of one metric, one for each label combination, run from its offset up to the
        // offset of the next metric; their sum is the worker's total of requests.
        for (std::size_t k = metric_layout::kCounted[requests_id]; k < metric_layout::kCounted[requests_id + 1]; ++k) {
          requests += slots[k];
        }
        const auto in_flight =
            static_cast<int64_t>(slots[metric_layout::kCounted[metric_id("isapi_host_extension_calls_in_flight")]]);
        // Any change in the total is progress, and so is having no call in flight; an idle worker
        // therefore never looks stuck. Must come before w.requests is overwritten with the new
        // total.
        if (static_cast<double>(requests) != w.requests || in_flight <= 0) w.progress = Clock::now();
        w.requests = static_cast<double>(requests);
        w.in_flight = in_flight;
        std::erase(scrape_waiting_, w.pid);
        break;
      }
      default:
        break;
    }
  }
}

// Starts a successor in the same generation and marks w as retiring. A recycled worker goes on
// serving until on_ready() of the successor drains it; a hung one is drained at once. Does nothing
// during a reload, which replaces the old workers anyway, or during a stop.
void Supervisor::replace(Worker& w, Restart reason, const std::string& why) {
  if (w.retiring || w.draining || reload_ || stopping_) return;
  say(log_name(w) + " " + why + ": replacing it");
  w.retiring = true;
  Worker* fresh = spawn(w.generation, std::nullopt);
  if (fresh == nullptr) {
    w.retiring = false;  // tried again at the next check
    return;
  }
  fresh->replaces = w.pid;
  fresh->reason = reason;
  if (reason == Restart::hung) {
    // Its calls may never end: the replacement does not wait to serve.
    ++restarts_[static_cast<std::size_t>(reason)];
    // Counted just above; with the link left in place, on_ready() would count the same restart a
    // second time if w were still there.
    fresh->replaces.reset();
    drain(w);
  }
}

// Several children may end behind a single SIGCHLD, because pending signals of one kind merge. It
// therefore collects until waitpid() returns 0 (children left, none ended) or -1 (no children
// left).
void Supervisor::reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (upgrade_ && pid == upgrade_->pid) {
      say("SIGUSR2: upgrade failed: the new program (pid " + std::to_string(pid) + ") " + describe_status(status) +
          " before it served; this one keeps serving");
      ::close(upgrade_->ready);
      upgrade_.reset();
      notify_service_manager("READY=1\nSTATUS=upgrade failed");
      continue;
    }
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->pid == pid) {
        on_end(it, status);
        // on_end() has erased this element, so the iterator must not be advanced.
        break;
      }
    }
  }
}

// Takes an ended worker out of the list and decides what follows. A draining one was expected to
// go. One that fails before the first generation is up stops the whole program, and one of a
// starting reload fails that reload. The rest count as crashes, even with exit status 0, because
// nobody asked them to end.
void Supervisor::on_end(std::list<Worker>::iterator it, int status) {
  Worker& w = *it;
  const auto now = Clock::now();
  // Bytes the worker sent before it ended can still be read, so this must happen before its counts
  // are added up and the channel is closed.
  on_message(w);  // its last metrics, or why it could not start
  // Gauges are left out: what they describe, such as calls in flight, ended with the process,
  // whereas counters must live on in the sum.
  kept_ += without_gauges(w.counts.counted);
  kept_log_errors_ += w.counts.log_write_errors;
  ::close(w.channel);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Moved out before the erase, which destroys what w refers to; from here on only this copy may
  // be used.
  const Worker ended = std::move(w);
  workers_.erase(it);
  std::erase(scrape_waiting_, ended.pid);

  if (ended.draining) {
    if (clean) {
      say(log_name(ended) + " of generation " + std::to_string(ended.generation) + " finished");
    } else {
      say(log_name(ended) + " of generation " + std::to_string(ended.generation) + " " + describe_status(status) +
          " while draining");
    }
    update_readiness();
    return;
  }
  const std::string how = ended.failure.empty() ? describe_status(status) : ended.failure;
  if (!ended.ready) {
    if (!started_) {
      say(log_name(ended) + " did not start: " + how);
      exit_status_ = 1;
      // Signal 0 means that no one asked for the stop, which skips the drain delay and drains the
      // other workers at once. run() then returns the status set here.
      begin_stop(0);
      return;
    }
    if (reload_ && ended.generation == reload_->generation) {
      reload_failed(how);
      return;
    }
  }
  say(log_name(ended) + " of generation " + std::to_string(ended.generation) + " " + describe_status(status) +
      (ended.serving.empty() ? "" : " while serving \"" + printable(ended.serving) + "\"") +
      (ended.failure.empty() ? "" : ": " + ended.failure));
  if (ended.retiring) {
    // Its replacement is on its way already.
    for (auto& x : workers_) {
      if (x.replaces == ended.pid) x.replaces.reset();
    }
  }
  if (stopping_) return update_readiness();
  // A retiring worker that crashes is charged to the budget too, although no further worker is
  // started for it below.
  if (!budget_.crash(now)) {
    if (!rapid_failed_) {
      say(std::to_string(options_.restart_limit) + " workers ended within " +
          seconds_text(options_.restart_window) +
          " s: no more are started until a reload (SIGHUP) or a restart; requests get 503 meanwhile");
      notify_service_manager("STATUS=workers crashed too often; reload to retry");
    }
    rapid_failed_ = true;
    update_readiness();
    return;
  }
  if (!ended.retiring) {
    ++restarts_[static_cast<std::size_t>(Restart::crash)];
    // The time of the end goes along, so that on_ready() can log how long the gap lasted.
    spawn(ended.generation, now);
  }
  update_readiness();
}

// Starts a complete new generation beside the serving one. Nothing of the present state is
// replaced until on_ready() sees all of it serving; bad settings, a failed start or the deadline
// lead to reload_failed() and the old workers carry on.
void Supervisor::reload() {
  if (reload_) {
    say("SIGHUP: a reload is under way already");
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The monotonic time in microseconds: 12 s and 345678900 ns give 12345678.
  notify_service_manager("RELOADING=1\nMONOTONIC_USEC=" +
                         std::to_string(static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000) +
                         "\nSTATUS=reloading");
  Options fresh;
  try {
    fresh = parse_options(args_, default_config_);
  } catch (const UsageError& e) {
    reload_failed(std::string("settings: ") + e.what());
    return;
  }
  // A count of 0 after parsing means to keep the number of processes in force.
  if (fresh.processes == 0) fresh.processes = options_.processes;
  // The sockets stay those bound at the start.
  fresh.listen = options_.listen;
  fresh.listen_tls = options_.listen_tls;
  fresh.admin_listen = options_.admin_listen;
  unsigned generation = ++newest_generation_;
  // Set before the first spawn(), so that a start that fails halfway lets reload_failed() find and
  // drain the workers already begun.
  reload_ = PendingReload{generation, std::move(fresh), Clock::now() + kStartTimeout};
  say("SIGHUP: starting generation " + std::to_string(generation) + " with the settings and the extension read anew");
  for (unsigned i = 0; i < reload_->options.processes; ++i) {
    if (spawn(generation, std::nullopt) == nullptr) return reload_failed("a new worker could not be started");
  }
}

// Gives up a reload at whatever point it is. When the settings did not parse, reload_ is still
// empty and there is no worker to drain. The manager is told READY=1 again because reload()
// announced RELOADING=1.
void Supervisor::reload_failed(const std::string& reason) {
  say("SIGHUP: reload failed: " + reason + "; generation " + std::to_string(serving_generation_) + " keeps serving");
  if (reload_) {
    for (auto& w : workers_) {
      if (w.generation == reload_->generation) drain(w);
    }
    reload_.reset();
  }
  notify_service_manager("READY=1\nSTATUS=reload failed: " + reason);
  update_readiness();
}

// Begins the stop. With a drain delay the workers are told that closing is near but keep serving,
// while readiness is already off; tick() drains them when the delay is over. Without one, or with
// sig 0, they are drained here. run() leaves its loop once the list is empty.
void Supervisor::begin_stop(int sig) {
  if (stopping_) {
    // A second signal ends the drain delay.
    if (stop_drain_until_) stop_drain_until_ = Clock::now();
    return;
  }
  stopping_ = true;
  notify_service_manager("STOPPING=1\nSTATUS=stopping");
  fallback_.reset();
  if (sig != 0 && options_.drain_delay.count() > 0) {
    say(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ": draining for " +
        seconds_text(options_.drain_delay) + " s");
    stop_drain_until_ = Clock::now() + options_.drain_delay;
    for (auto& w : workers_) send_worker_message(w.channel, WorkerMessage::closing);
  } else {
    if (sig != 0) say(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ": finishing the requests in flight");
    for (auto& w : workers_) drain(w);
  }
  update_readiness();
}

// Starts the program file anew and hands it the listening sockets, while the workers here go on
// serving. A byte on the pipe says that the new program serves; until then this one changes
// nothing about itself.
void Supervisor::upgrade() {
  if (upgrade_ || reload_ || handed_off_) {
    say("SIGUSR2: a reload or an upgrade is under way already");
    return;
  }
  if (executable_.empty()) {
    say("SIGUSR2: upgrade failed: the program's file is not known");
    return;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    say(std::string("SIGUSR2: upgrade failed: ") + std::strerror(errno));
    return;
  }
  const int child_end = move_high(pipe_fds[1]);
  // A copy numbered 100 or higher, clear of the numbers given to the child. If there is no admin
  // listener or the copy fails, the -1 makes handover() leave it out.
  const int admin_copy = admin_ ? ::fcntl(admin_->listening_descriptor(), F_DUPFD_CLOEXEC, 100) : -1;
  auto [setup, fds] = handover(child_end, plain_, tls_, admin_copy);
  // newest_generation_ itself is not raised: if the upgrade fails, the next reload here uses this
  // number.
  setup.generation = newest_generation_ + 1;
  std::string error;
  const pid_t pid = start_program(executable_, executable_, args_, kUpgradeEnvironment, format_worker_setup(setup), fds,
                                  error);
  ::close(child_end);
  if (admin_copy >= 0) ::close(admin_copy);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    say("SIGUSR2: upgrade failed: cannot start " + executable_ + ": " + error);
    return;
  }
  // Five seconds more than a worker has to start, so that a new program whose own workers fail to
  // start has time to give up and end by itself.
  upgrade_ = Upgrade{pid, pipe_fds[0], Clock::now() + kStartTimeout + std::chrono::seconds(5)};
  notify_service_manager("RELOADING=1\nSTATUS=upgrading");
  say("SIGUSR2: started " + executable_ + " (pid " + std::to_string(pid) + ") with the listening sockets");
}

void Supervisor::on_upgrade_ready() {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(upgrade_->ready, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;
  // The byte that run() of the new program writes after its first generation serves. Setting
  // stopping_ below lets the loop end when the workers have drained, and makes further SIGHUP and
  // SIGUSR2 have no effect.
  if (n == 1 && byte == 'R') {
    say("SIGUSR2: the new program (pid " + std::to_string(upgrade_->pid) + ") serves; this one drains and exits");
    ::close(upgrade_->ready);
    upgrade_.reset();
    handed_off_ = true;
    // The new program is the service now: it speaks to the service manager,
    // and its admin listener alone answers on the shared socket.
    stopping_ = true;
    if (admin_) admin_->stop();
    fallback_.reset();
    for (auto& w : workers_) drain(w);
    update_readiness();
    return;
  }
  // Its end came first: reap() says how it ended.
  ::close(upgrade_->ready);
  upgrade_->ready = -1;
}

void Supervisor::on_signal(int sig) {
  switch (sig) {
    case SIGCHLD:
      reap();
      break;
    case SIGHUP:
      if (!stopping_) reload();
      break;
    case SIGUSR2:
      if (!stopping_) upgrade();
      break;
    case SIGINT:
    case SIGTERM:
      begin_stop(sig);
      break;
    default:
      break;
  }
}

// Does everything that is due by time: the end of the drain delay, the deadlines of a reload and
// an upgrade, kills, pings, the checks for hung and worn workers, and a scrape that is complete or
// out of time. It runs after the messages of the same round, so it judges by the newest counts.
void Supervisor::tick(Clock::time_point now) {
  if (stop_drain_until_ && now >= *stop_drain_until_) {
    stop_drain_until_.reset();
    say("finishing the requests in flight");
    for (auto& w : workers_) drain(w);
  }
  if (reload_ && now >= reload_->deadline) reload_failed("the new workers were not serving within 30 s");
  if (upgrade_ && now >= upgrade_->deadline) {
    say("SIGUSR2: the new program (pid " + std::to_string(upgrade_->pid) + ") is not serving in time: ending it");
    ::kill(upgrade_->pid, SIGKILL);
    // Pushed far ahead so that the kill and its message are not repeated on each tick until reap()
    // has collected the process.
    upgrade_->deadline = now + std::chrono::hours(24);
  }
  const bool beat = now >= next_heartbeat_;
  if (beat) next_heartbeat_ = now + kHeartbeat;
  for (auto& w : workers_) {
    if (w.kill_at && now >= *w.kill_at) {
      say(log_name(w) + " did not finish in time: killing it");
      ::kill(w.pid, SIGKILL);
      // One kill is enough; the entry stays in the list until the process is reaped.
      w.kill_at.reset();
    }
    if (!w.ready && !w.draining && now - w.started > kStartTimeout) {
      w.failure = "not serving within 30 s of its start";
      ::kill(w.pid, SIGKILL);
    }
    if (!w.ready || w.draining) continue;
    if (beat && !w.ping_outstanding) {
      // Marked as outstanding only if the message could be sent. No second ping goes out before an
      // answer, so ping_sent keeps the time of the oldest one unanswered.
      w.ping_outstanding = send_worker_message(w.channel, WorkerMessage::ping);
      w.ping_sent = now;
    }
    const auto bound = options_.hung_timeout;
    if (bound.count() > 0) {
      // Two ways to be hung. With a bound of 5 s, a worker pinged at 10 s that is still silent
      // after 15 s is replaced. One that answers is replaced too if calls are in flight and its
      // request total has not moved for more than 5 s. A bound of 0 turns both off.
      if (w.ping_outstanding && now - w.ping_sent > bound) {
        replace(w, Restart::hung, "has not answered for " + std::to_string(ms_between(w.ping_sent, now)) + " ms");
      } else if (!w.ping_outstanding && w.in_flight > 0 && now - w.progress > bound) {
        replace(w, Restart::hung, "has finished no call for " + std::to_string(ms_between(w.progress, now)) +
                                      " ms while calls are in flight");
      }
    }
    // Already being replaced, perhaps by the check just above; a recycling limit has nothing to
    // add.
    if (w.retiring) continue;
    if (options_.recycle_requests > 0 && w.requests >= static_cast<double>(options_.recycle_requests)) {
      replace(w, Restart::recycled, "has served " + std::to_string(static_cast<uint64_t>(w.requests)) + " requests");
    } else if (options_.recycle_age.count() > 0 && now - w.started >= options_.recycle_age) {
      replace(w, Restart::recycled, "has served for " + seconds_text(milliseconds(ms_between(w.started, now))) + " s");
    } else if (options_.recycle_memory > 0 && beat) {
      if (auto rss = resident_bytes(w.pid); rss && *rss >= options_.recycle_memory) {
        replace(w, Restart::recycled, "holds " + std::to_string(*rss / (1024 * 1024)) + " MiB");
      }
    }
  }
  // Published early once each worker asked has sent its counts or ended; otherwise at the
  // deadline, with the last counts of those still missing.
  if (scrape_deadline_ && (scrape_waiting_.empty() || now >= *scrape_deadline_)) publish_scrape();
}

void Supervisor::publish_scrape() {
  // The total is what ended workers left behind plus the last counts of each one in the list,
  // draining ones included. A worker moves from one part to the other in on_end(), so it is
  // counted once.
  MetricSnapshot sum = kept_;
  MetricSamples samples;
  double queue = 0, log_errors = kept_log_errors_;
  for (const auto& w : workers_) {
    sum += w.counts.counted;
    queue += w.counts.queue_length;
    log_errors += w.counts.log_write_errors;
  }
  samples.set(metric_id("isapi_host_extension_queue_length"), queue);
  samples.set(metric_id("isapi_host_access_log_write_errors_total"), log_errors);
  samples.set(metric_id("isapi_host_workers"), serving());
  for (std::size_t i = 0; i < restarts_.size(); ++i) {
    samples.set(metric_id("isapi_host_worker_restarts_total"), static_cast<double>(restarts_[i]), i);
  }
  samples.set(metric_id("isapi_host_generation"), serving_generation_);
  if (auto p = read_process_stats()) sample_process_metrics(samples, *p);
  std::string text;
  write_metrics(text, sum, samples);
  {
    // Held only to swap in the finished text. Adding up needs no lock, because the worker data is
    // used by this thread alone.
    std::scoped_lock lock(mutex_);
    scrape_text_ = std::move(text);
    scrape_done_ = scrape_target_;
  }
  scraped_.notify_all();
  scrape_deadline_.reset();
}

// Runs on the admin listener's thread. It takes a number, wakes the loop through the eventfd and
// waits for publish_scrape() to reach that number. The loop's thread does the gathering, so this
// one never touches the workers.
std::string Supervisor::scrape() {
  std::unique_lock lock(mutex_);
  const uint64_t wanted = ++scrape_wanted_;
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) return scrape_text_;
  // Half a second longer than the loop itself waits for the workers, so a slow worker still yields
  // a fresh text. If even that runs out, the previous text is returned, which is empty before the
  // first publication.
  scraped_.wait_for(lock, kScrapeWait + milliseconds(500), [&] { return scrape_done_ >= wanted; });
  return scrape_text_;
}

// Sets up signals, sockets, the admin listener and the first workers, then loops until a stop has
// begun and the last worker is gone. Returns 1 when the setup fails, otherwise exit_status_.
int Supervisor::run() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR2}) sigaddset(&signals, sig);
  // Blocked before the admin listener's thread is started, which inherits the mask; a signal
  // delivered to a thread with it unblocked would bypass the signalfd and take its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    bind_listeners();
    AdminHandlers handlers{[this] { return scrape(); }, [this] { return ready_.load(); }};
    if (handed_over_ && handed_over_->admin >= 0) {
      admin_ = std::make_unique<AdminServer>(move_high(handed_over_->admin), std::move(handlers));
    } else if (options_.admin_listen) {
      admin_ = std::make_unique<AdminServer>(*options_.admin_listen, std::move(handlers));
    }
    for (unsigned i = 0; i < options_.processes; ++i) {
      if (spawn(serving_generation_, std::nullopt) == nullptr) return 1;
    }
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
  if (admin_) admin_->start();

  bool announced = false;
  // An empty list alone does not end the loop: after too many crashes there may be no worker left,
  // yet a SIGHUP must still be heard.
  while (!workers_.empty() || !stopping_) {
    // Once only, when the first generation is complete. Later changes are reported by on_ready()
    // and the reload.
    if (!announced && started_) {
      announced = true;
      if (!options_.config.empty()) say("settings read from " + options_.config);
      std::string status = "STATUS=serving with " + std::to_string(options_.processes) + " workers";
      for (std::size_t i = 0; i < plain_.size() + tls_.size(); ++i) {
        const bool secure = i >= plain_.size();
        const std::string url = (secure ? "https://" : "http://") + local_address(secure ? tls_[i - plain_.size()] : plain_[i]) + options_.mount;
        say("listening on " + url + (options_.mount == "/" ? "" : "/"));
        status += " " + url;
      }
      if (admin_) say("admin listening on http://" + admin_->bound_address() + "/metrics");
      // Sent before the byte to the old supervisor: the service manager should know the new main
      // process before the old one drains and exits.
      notify_service_manager("READY=1\nMAINPID=" + std::to_string(::getpid()) + "\n" + status);
      if (handed_over_ && handed_over_->channel >= 0) {
        // The supervisor this one replaces drains now.
        const char ready = 'R';
        if (::write(handed_over_->channel, &ready, 1) != 1) say("the supervisor replaced is gone");
        ::close(handed_over_->channel);
        handed_over_->channel = -1;
      }
    }
    std::vector<pollfd> fds{{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Runs parallel to fds and holds the pid behind each channel, 0 for the others.
    std::vector<pid_t> owners{0, 0};
    const bool upgrade_pipe = upgrade_ && upgrade_->ready >= 0;
    if (upgrade_pipe) {
      fds.push_back({upgrade_->ready, POLLIN, 0});
      owners.push_back(0);
    }
    for (const auto& w : workers_) {
      fds.push_back({w.channel, POLLIN, 0});
      owners.push_back(w.pid);
    }
    ::poll(fds.data(), fds.size(), 50);
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(signal_fd_, &info, sizeof info) == sizeof info) on_signal(static_cast<int>(info.ssi_signo));
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      // One read resets the eventfd's count, so requests made since the last round are gathered
      // together. With scrapes 5 and 6 waiting, the target becomes 6 and a single publication
      // releases both.
      if (::read(wake_fd_, &count, sizeof count) == sizeof count) {
        {
          std::scoped_lock lock(mutex_);
          scrape_target_ = scrape_wanted_;
        }
        scrape_waiting_.clear();
        for (auto& w : workers_) {
          // Workers that do not serve yet are not waited for, nor those that cannot be sent to;
          // their last counts still go into the sum.
          if (w.ready && send_worker_message(w.channel, WorkerMessage::ping)) scrape_waiting_.push_back(w.pid);
        }
        scrape_deadline_ = Clock::now() + kScrapeWait;
      }
    }
    std::size_t first_worker = 2;
    if (upgrade_pipe) {
      ++first_worker;
      if (fds[2].revents & (POLLIN | POLLHUP)) on_upgrade_ready();
    }
    for (std::size_t i = first_worker; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Looked up by pid, because handling the signals above may have removed a worker that was in
      // the list when poll() was called.
      if (Worker* w = find(owners[i])) on_message(*w);
    }
    tick(Clock::now());
  }
  // The admin listener's handlers use this object, so it is stopped before the rest is taken down.
  if (admin_) admin_->stop();
  fallback_.reset();
  for (int fd : plain_) ::close(fd);
  for (int fd : tls_) ::close(fd);
  say("stopped");
  return exit_status_;
}

}  // namespace

// Blocks for the whole life of the service. taking_over is null for a normal start and otherwise
// describes the sockets and the pipe received from the supervisor being replaced; the constructor
// copies it.
int run_supervisor(Options options, const std::vector<std::string>& args, const std::string& default_config,
                   const WorkerSetup* taking_over) {
  Supervisor supervisor(std::move(options), args, default_config, taking_over);
  return supervisor.run();
}

}  // namespace hosts::embedded
