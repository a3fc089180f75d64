#pragma once
// Blocking reads and writes for a worker on a connection's stream, whose
// socket never blocks itself: each wait is a poll() with a timeout of its
// own, in short slices so that a shutdown that has run out of patience is
// noticed.
#include <atomic>
#include <chrono>
#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

#include "hosts/embedded/byte_stream.h"
#include "hosts/embedded/send_pace.h"

namespace hosts::embedded {

class BlockingIo {
 public:
  // abort: set when blocked reads and writes must give up.
  BlockingIo(ByteStream& stream, const std::atomic<bool>& abort) : stream_(stream), abort_(abort) {}

  // Waits until the socket is ready for events (for POLLIN: or the stream
  // holds bytes already), at most timeout; false on timeout, error, or abort.
  bool wait_for(short events, std::chrono::milliseconds timeout) const;

  enum class Read { data, nothing_yet, ended };
  // One read into the buffer, without waiting.
  Read read_now(boost::beast::flat_buffer& buffer) const;

  // Reads more bytes into the buffer, waiting up to timeout; false on end,
  // failure or timeout.
  bool fill(boost::beast::flat_buffer& buffer, std::chrono::milliseconds timeout) const;

  // Writes all of [data, data + size), each wait at most timeout and all
  // waits within what pace allows.
  enum class Sent { all, failed, too_slow };
  Sent write_all(const char* data, std::size_t size, std::chrono::milliseconds timeout, SendPace& pace) const;

 private:
  ByteStream& stream_;
  const std::atomic<bool>& abort_;
};

}  // namespace hosts::embedded
