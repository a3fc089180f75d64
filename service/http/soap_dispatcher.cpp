/*
 * Answers a SOAP POST. DispatchRequest notes the binding from the Content-Type, takes the body
 * from the request or through ReadBody, and passes it with the path and the SOAPAction to the
 * invoker, whose envelope send_reply then puts on the response. The binding variable travels by
 * reference through that call and decides whether the reply goes out plain or multipart. An
 * exception derived from std::exception on the way becomes a DispatcherFault with status 500.
 */
#include "service/http/soap_dispatcher.h"

#include <algorithm>
#include <memory>

#include "service/http/mime_parts.h"
#include "service/soap_exceptions.h"
#include "service/utf8.h"
#include "web/web_request.h"
#include "web/web_response.h"

namespace service::http {
namespace {

TARVEL_DECLARE_EXCEPTION(EReadError, Exception);

// Bytes asked of the server per ReadClient call: the body grows with what
// actually arrives, whatever Content-Length claims.
constexpr std::size_t kReadPiece = 64 * 1024;

// Appends `text` as UTF-8 XML character data: "&", "<", ">" escaped; bytes
// that are not valid UTF-8, and control characters XML cannot hold, become
// U+FFFD so that the fault stays well-formed.
void append_fault_text(std::string& out, std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += kReplacement;
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (const service::Utf8Sequence s = service::read_utf8_sequence(text.substr(i)); s.xml_char) {
      out.append(text.substr(i, s.size));
      i += s.size;
    } else {
      out += kReplacement;
      // Moving on by one byte retries at the next one, so a refused sequence of several bytes may
      // give more than one U+FFFD.
      ++i;
    }
  }
}

std::string failure_message(const std::exception& e) {
  // Exceptions of the platform library give their text through Message(); the others give it
  // through what().
  if (const auto* rtl = dynamic_cast<const platform::rtl::Exception*>(&e)) return rtl->Message();
  return e.what();
}

void send_reply(web::TWebResponse& response, TWebServiceBindingType binding, std::string envelope) {
  if (binding == TWebServiceBindingType::btMIME) {
    // Header and body are set together, since the boundary named in the Content-Type has to be the
    // one MimeReply writes.
    response.ContentType = MimeReplyContentType();
    envelope = MimeReply(envelope);
  } else {
    response.ContentType = "text/xml";
  }
  response.SetContentStream(std::make_unique<web::TStringStream>(std::move(envelope)));
}

}  // namespace

std::string DispatcherFault(std::string_view message) {
  std::string out;
  out.reserve(330 + message.size());
  out.append("<?xml version=\"1.0\" encoding='UTF-8'?> ");
  out.append("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" >");
  out.append("<SOAP-ENV:Body> <SOAP-ENV:Fault> ");
  out.append("<faultcode>SOAP-ENV:Server</faultcode><faultstring>");
  append_fault_text(out, message);
  out.append("</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  return out;
}

std::string THTTPSoapDispatcher::ReadBody(web::TWebRequest& request) const {
  const std::int64_t declared = request.ContentLength();
  const std::string_view delivered = request.Content();
  // A negative maximum counts as 0, which leaves room for an empty body only.
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(max_request_size_, 0));
  const auto too_large = [this] {
    return Exception("The request exceeds the maximum request size of " + std::to_string(max_request_size_) +
                     " bytes");
  };
  std::string body;
  if (declared >= 0) {
    const auto wanted = static_cast<std::uint64_t>(declared);
    if (wanted > limit) throw too_large();
    body.assign(delivered.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, delivered.size()))));
    while (body.size() < wanted) {
      const std::size_t held = body.size();
      // With 100000 bytes declared and 20000 delivered, the first call asks for 65536 and, if they
      // all come, the next for the remaining 14464. A short read only means another round.
      const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - held, kReadPiece));
      body.resize(held + ask);
      const std::int64_t n = request.ReadClient(body.data() + held, ask);
      if (n <= 0) throw EReadError("Stream read error");
      // Cuts off the part of the piece that was not filled, so that size() is again the count of
      // bytes held.
      body.resize(held + static_cast<std::size_t>(n));
    }
    return body;
  }
  // No Content-Length: what was delivered, then whatever the server still
  // has, up to the maximum.
  if (delivered.size() > limit) throw too_large();
  body.assign(delivered);
  for (;;) {
    const std::size_t held = body.size();
    body.resize(held + kReadPiece);
    const std::int64_t n = request.ReadClient(body.data() + held, kReadPiece);
    body.resize(held + static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    // Without a declared length, a result of 0 or less is the normal end of the body.
    if (n <= 0) break;
    // Checked after each piece, so body may pass the limit by up to one piece before it is
    // refused.
    if (body.size() > limit) throw too_large();
  }
  return body;
}

bool THTTPSoapDispatcher::DispatchRequest(web::TWebSender&, web::TWebRequest& request,
                                          web::TWebResponse& response) {
  auto binding = TWebServiceBindingType::btSOAP;
  try {
    const std::string content_type = request.ContentType();
    if (std::string_view(content_type).substr(0, 17) == "multipart/related") binding = TWebServiceBindingType::btMIME;
    std::string soap_action = request.GetFieldByName("SOAPAction");
    if (soap_action.empty()) soap_action = request.GetFieldByName("HTTP_SOAPACTION");
    // The usual case: the server delivered the whole body with the request,
    // and the envelope is read where it lies; otherwise it is read in full.
    std::string read;
    std::string_view body = request.Content();
    const std::int64_t declared = request.ContentLength();
    // A negative length means that none was declared. Lengths over the maximum go to ReadBody too,
    // because the refusal is raised there.
    if (declared < 0 || static_cast<std::uint64_t>(declared) > body.size() ||
        static_cast<std::uint64_t>(declared) > static_cast<std::uint64_t>(std::max<std::int64_t>(max_request_size_, 0))) {
      read = ReadBody(request);
      // body points into read from here on, so read has to live until the invoker returns.
      body = read;
    } else {
      body = body.substr(0, static_cast<std::size_t>(declared));
    }
    if (!Dispatcher) throw Exception("No SOAP invoker is linked to the dispatcher");
    std::string reply;
    // Room for a usual response or fault envelope, so that it is written
    // without regrowing.
    reply.reserve(1024);
    Dispatcher->DispatchSOAP(request.PathInfo(), soap_action, body, reply, binding);
    send_reply(response, binding, std::move(reply));
  } catch (const std::exception& failure) {
    response.SetStatusCode(500);
    // When the invoker throws before changing binding, the fault goes out in the request's own
    // form.
    send_reply(response, binding, DispatcherFault(failure_message(failure)));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace service::http
