// An extension that does no work: every request gets the same 515-byte
// text/xml reply, the echo envelope the SOAP endpoint answers for 1.5, sent
// through the same two calls and with the same status text and header block
// as the endpoint's reply. Served by isapi-host it measures the host alone.
#include <string_view>

#include "platform/isapi/isapi.h"

#define NULL_EXTENSION_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::string_view kBody =
    R"(<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/")"
    R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
    R"( xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/"><SOAP-ENV:Body)"
    R"( SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><NS1:fncRetotnaValorResponse)"
    R"( xmlns:NS1="urn:wsTarvelIntf-IwsTarvel"><return xsi:type="xsd:double">1.5</return>)"
    R"(</NS1:fncRetotnaValorResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)";
static_assert(kBody.size() == 515);

// The block the endpoint's response object builds for this reply: no custom
// headers, no content version or encoding, then type and length.
constexpr char kHeaders[] = "Content-Type: text/xml\r\nContent-Length: 515\r\n\r\n";
constexpr char kStatus[] = "200 OK";

}  // namespace

NULL_EXTENSION_EXPORT BOOL32 GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = HSE_MAKE_VERSION(2, 0);
  version->lpszExtensionDesc[0] = '\0';
  return 1;
}

NULL_EXTENSION_EXPORT uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  ecb->dwHttpStatusCode = 200;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(kStatus), nullptr,
                             reinterpret_cast<uint32_t*>(const_cast<char*>(kHeaders)));
  uint32_t size = static_cast<uint32_t>(kBody.size());
  ecb->WriteClient(ecb->ConnID, kBody.data(), &size, 0);
  return HSE_STATUS_SUCCESS;
}

NULL_EXTENSION_EXPORT BOOL32 TerminateExtension(uint32_t) { return 1; }
