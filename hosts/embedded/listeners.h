#pragma once
// Listening sockets made by the supervisor and held for its workers.
#include <string>

#include "hosts/embedded/options.h"

namespace hosts::embedded {

// A listening TCP socket on l, close-on-exec and numbered 100 or more (so
// that a child's descriptors 3, 4, ... can be set from it without a clash).
// option names the setting in the message of the std::runtime_error thrown
// when it cannot be bound.
int bind_listener(const ListenAddress& l, bool reuse_port, const char* option);

// fd moved to a number of 100 or more, close-on-exec (fd itself is closed).
int move_high(int fd);

// "127.0.0.1:8080", "[::1]:8080"; empty when fd is no bound socket.
std::string local_address(int fd);

}  // namespace hosts::embedded
