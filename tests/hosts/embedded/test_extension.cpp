// An extension for testing hosts: it answers by path info with what it saw of
// the request, reads its body in the ways a real extension may, and writes
// replies of every framing. Built also without an entry point
// (TEST_EXTENSION_NO_TERMINATE) and as one that refuses to load
// (TEST_EXTENSION_REFUSE).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/isapi/isapi.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility keeps them
// exported even if the library is built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  char buf[4096];
  uint32_t size = sizeof buf;
  if (!ecb->GetServerVariable(ecb->ConnID, name, buf, &size)) return "<none>";
  return std::string(buf, size ? size - 1 : 0);
}

// Returns the first value whose name matches, undecoded. The '=' must follow the name directly, so
// looking for "n" in "name=5&n=3" skips the first entry and gives "3". A missing name and an empty
// value both come back as an empty string.
std::string query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view entry = query.substr(0, amp);
    if (entry.substr(0, name.size()) == name && entry.size() > name.size() && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    // The last entry has no '&' after it; without this break npos + 1 would wrap to 0 and the loop
    // would never advance.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// The status line travels in the buffer argument and the header block in the data type argument,
// hence the casts. The headers must already end with their blank line. An empty body makes no
// WriteClient call at all.
void send(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& headers, const std::string& body) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), nullptr,
                             reinterpret_cast<uint32_t*>(const_cast<char*>(headers.c_str())));
  if (!body.empty()) {
    uint32_t n = static_cast<uint32_t>(body.size());
    ecb->WriteClient(ecb->ConnID, body.data(), &n, 0);
  }
}

void send_text(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body) {
  send(ecb, "200 OK", "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
       body);
}

// Reads the whole body: the delivered bytes, then ReadClient in pieces.
struct Body {
  std::string bytes;
  unsigned reads = 0;
  // Set only when ReadClient reports failure; a body that merely ends early leaves it false and is
  // seen by its length.
  bool failed = false;
};
// Starts with the bytes delivered in the block and asks for more until cbTotalBytes is reached.
// With a total of 100, 40 available and a piece of 50, two calls are made if the first returns its
// full 50. The piece must be above zero.
Body read_body(EXTENSION_CONTROL_BLOCK* ecb, uint32_t piece = 8192) {
  Body b;
  b.bytes.assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  std::string buf(piece, '\0');
  while (b.bytes.size() < ecb->cbTotalBytes) {
    // Set again for each call, since ReadClient overwrites it with the count it delivered.
    uint32_t n = piece;
    if (!ecb->ReadClient(ecb->ConnID, buf.data(), &n)) {
      b.failed = true;
      break;
    }
    ++b.reads;
    // A successful read of nothing means no more will come, so the loop stops although the total
    // was not reached.
    if (n == 0) break;
    b.bytes.append(buf.data(), n);
  }
  return b;
}

// This is 32-bit FNV-1a: xor the byte in, then multiply, with overflow wrapping modulo 2^32. A
// test must do the same to compare sums; an empty body gives the starting value 2166136261. Taking
// the bytes as unsigned keeps those above 127 from being sign-extended.
uint32_t checksum(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Guards holding and released, which change together; the counters below are atomic and need no
// lock.
std::mutex hold_mutex;
std::condition_variable hold_cv;
int holding = 0;
bool released = false;  // the n-th arrived: everyone holding may go
std::atomic<int> inside{0};
std::atomic<int> most_inside{0};
std::atomic<int> write_failures{0};  // WriteClient calls of /big that failed
std::atomic<int> sleeping{0};
std::atomic<int> most_sleeping{0};  // of /sleep at once

}  // namespace

EXPORT BOOL32 GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = HSE_MAKE_VERSION(2, 0);
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "test extension");
#ifdef TEST_EXTENSION_REFUSE
  // A zero return tells the host that the extension refuses to load.
  return 0;
#else
  return 1;
#endif
}

#ifndef TEST_EXTENSION_NO_TERMINATE
// Leaves a file as proof that the host called it, since a test outside the process cannot see the
// call. Nothing is written when the variable is not set.
EXPORT BOOL32 TerminateExtension(uint32_t) {
  if (const char* path = std::getenv("TEST_EXTENSION_TERMINATE_FILE")) {
    if (FILE* f = std::fopen(path, "w")) {
      std::fputs("terminated\n", f);
      std::fclose(f);
    }
  }
  return 1;
}
#endif

