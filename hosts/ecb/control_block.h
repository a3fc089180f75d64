#pragma once
// The extension's side of one request: an EXTENSION_CONTROL_BLOCK whose four
// callbacks lead back into the host through the Exchange interface. Any host
// (this embedded server, a module of another web server) fills the request
// fields and server variables and implements Exchange; the rest is shared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hosts/ecb/server_variables.h"
#include "platform/isapi/isapi.h"

namespace hosts::ecb {

// Body bytes handed to the extension with the call (lpbData, cbAvailable):
// the whole body when it is smaller, else this much; it reads the rest with
// ReadClient.
inline constexpr std::size_t kDeliveredBytes = 48 * 1024;

// What the host does for the extension during one HttpExtensionProc call.
// Each call runs on the thread that called HttpExtensionProc and may block.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Up to size further body bytes into buffer; size becomes the count read
  // (0 once the body is complete). False when the client failed or went away.
  virtual bool read_client(void* buffer, uint32_t& size) = 0;
  // Writes size body bytes; size becomes what was accepted. False on failure.
  virtual bool write_client(const void* data, uint32_t& size) = 0;
  // HSE_REQ_SEND_RESPONSE_HEADER. status_text is "200 OK" or empty.
  virtual bool send_response_header(std::string_view status_text, std::string_view header_block) = 0;
};

// The fields of the block that describe the request. The pointed-to text must
// outlive the call.
struct RequestFields {
  std::string_view method;
  std::string_view query;
  std::string_view path_info;
  std::string_view path_translated;
  std::string_view content_type;
  uint32_t total_bytes = 0;
  const uint8_t* delivered = nullptr;
  uint32_t delivered_bytes = 0;
};

class ControlBlock {
 public:
  explicit ControlBlock(Exchange& exchange);
  ControlBlock(const ControlBlock&) = delete;
  ControlBlock& operator=(const ControlBlock&) = delete;

  ServerVariables& variables() { return variables_; }
  const ServerVariables& variables() const { return variables_; }

  // Fills the block for one request (the texts are copied and NUL-ended).
  EXTENSION_CONTROL_BLOCK& prepare(const RequestFields& fields);
  EXTENSION_CONTROL_BLOCK& block() { return ecb_; }

 private:
  static BOOL32 get_server_variable(HCONN conn, const char* name, void* buffer, uint32_t* size);
  static BOOL32 write_client(HCONN conn, const void* buffer, uint32_t* bytes, uint32_t reserved);
  static BOOL32 read_client(HCONN conn, void* buffer, uint32_t* size);
  static BOOL32 server_support_function(HCONN conn, uint32_t request, void* buffer, uint32_t* size,
                                        uint32_t* data_type);

  Exchange& exchange_;
  ServerVariables variables_;
  std::string method_, query_, path_info_, path_translated_, content_type_;
  EXTENSION_CONTROL_BLOCK ecb_{};
};

}  // namespace hosts::ecb
