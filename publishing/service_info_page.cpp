/*
 * Builds the service information page by appending to one string, from the head down to the
 * closing tags. A null selection gives the overview of all listed port types with links; a
 * non-null one switches both the heading and the body to the detail of that port type. Names,
 * addresses and descriptions pass through append_html_escaped, while fixed markup is appended as
 * it stands. The registered types table is built by a separate call beforehand and handed in as
 * finished markup.
 */
#include "publishing/service_info_page.h"

#include <charconv>

#include "platform/rtl/html_escape.h"
#include "publishing/publisher_style.h"
#include "publishing/publisher_texts.h"

namespace publishing {

using platform::rtl::append_html_escaped;
using platform::rtl::html_escape;
namespace {

// Escapes the content but not row_class, which has to be a plain class name such as "TblRow1".
void append_cell(std::string& out, std::string_view row_class, std::string_view content) {
  out.append("<td class=\"").append(row_class).append("\">");
  append_html_escaped(out, content);
  out.append("</td>");
}

// In the overview the heading reads "Module - PortTypes:". In the detail view it becomes a trail,
// "Module > Name", whose first part links back to base_url and so to the overview.
void append_heading(std::string& out, std::string_view module_name, std::string_view base_url,
                    const ListedPortType* selection) {
  out.append("<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n");
  if (selection == nullptr) {
    append_html_escaped(out, module_name);
    out.append(texts::kPortTypes);
  } else {
    out.append("<a href=\"");
    append_html_escaped(out, base_url);
    out.append("\">");
    append_html_escaped(out, module_name);
    out.append("</a>&nbsp;&gt;&nbsp;<span class=\"Off\">");
    append_html_escaped(out, selection->name);
    out.append("</span>");
  }
  out.append("</td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n");
}

// The detail row of one operation: its result type, then its signature.
void append_operation_row(std::string& out, const ListedOperation& op) {
  out.append("<tr><td width=\"10%\" class=\"MethName\">&nbsp;</td><td class=\"ParmName\">");
  if (op.has_result) {
    append_html_escaped(out, op.result_type);
    out.append(" ");
  } else {
    // The trailing space matches the one after a result type, so both kinds of row line up the
    // same way.
    out.append("void ");
  }
  out.append("</td><td><span class=\"MethName\">");
  append_html_escaped(out, op.name);
  out.append("(</span>");
  // Starts empty and becomes a comma after the first parameter, so no comma leads or trails: two
  // parameters give "(int a, int b)" and none gives "()".
  std::string_view separator;
  for (const ListedParameter& p : op.parameters) {
    out.append("<span class=\"MethName\">").append(separator).append("</span><span class=\"ParmName\">");
    append_html_escaped(out, p.xml_type);
    out.append("</span><span class=\"MethName\">&nbsp;");
    append_html_escaped(out, p.name);
    out.append("</span>");
    separator = ", ";
  }
  out.append("<span class=\"MethName\">)</span></td></tr>\r\n");
}

// Writes one table row holding a one-item list. The row, list and item opened first are closed by
// the last append, so anything added between must close its own tags.
void append_port_type(std::string& out, std::string_view base_url, const ListedPortType& pt,
                      bool detail) {
  out.append("<tr><td width=\"1%\">&nbsp;</td><td width=\"99%\"><ul>");
  if (!detail) {
    out.append("<li>\r\n<a class=\"IntfName\" href=\"");
    // The overview name links to the detail view through the intf query field: base "/pub" and
    // name "IEcho" give "/pub?intf=IEcho". In the detail view the name is plain text, since that
    // page is already open.
    append_html_escaped(out, base_url);
    out.append("?intf=");
    append_html_escaped(out, pt.name);
    out.append("\">");
    append_html_escaped(out, pt.name);
    out.append("</a>\r\n");
  } else {
    out.append("<li>\r\n<span class=\"IntfName\">");
    append_html_escaped(out, pt.name);
    out.append("</span>\r\n");
  }
  // The WSDL link appears in both views and adds "/wsdl/" and the name to base_url, for example
  // "/pub/wsdl/IEcho".
  out.append("<span class=\"WSDL\">[</span><a class=\"WSDL\" href=\"");
  append_html_escaped(out, base_url);
  out.append("/wsdl/");
  append_html_escaped(out, pt.name);
  out.append("\">WSDL</a><span class=\"WSDL\">]</span>\r\n");
  if (detail) {
    out.append("&nbsp;<span class=\"Namespace\">(");
    append_html_escaped(out, pt.namespace_uri);
    out.append(")</span>\r\n");
  }
  if (!pt.documentation.empty()) {
    out.append("<table><tr><td width=\"2%\">&nbsp;</td><td>\r\n<span class=\"Tip\">");
    append_html_escaped(out, pt.documentation);
    out.append("</span></td></tr></table>\r\n");
  }
  // Without this test a port type with no operations would leave an empty table in the detail
  // view. The overview lists operation names alone; the detail view adds types and parameters.
  if (!pt.operations.empty()) {
    if (!detail) {
      for (const ListedOperation& op : pt.operations) {
        out.append("<ul><li><span class=\"MethName\">");
        append_html_escaped(out, op.name);
        out.append("</span></li></ul>");
      }
    } else {
      out.append("<table>\r\n");
      for (const ListedOperation& op : pt.operations) append_operation_row(out, op);
      out.append("</table>\r\n");
    }
  }
  out.append("</li></ul></td></tr>");
}

// With nothing listed no table is written at all, even if a selection is passed. The selection is
// drawn from its own pointer and is not looked up in `listed`.
void append_listing(std::string& out, std::string_view module_name, std::string_view base_url,
                    std::span<const ListedPortType> listed, const ListedPortType* selection) {
  if (listed.empty()) return;
  out.append("<br><table width=\"100%\" border=0 cellpadding=1 cellspacing=0>\r\n");
  append_heading(out, module_name, base_url, selection);
  if (selection != nullptr) {
    append_port_type(out, base_url, *selection, true);
  } else {
    for (const ListedPortType& pt : listed) append_port_type(out, base_url, pt, false);
    // The inspection link belongs to the overview, because the document it leads to covers the
    // services as a whole.
    out.append("<tr><td width=\"1%\" class=\"Info\">&nbsp;</td><td width=\"99%\" class=\"Info\">\r\n");
    out.append(texts::kWsil);
    out.append("&nbsp;&nbsp;<span class=\"Tip\">Link to WS-Inspection document of Services <a href=\"");
    append_html_escaped(out, base_url);
    out.append("/inspection.wsil\">here</a></span></td></tr>\r\n<tr><td>&nbsp;</td><td>&nbsp;</td></tr>\r\n");
  }
  out.append("</table>");
}

}  // namespace

// Returns before the heading is written when there are no rows, so service_info_page can append
// the result without testing it.
std::string registered_types_table(std::span<const RegisteredTypeRow> rows) {
  std::string out;
  if (rows.empty()) return out;
  // An estimate that spares repeated growth; longer rows still fit, as the string grows when
  // needed.
  out.reserve(400 + rows.size() * 260);
  out.append(
      "<a name=\"types\"></a><center><h3>Registered Types</h3><table cellpadding=2 cellspacing=1 "
      "border=0><tr><td class=\"TblHdr\">Type</td><td class=\"TblHdr\">XML Name</td><td "
      "class=\"TblHdr\">Namespace</td><td class=\"TblHdr\">Class</td><td "
      "class=\"TblHdr\">Address</td><td class=\"TblHdr\">ExtName</td></tr>");
  // Declared outside the loop so that its buffer is reused from row to row.
  std::string cls;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RegisteredTypeRow& row = rows[i];
    // Even positions, counted from 0, take TblRow1 and odd ones TblRow0, which gives the stripes.
    const std::string_view row_class = i % 2 == 0 ? "TblRow1" : "TblRow0";
    // One of the two parts is normally empty, but the space between them is always written: an
    // empty class name with "(tkInteger)" gives " (tkInteger)".
    cls.assign(row.class_name).append(" ").append(row.kind_label);
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row.identifier);
    (void)ec;  // 24 digits hold every 64-bit value
    out.append("<tr>");
    append_cell(out, row_class, row.native_name);
    append_cell(out, row_class, row.xml_name);
    append_cell(out, row_class, row.namespace_uri);
    append_cell(out, row_class, cls);
    // to_chars writes no terminating zero, so the length has to come from its end pointer.
    append_cell(out, row_class, std::string_view(digits, end - digits));
    append_cell(out, row_class, row.external_name);
    out.append("</tr>");
  }
  out.append("</table></center>");
  return out;
}

// types_table goes in unescaped because it is markup already; passing plain text here would put
// that text into the page as HTML.
std::string service_info_page(std::string_view module_name, std::string_view base_url,
                              std::span<const ListedPortType> listed,
                              const ListedPortType* selection, std::string_view types_table) {
  // The fixed part of the reservation is an allowance for the style sheet and the listing, with
  // the exact size of the types table added.
  std::string out;
  out.reserve(5000 + types_table.size());
  out.append("<html><head><META name=\"serviceInspection\" content=\"inspection.wsil\"><title>");
  append_html_escaped(out, module_name);
  out.append("</title></head>");
  out.append(publisher_style_sheet(StyleVariant::Pages));
  out.append("<body>");
  out.append(
      "<table class=\"MainBkgnd\" border=0 cellpadding=0 cellspacing=0 width=\"100%\"><tr><td>&nbsp;"
      "</td></tr>");
  out.append("<tr><td class=\"h1Style\" align=\"center\">");
  append_html_escaped(out, module_name);
  out.append(" - ").append(texts::kServiceInfoPage).append("</td></tr></table>");
  append_listing(out, module_name, base_url, listed, selection);
  out.append(types_table);
  out.append("</body></html>");
  return out;
}

}  // namespace publishing
