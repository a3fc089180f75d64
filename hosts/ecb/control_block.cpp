/*
 * Carries an extension's C callbacks over to the host's Exchange and variable store. The
 * constructor fills the parts of the block that don't depend on the request, prepare adds the
 * request's own fields, and the extension then calls back through the static functions, which find
 * their object again through ConnID. Arguments are checked here, so Exchange sees reads and writes
 * only with a buffer and a size above zero.
 */
#include "hosts/ecb/control_block.h"

#include <cstring>

namespace hosts::ecb {
namespace {

ControlBlock& from(HCONN conn) { return *static_cast<ControlBlock*>(conn); }

}  // namespace

ControlBlock::ControlBlock(Exchange& exchange) : exchange_(exchange) {
  ecb_.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ecb_.dwVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
  // The callbacks cast this pointer back to a ControlBlock, so the object must stay at this
  // address for as long as the extension can call.
  ecb_.ConnID = this;
  ecb_.GetServerVariable = &ControlBlock::get_server_variable;
  ecb_.WriteClient = &ControlBlock::write_client;
  ecb_.ReadClient = &ControlBlock::read_client;
  ecb_.ServerSupportFunction = &ControlBlock::server_support_function;
}

EXTENSION_CONTROL_BLOCK& ControlBlock::prepare(const RequestFields& f) {
  // The views need not end in NUL, so the block points at these copies. Another prepare may move
  // or overwrite the text behind pointers handed out earlier.
  method_.assign(f.method);
  query_.assign(f.query);
  path_info_.assign(f.path_info);
  path_translated_.assign(f.path_translated);
  content_type_.assign(f.content_type);
  // RequestExchange falls back on this field when the extension sends a header without a usable
  // status text.
  ecb_.dwHttpStatusCode = 200;
  std::memset(ecb_.lpszLogData, 0, sizeof ecb_.lpszLogData);
  ecb_.lpszMethod = method_.c_str();
  ecb_.lpszQueryString = query_.c_str();
  ecb_.lpszPathInfo = path_info_.c_str();
  ecb_.lpszPathTranslated = path_translated_.c_str();
  ecb_.lpszContentType = content_type_.c_str();
  ecb_.cbTotalBytes = f.total_bytes;
  ecb_.cbAvailable = f.delivered_bytes;
  // Unlike the texts, the body is not copied: the caller's buffer must live until the extension is
  // done.
  ecb_.lpbData = f.delivered;
  return ecb_;
}

BOOL32 ControlBlock::get_server_variable(HCONN conn, const char* name, void* buffer,
                                         uint32_t* size) {
  if (conn == nullptr || name == nullptr || size == nullptr) return 0;
  return from(conn).variables_.copy_to(name, buffer, *size) ? 1 : 0;
}

BOOL32 ControlBlock::write_client(HCONN conn, const void* buffer, uint32_t* bytes, uint32_t) {
  if (conn == nullptr || bytes == nullptr) return 0;
  // An empty write stops here, so RequestExchange doesn't take it for the start of a raw reply.
  if (*bytes == 0) return 1;
  if (buffer == nullptr) return 0;
  return from(conn).exchange_.write_client(buffer, *bytes) ? 1 : 0;
}

BOOL32 ControlBlock::read_client(HCONN conn, void* buffer, uint32_t* size) {
  if (conn == nullptr || size == nullptr) return 0;
  if (*size == 0) return 1;
  if (buffer == nullptr) return 0;
  return from(conn).exchange_.read_client(buffer, *size) ? 1 : 0;
}

BOOL32 ControlBlock::server_support_function(HCONN conn, uint32_t request, void* buffer,
                                             uint32_t* /*size*/, uint32_t* data_type) {
  if (conn == nullptr) return 0;
  if (request != HSE_REQ_SEND_RESPONSE_HEADER) return 0;
  const char* status = static_cast<const char*>(buffer);
  // The header block travels in the data-type argument, as the ABI says.
  const char* headers = reinterpret_cast<const char*>(data_type);
  return from(conn).exchange_.send_response_header(status ? std::string_view{status} : std::string_view{},
                                                   headers ? std::string_view{headers}
                                                           : std::string_view{})
             ? 1
             : 0;
}

}  // namespace hosts::ecb
