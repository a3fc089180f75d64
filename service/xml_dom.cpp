// XmlParser, the one entry point for the XML we receive: which path reads a
// document (the plain reader, else libxml2 after the pre-scan), and the
// messages of its failures. The libxml2 paths are in xml_libxml.cpp, the
// pre-scan in detail/xml_prescan.cpp, the tree in xml_tree.cpp.
#include "service/xml_dom.h"

#include <algorithm>
#include <string>

#include "service/detail/xml_prescan.h"
#include "service/soap_exceptions.h"
#include "service/xml_simple_reader.h"

namespace service {

void XmlParser::Parse(std::string_view bytes, XmlTree& tree) {
  try {
    ParseBytes(bytes, tree);
  } catch (const EDOMParseError&) {
    // libxml2 counts lines at LFs alone, XML ends a line at a lone CR too:
    // the error is found again in the text with such CRs made LFs (which
    // XML reads alike), to name the line and its text as XML counts them.
    if (std::string normalised; detail::NormaliseLoneCR(bytes, normalised)) ParseBytes(normalised, tree);
    throw;
  }
}

void XmlParser::ParseBytes(std::string_view bytes, XmlTree& tree) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw EDOMParseError("Document too large");
  // The plain reader takes no tag of more than 32 attributes: the scan
  // below is needed only for what it declines.
  // A document the plain reader reads with too many nodes is refused by
  // libxml2 below, which names the line.
  if (plain_ && plain_->Read(bytes, tree) && tree.NodeCount() <= max_nodes_) return;
  if (const std::size_t at = detail::CrowdedTag(bytes); at != std::string_view::npos) {
    const int line =
        1 + static_cast<int>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    throw EDOMParseError(
        ParseErrorMessage("Too many attributes in one element", line, detail::SourceLinePrefix(bytes, line, 40)));
  }
  ParseWithLibxml(bytes, tree);
}

void XmlParser::ThrowTooManyNodes(std::string_view bytes, int line) const {
  throw EDOMParseError(ParseErrorMessage("The document holds more than " + std::to_string(max_nodes_) + " XML nodes",
                                         line, detail::SourceLinePrefix(bytes, line, 40)));
}

std::string ParseErrorMessage(std::string_view reason, int line, std::string_view source_line) {
  std::string m(reason);
  m += "\r\nLine: ";
  m += std::to_string(line);
  m += "\r\n";
  m += source_line;
  return m;
}

}  // namespace service