EXPORT uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const int now_inside = ++inside;
  for (int seen = most_inside; now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside);) {
  }
  struct Leave {
    ~Leave() { --inside; }
  } leave;
  const std::string_view path = ecb->lpszPathInfo;
  const std::string_view query = ecb->lpszQueryString;

  if (path == "/echo") {
    // What the host put in the block, then the variables asked for.
    Body body = read_body(ecb);
    std::string out;
    out += "method=" + std::string(ecb->lpszMethod) + "\n";
    out += "query=" + std::string(ecb->lpszQueryString) + "\n";
    out += "path_info=" + std::string(ecb->lpszPathInfo) + "\n";
    out += "path_translated=" + std::string(ecb->lpszPathTranslated) + "\n";
    out += "content_type=" + std::string(ecb->lpszContentType) + "\n";
    out += "total=" + std::to_string(ecb->cbTotalBytes) + "\n";
    out += "available=" + std::to_string(ecb->cbAvailable) + "\n";
    out += "body_bytes=" + std::to_string(body.bytes.size()) + "\n";
    out += "body_sum=" + std::to_string(checksum(body.bytes)) + "\n";
    out += "read_failed=" + std::string(body.failed ? "1" : "0") + "\n";
    std::string vars = query_value(query, "vars");
    while (!vars.empty()) {
      auto comma = vars.find(',');
      std::string name = vars.substr(0, comma);
      out += name + "=" + variable(ecb, name.c_str()) + "\n";
      vars = comma == std::string::npos ? "" : vars.substr(comma + 1);
    }
    send_text(ecb, out);
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/body") {
    // The body back, read in pieces of the size asked for, after ms of work
    // (a service that takes its time).
    if (const int ms = std::atoi(query_value(query, "ms").c_str()); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    int piece = std::atoi(query_value(query, "piece").c_str());
    Body body = read_body(ecb, piece > 0 ? static_cast<uint32_t>(piece) : 8192);
    if (body.failed) {
      send(ecb, "500 Read failed", "Content-Type: text/plain\r\nContent-Length: 11\r\n\r\n", "read failed");
      return HSE_STATUS_ERROR;
    }
    send_text(ecb, body.bytes);
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/hold") {
    // Waits inside the extension until n requests are inside at once.
    const int n = std::atoi(query_value(query, "n").c_str());
    std::unique_lock lock(hold_mutex);
    ++holding;
    hold_cv.notify_all();
    if (holding >= n) released = true;
    const bool reached = hold_cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    lock.unlock();
    send_text(ecb, reached ? "reached\n" : "timeout\n");
    lock.lock();
    if (--holding == 0) released = false;
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/chunked") {
    // No Content-Length: the host has to delimit the reply.
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("200 OK"), nullptr,
                               reinterpret_cast<uint32_t*>(const_cast<char*>("Content-Type: text/plain\r\n\r\n")));
    const int parts = std::max(1, std::atoi(query_value(query, "parts").c_str()));
    for (int i = 0; i < parts; ++i) {
      std::string piece = "part " + std::to_string(i) + "\n";
      uint32_t n = static_cast<uint32_t>(piece.size());
      ecb->WriteClient(ecb->ConnID, piece.data(), &n, 0);
    }
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/big") {
    // A long reply written in many pieces, with its length declared.
    const std::size_t size = static_cast<std::size_t>(std::atol(query_value(query, "size").c_str()));
    std::string headers = "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("200 OK"), nullptr,
                               reinterpret_cast<uint32_t*>(headers.data()));
    std::string piece(8192, 'x');
    for (std::size_t done = 0; done < size;) {
      uint32_t n = static_cast<uint32_t>(std::min(piece.size(), size - done));
      for (uint32_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (done + i) % 26);
      if (!ecb->WriteClient(ecb->ConnID, piece.data(), &n, 0)) {
        ++write_failures;
        return HSE_STATUS_ERROR;
      }
      done += n;
    }
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/status") {
    // Status text and header block exactly as given in the query (%XX-decoded).
    auto decode = [](std::string s) {
      std::string out;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
          out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(s[i]);
        }
      }
      return out;
    };
    std::string status = decode(query_value(query, "text"));
    std::string block = decode(query_value(query, "block"));
    std::string body = decode(query_value(query, "body"));
    send(ecb, status.c_str(), block, body);
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/sleep") {
    // Stays inside for ms milliseconds: a slow call that keeps its slot.
    const int now_sleeping = ++sleeping;
    for (int seen = most_sleeping; now_sleeping > seen && !most_sleeping.compare_exchange_weak(seen, now_sleeping);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(query_value(query, "ms").c_str())));
    --sleeping;
    send_text(ecb, "slept\n");
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/nothing") return HSE_STATUS_ERROR;
  if (path == "/stats") {
    // "inside" counts this request too.
    send_text(ecb, "inside=" + std::to_string(inside.load()) + "\nmost_inside=" + std::to_string(most_inside.load()) +
                       "\nwrite_failures=" + std::to_string(write_failures.load()) +
                       "\nmost_sleeping=" + std::to_string(most_sleeping.load()) + "\n");
    return HSE_STATUS_SUCCESS;
  }
  send(ecb, "404 Not Found", "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\n", "not found\n");
  return HSE_STATUS_SUCCESS;
}
