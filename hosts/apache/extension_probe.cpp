#include "hosts/apache/extension_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "hosts/ecb/extension_library.h"

namespace hosts::apache {
namespace {

// The child's whole life: check, report on the pipe, leave without running
// anything of the parent's (atexit handlers, destructors, stdio buffers).
[[noreturn]] void probe_and_exit(const std::string& path, int out) {
  std::string why;
  try {
    ecb::ExtensionLibrary library(path);
  } catch (const std::exception& e) {
    why = e.what();
    if (why.empty()) why = "cannot load extension " + path;
  } catch (...) {
    why = "cannot load extension " + path + ": unknown failure";
  }
  for (std::size_t done = 0; done < why.size();) {
    const ssize_t n = ::write(out, why.data() + done, why.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(why.empty() ? 0 : 1);
}

}  // namespace

std::optional<std::string> probe_extension(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "cannot check extension " + path + ": " + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return "cannot check extension " + path + ": " + std::strerror(err);
  }
  if (pid == 0) {
    ::close(fds[0]);
    probe_and_exit(path, fds[1]);
  }
  ::close(fds[1]);
  std::string why;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A message, not a stream: what a library could make its loader print
    // is kept to a screenful.
    if (why.size() < 4096) why.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && why.empty()) return std::nullopt;
  if (!why.empty()) return why;
  if (WIFSIGNALED(status)) {
    return "extension " + path + " ended its check with signal " + std::to_string(WTERMSIG(status));
  }
  return "extension " + path + " failed its check (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

}  // namespace hosts::apache
