/*
 * Writes the inspection XML into one buffer, then copies it line by line into a second one to give
 * every line the same ending.
 */
#include "publishing/inspection_document.h"

#include "publishing/publisher_texts.h"
#include "service/xml_writer.h"

namespace publishing {

std::string inspection_document(std::string_view base_url, std::span<const ListedPortType> listed) {
  std::string xml;
  xml.reserve(200 + listed.size() * (300 + base_url.size()));
  std::string location;
  {
    // The inner block ends the writer's life before xml is read below, since it writes into that
    // string.
    service::XmlWriter w(xml, service::XmlWriter::Layout::Compact);
    w.Declaration("1.0");
    xml.push_back('\n');  // the declaration stands on its own line
    w.StartElement("inspection");
    w.DeclareNamespace("", texts::kInspectionNamespace);
    for (const ListedPortType& pt : listed) {
      w.StartElement("service");
      w.TextElement("abstract", pt.documentation);
      w.TextElement("name", pt.external_name.empty() ? pt.name : pt.external_name);
      w.StartElement("description");
      w.Attribute("referencedNamespace", texts::kWsdlNamespace);
      // The address uses the registered name even when an external name is shown, because
      // answer_wsdl_path looks port types up by that name.
      location.assign(base_url).append("/wsdl/").append(pt.name);
      w.Attribute("location", location);
      w.EndElement();
      w.EndElement();
    }
    w.EndDocument();
  }

  // Every line of the serialised text, the last one included, ends in CR LF.
  std::string out;
  out.reserve(xml.size() + 8);
  std::string_view rest = xml;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Dropping a CR already present avoids CR CR LF; "a\nb" becomes "a\r\nb\r\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line).append("\r\n");
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }
  return out;
}

}  // namespace publishing
