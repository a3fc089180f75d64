#include "publishing/publisher_answers.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "platform/rtl/ascii.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/html_escape.h"
#include "publishing/WSDLHTMLPublish.h"
#include "publishing/base_url.h"
#include "publishing/inspection_document.h"
#include "publishing/listed_port_types.h"
#include "publishing/port_config.h"
#include "publishing/publisher_style.h"
#include "publishing/publisher_texts.h"
#include "publishing/service_info_page.h"
#include "publishing/wsdl_document.h"
#include "publishing/wsdl_listing.h"
#include "service/invoke_registry.h"
#include "service/remotable_types.h"

namespace publishing {

using platform::rtl::append_html_escaped;
using platform::rtl::html_escape;
namespace {

std::string request_base_url(PublisherRequest& request, const TWSDLHTMLPublish& publisher) {
  const long long port = request.ServerPort();  // fails for a port that is not a number
  return base_url(request.Host(), port, request.ScriptName(),
                  publisher.PublishOptions().Contains(TPublishOption::poPublishLocationAsSecure), request.OverTls());
}

std::string interface_not_found_page(std::string_view name) {
  constexpr std::string_view page = texts::kInterfaceNotFound;
  // The text must contain "%s": the name goes in its place, and the two characters are skipped
  // below. The name comes from the request path, hence the escaping.
  const std::size_t at = page.find("%s");
  std::string out;
  out.reserve(page.size() + name.size() + 2);
  out.append(page.substr(0, at));
  append_html_escaped(out, name);
  out.append(page.substr(at + 2)).append("\r\n");
  return out;
}

// Leaves the body and the heading open; each caller adds its message and closes both.
std::string failure_page_head() {
  std::string out = "<html><head></head>";
  out.append(publisher_style_sheet(StyleVariant::Failure));
  out.append("<body><h1>");
  return out;
}

std::string failure_page(std::string_view message, std::string_view class_name) {
  std::string out = failure_page_head();
  out.append(texts::kError);
  append_html_escaped(out, message);
  out.append("/");
  append_html_escaped(out, class_name);
  out.append("</h1></body></html>");
  return out;
}

std::string unknown_failure_page() {
  std::string out = failure_page_head();
  out.append(texts::kUnknownError).append("</h1></body></html>");
  return out;
}

// A stable number for a type mapping, in place of the address of its
// run-time description: the same for every run and every process, and
// telling nothing about the memory layout (FNV-1a over the mapping's names).
std::uint64_t type_identifier(const service::TRemRegEntry& entry) {
  // Unsigned 32-bit arithmetic wraps by definition, which the hash needs; the value is only
  // widened on return.
  std::uint32_t hash = 2166136261u;
  auto mix = [&hash](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    // Without a separator, "ab" followed by "c" would hash like "a" followed by "bc". The byte
    // 0xff does not occur in UTF-8 text.
    hash = (hash ^ 0xffu) * 16777619u;  // separator
  };
  mix(entry.NativeName);
  mix(entry.XMLName);
  mix(entry.URI);
  return hash;
}

// Runs only when the page is asked for the table. The values in each row follow the field order of
// RegisteredTypeRow, so the two must change together.
std::string types_table_of_registry() {
  const std::vector<service::TRemRegEntry> entries = service::RemTypeRegistry().GetEntries();
  std::vector<RegisteredTypeRow> rows;
  rows.reserve(entries.size());
  for (const service::TRemRegEntry& e : entries) {
    rows.push_back({e.NativeName, e.XMLName, e.URI, e.ClassName,
                    std::string(service::KindLabel(e.Kind)), type_identifier(e), e.ExtName});
  }
  return registered_types_table(rows);
}

}  // namespace

// The order of the tests matters. The last segment is judged before the one in front of it, so
// "/wsdl/admin" is refused and "/wsdl/wsdl" gives the listing; neither is looked up as a port
// type.
PublisherAnswer answer_wsdl_path(const TWSDLHTMLPublish& publisher, PublisherRequest& request) {
  PublisherAnswer answer;
  try {
    // Path analysis: one trailing "/" dropped, then the last segment and the
    // one before it, compared exactly.
    std::string_view path = request.PathInfo();
    // "/wsdl/IFoo/" becomes "/wsdl/IFoo", which splits into last "IFoo" and previous "wsdl".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t last_slash = path.rfind('/');
    const std::string_view last =
        last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
    std::string_view previous;
    // A slash at position 0 has nothing before it, and last_slash - 1 would wrap around.
    if (last_slash != std::string_view::npos && last_slash > 0) {
      const std::size_t before = path.rfind('/', last_slash - 1);
      previous = before == std::string_view::npos ? path.substr(0, last_slash)
                                                  : path.substr(before + 1, last_slash - before - 1);
    }

    if (last == "wsdl") {
      std::string listing_url = request_base_url(request, publisher);
      listing_url.append(path);
      answer.content = wsdl_listing(publisher.ModuleName(), listing_url, listed_port_types());
    } else if (last == "admin") {
      answer.status = 403;  // administration is off
      answer.content.assign(texts::kForbidden).append("\r\n");
    } else if (previous == "wsdl") {
      const service::InvRegIntfEntry* port_type = service::InvRegistry().FindByName(last);
      if (port_type == nullptr) {
        answer.content = interface_not_found_page(last);
      } else {
        std::optional<std::vector<WsdlPort>> ports =
            read_port_section(publisher.PortConfigPath(), last);
        // Only a missing file or section brings in the default port. A section that exists but is
        // empty gives a document with no ports.
        if (!ports) {
          std::string address = request_base_url(request, publisher);
          address.append("/soap/").append(last);
          ports.emplace();
          // For "IFoo" the port is "IFooPort" and its address ends in "/soap/IFoo", spelled as in
          // the request.
          ports->push_back({std::string(last) + "Port", std::move(address)});
        }
        answer.content_type = "text/xml";
        answer.content = GenerateWSDL(*port_type, publisher.EffectiveTargetNamespace(), *ports);
        answer.content.append("\r\n");
      }
    } else if (previous == "admin") {
      answer.status = 403;
      answer.content.assign(texts::kForbidden).append("\r\n");
    } else {
      answer.content_type.clear();  // the empty answer carries no Content-Type
    }
  } catch (const platform::rtl::Exception& e) {
    // Starts from a fresh answer because the failed attempt may have left traces: if GenerateWSDL
    // throws, the content type is already "text/xml", which would not fit the HTML error page.
    answer = PublisherAnswer{};
    answer.content = failure_page(e.Message(), e.ClassName());
  } catch (const std::exception& e) {
    answer = PublisherAnswer{};
    // A standard exception offers no class name to show, so a fixed label stands after the slash.
    answer.content = failure_page(e.what(), "Exception");
  } catch (...) {
    answer = PublisherAnswer{};
    answer.content = unknown_failure_page();
  }
  return answer;
}

PublisherAnswer answer_service_info(const TWSDLHTMLPublish& publisher, PublisherRequest& request) {
  PublisherAnswer answer;
  // An empty type tells ServiceInfo to leave the response's own type alone; only the inspection
  // document sets one.
  answer.content_type.clear();
  // Computed before the path is looked at, so a server port that is not a number fails both kinds
  // of answer, and the exception reaches the caller.
  const std::string base = request_base_url(request, publisher);
  const std::vector<ListedPortType> listed = listed_port_types();
  if (platform::rtl::ascii_iequals(request.PathInfo(), "/inspection.wsil")) {
    answer.content_type = "text/xml";
    answer.content = inspection_document(base, listed);
    return answer;
  }

  const std::string intf = request.QueryField("intf");
  // Points into listed, which must stay unchanged until the page is built. The name has to match
  // exactly, case included; with no match it stays null.
  const ListedPortType* selection = nullptr;
  for (const ListedPortType& pt : listed)
    if (pt.name == intf) selection = &pt;

  std::string types_table;
  try {
    // Reading the query field is inside the block too, so a failure there also costs only the
    // table.
    if (request.QueryField("types") == "1") types_table = types_table_of_registry();
  } catch (...) {
    types_table.clear();  // the page goes out without the table
  }
  answer.content = service_info_page(publisher.ModuleName(), base, listed, selection, types_table);
  return answer;
}

}  // namespace publishing
