// An extension for testing how a host contains faults: on the paths
// /fault/segv, /fault/abort and /fault/hang it ends its process with
// SIGSEGV, aborts, or never returns; /fault/pid answers which process and
// which build (FAULT_EXTENSION_VARIANT) served, and the SERVER_PORT it saw. Every other request goes to
// the extension named by $FAULT_EXTENSION_INNER (prjTarvel.so, say), loaded
// at GetExtensionVersion, or is answered 404 without one.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/isapi/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef FAULT_EXTENSION_VARIANT
#define FAULT_EXTENSION_VARIANT 1
#endif

namespace {

void* inner = nullptr;
PFN_HTTPEXTENSIONPROC inner_proc = nullptr;
PFN_TERMINATEEXTENSION inner_terminate = nullptr;

void send_text(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& body) {
  std::string headers = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), nullptr,
                             reinterpret_cast<uint32_t*>(headers.data()));
  uint32_t n = static_cast<uint32_t>(body.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(body.data()), &n, 0);
}

}  // namespace

EXPORT BOOL32 GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = HSE_MAKE_VERSION(2, 0);
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "fault extension %d", FAULT_EXTENSION_VARIANT);
  const char* path = std::getenv("FAULT_EXTENSION_INNER");
  if (path == nullptr || *path == '\0') return 1;
  inner = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (inner == nullptr) return 0;
  auto version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(::dlsym(inner, "GetExtensionVersion"));
  inner_proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(::dlsym(inner, "HttpExtensionProc"));
  inner_terminate = reinterpret_cast<PFN_TERMINATEEXTENSION>(::dlsym(inner, "TerminateExtension"));
  HSE_VERSION_INFO inner_info{};
  return version != nullptr && inner_proc != nullptr && version(&inner_info);
}

EXPORT BOOL32 TerminateExtension(uint32_t flags) {
  return inner_terminate == nullptr || inner_terminate(flags);
}

EXPORT uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string_view path = ecb->lpszPathInfo;
  if (path == "/fault/segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (path == "/fault/abort") std::abort();
  if (path == "/fault/hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (path == "/fault/pid") {
    char port[16] = {};
    uint32_t size = sizeof port;
    if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SERVER_PORT"), port, &size)) port[0] = '\0';
    send_text(ecb, "200 OK", "pid=" + std::to_string(::getpid()) + "\nvariant=" + std::to_string(FAULT_EXTENSION_VARIANT) +
                                 "\nserver_port=" + port + "\n");
    return HSE_STATUS_SUCCESS;
  }
  if (inner_proc != nullptr) return inner_proc(ecb);
  send_text(ecb, "404 Not Found", "not found\n");
  return HSE_STATUS_SUCCESS;
}
