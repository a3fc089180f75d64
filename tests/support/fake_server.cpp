/*
 * Plays the web server's side of ISAPI calls from a request held in memory. The constructor points
 * a control block into its own copy of the request and stores the object's address in ConnID,
 * which the static callbacks cast back to find their server. ReadClient continues the body where
 * the delivered part ended; WriteClient and ServerSupportFunction keep what they receive for later
 * comparison. ReadGate can hold readers until a test opens it, with its count and flag under one
 * mutex.
 */
#include "tests/support/fake_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace support {

void ReadGate::Pass() {
  std::unique_lock lock(lock_);
  ++waiting_;
  // WaitForWaiting sleeps on the same condition variable and has to recheck the count.
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
  --waiting_;
}

void ReadGate::Open() {
  std::scoped_lock lock(lock_);
  open_ = true;
  changed_.notify_all();
}

bool ReadGate::WaitForWaiting(std::size_t count, int timeout_ms) {
  std::unique_lock lock(lock_);
  // An open gate ends the wait too, even with fewer than `count` callers, since later ones no
  // longer block.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return open_ || waiting_ >= count; });
}

std::size_t ReadGate::Waiting() const {
  std::scoped_lock lock(lock_);
  return waiting_;
}

FakeServer::FakeServer(FakeRequest request) : request_(std::move(request)) {
  auto& v = request_.variables;
  // try_emplace leaves an existing entry alone, even one mapped to nullopt, so a test can override
  // or hide the default.
  v.try_emplace("SERVER_PROTOCOL", "HTTP/1.1");
  v.try_emplace("CONTENT_LENGTH", std::to_string(request_.body.size()));
  // Capped at the body size, so the subtraction in ReadClient cannot wrap: for 20 bytes, 8 stays 8
  // and 50 becomes 20.
  const std::size_t delivered = std::min(request_.delivered.value_or(request_.body.size()), request_.body.size());
  read_position_ = delivered;

  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
  ecb_.ConnID = this;
  ecb_.dwHttpStatusCode = 0;
  // These pointers borrow from request_, so its strings must not change while the block is in use.
  ecb_.lpszMethod = request_.method.c_str();
  ecb_.lpszQueryString = request_.query.c_str();
  ecb_.lpszPathInfo = request_.path_info.c_str();
  ecb_.lpszPathTranslated = request_.path_translated.c_str();
  ecb_.cbTotalBytes = static_cast<uint32_t>(request_.body.size());
  ecb_.cbAvailable = static_cast<uint32_t>(delivered);
  ecb_.lpbData = reinterpret_cast<const uint8_t*>(request_.body.data());
  const auto type = v.find("CONTENT_TYPE");
  ecb_.lpszContentType = (type != v.end() && type->second) ? type->second->c_str() : "";
  ecb_.GetServerVariable = &FakeServer::GetServerVariable;
  ecb_.WriteClient = &FakeServer::WriteClient;
  ecb_.ReadClient = &FakeServer::ReadClient;
  ecb_.ServerSupportFunction = &FakeServer::ServerSupportFunction;
}

BOOL32 FakeServer::GetServerVariable(HCONN conn, const char* name, void* buffer, uint32_t* size) {
  auto& self = *static_cast<FakeServer*>(conn);
  // Recorded before the lookup, so misses are listed as well.
  self.asked_.emplace_back(name);
  const auto it = self.request_.variables.find(name);
  if (it == self.request_.variables.end() || !it->second) return 0;
  const std::string& value = *it->second;
  // The terminating zero counts: 4095 characters need a buffer of 4096. A short buffer stays
  // untouched and *size returns the need.
  if (value.size() + 1 > *size) {
    *size = static_cast<uint32_t>(value.size() + 1);
    return 0;
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  *size = static_cast<uint32_t>(value.size() + 1);
  return 1;
}

BOOL32 FakeServer::WriteClient(HCONN conn, const void* buffer, uint32_t* bytes, uint32_t) {
  auto& self = *static_cast<FakeServer*>(conn);
  self.written_.append(static_cast<const char*>(buffer), *bytes);
  self.writes_.push_back(*bytes);
  return self.request_.fail_writes ? 0 : 1;
}

BOOL32 FakeServer::ReadClient(HCONN conn, void* buffer, uint32_t* size) {
  auto& self = *static_cast<FakeServer*>(conn);
  ++self.read_calls_;
  if (self.request_.gate) self.request_.gate->Pass();
  if (self.request_.fail_reads) {
    *size = 0;
    return 0;
  }
  // At the end of the body n is 0 and the call still succeeds.
  std::size_t n = std::min<std::size_t>(*size, self.request_.body.size() - self.read_position_);
  if (self.request_.read_piece) n = std::min(n, self.request_.read_piece);
  std::memcpy(buffer, self.request_.body.data() + self.read_position_, n);
  self.read_position_ += n;
  *size = static_cast<uint32_t>(n);
  return 1;
}

BOOL32 FakeServer::ServerSupportFunction(HCONN conn, uint32_t request, void* buffer, uint32_t*,
                                         uint32_t* data_type) {
  auto& self = *static_cast<FakeServer*>(conn);
  if (request != HSE_REQ_SEND_RESPONSE_HEADER) return 0;
  ++self.header_calls_;
  self.status_text_ = buffer ? static_cast<const char*>(buffer) : "";
  // For this request the data_type argument carries the header text, hence the cast.
  self.header_block_ = data_type ? reinterpret_cast<const char*>(data_type) : "";
  return self.request_.fail_writes ? 0 : 1;
}

}  // namespace support
