#pragma once
// The two pieces of the service manager's protocol the host speaks:
// readiness notification (one datagram to $NOTIFY_SOCKET) and socket
// activation (listening sockets handed over from fd 3 on, $LISTEN_FDS of them,
// meant for the process $LISTEN_PID).
#include <string>
#include <string_view>
#include <vector>

namespace hosts::embedded {

// Sends state ("READY=1", "STOPPING=1", "STATUS=...", lines joined by '\n')
// to socket_path: a file-system path, or an abstract name written with a
// leading '@'. False when there is no such socket or sending fails; a host
// without a service manager simply goes on.
bool notify_service_manager(std::string_view socket_path, std::string_view state);

// The same to $NOTIFY_SOCKET, if set.
bool notify_service_manager(std::string_view state);

inline constexpr int kListenFdsStart = 3;

// The descriptors handed over when listen_pid names this process (pid) and
// listen_fds is a count; empty otherwise. Values as in the environment, null
// when unset.
std::vector<int> activation_fds(const char* listen_pid, const char* listen_fds, long pid);

// From the environment: the handed-over descriptors, each checked to be a
// listening stream socket (std::runtime_error otherwise) and marked
// close-on-exec. Clears LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES so that
// children do not take them for theirs.
std::vector<int> take_activation_sockets();

}  // namespace hosts::embedded
