/*
 * Builds the WebService listing as one HTML string: a title bar, a header row, then one row per
 * port type with a link to its WSDL document. An empty list still gives the full page with the
 * header row. Escaping is done before text reaches append_line, so cells can hold markup as well.
 */
#include "publishing/wsdl_listing.h"

#include "platform/rtl/html_escape.h"
#include "publishing/publisher_style.h"
#include "publishing/publisher_texts.h"

namespace publishing {

using platform::rtl::append_html_escaped;
using platform::rtl::html_escape;
namespace {

// Inserts the text as it stands, which lets the link cell through; plain text must be escaped by
// the caller.
void append_line(std::string& out, std::string_view cell_class, std::string_view escaped_text) {
  out.append("<td class=\"").append(cell_class).append("\">").append(escaped_text).append("</td>\r\n");
}

}  // namespace

std::string wsdl_listing(std::string_view module_name, std::string_view listing_url,
                         std::span<const ListedPortType> listed) {
  std::string out;
  out.reserve(3000 + listed.size() * 300);
  out.append("<html><head><title>");
  append_html_escaped(out, module_name);
  out.append("</title></head>");
  out.append(publisher_style_sheet(StyleVariant::Pages));
  out.append(
      "<body><table class=\"MainBkgnd\" border=0 cellpadding=0 cellspacing=0 width=\"100%\"><tr><td>"
      "&nbsp;</td></tr><tr><td class=\"h1Style\" align=\"center\">");
  append_html_escaped(out, module_name);
  out.append(" - ").append(texts::kWebServiceListing).append("</td></tr></table>\r\n");
  out.append("<center><br>\r\n<table border=1 cellspacing=1 cellpadding=2 >\r\n<tr>\r\n");
  for (std::string_view header :
       {texts::kPortType, texts::kNamespaceUri, texts::kDocumentation, texts::kWsdl})
    append_line(out, "TblHdr", header);
  out.append("</tr>\r\n");
  std::string cell;
  for (const ListedPortType& pt : listed) {
    out.append("<tr>\r\n");
    append_line(out, "TblRow", html_escape(pt.name));
    append_line(out, "TblRow", html_escape(pt.namespace_uri));
    // The non-breaking space keeps an undocumented port type from leaving its cell empty.
    append_line(out, "TblRow", pt.documentation.empty() ? "&nbsp;" : html_escape(pt.documentation));
    // Joins listing_url, a slash and the name: "/pub/wsdl" and "IEcho" give "/pub/wsdl/IEcho".
    // assign drops the previous row's link but keeps the buffer.
    cell.assign("<a href=\"");
    append_html_escaped(cell, listing_url);
    cell.append("/");
    append_html_escaped(cell, pt.name);
    cell.append("\">");
    append_html_escaped(cell, pt.name);
    cell.append("</a>");
    append_line(out, "TblRow", cell);
    out.append("</tr>\r\n");
  }
  out.append("</table>\r\n</center>\r\n</body></html>\r\n");
  return out;
}

}  // namespace publishing
