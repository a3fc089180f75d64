/*
 * Keeps fixed wording and namespace names as inline constants, so every source file that includes
 * them shares one definition and nothing is loaded or allocated at run time.
 */
#pragma once
// The publisher's fixed texts, by resource number where they have one.
#include <string_view>

namespace publishing::texts {

// The %s is plain text to the compiler: whoever sends this page has to replace it with the name.
inline constexpr std::string_view kInterfaceNotFound =  // 65236, %s = the requested name
    "<html><head></head><body><h1>Error Encountered</h1><P>Interface %s not found</P></body></html>";
inline constexpr std::string_view kForbidden =  // 65237
    "<html><head></head><body><h1>Forbidden (403)</h1><P>Access Forbidden</P></body></html>";
inline constexpr std::string_view kNamespaceUri = "Namespace URI";              // 65232
inline constexpr std::string_view kDocumentation = "Documentation";            // 65233
inline constexpr std::string_view kWsdl = "WSDL";                              // 65234
inline constexpr std::string_view kServiceInfoPage = "Service Info Page";      // 65240
inline constexpr std::string_view kUnknownError = "Unknown Error";             // 65255
inline constexpr std::string_view kError = "Error: ";                          // 65256
// Holds just the part after the %s, because append_heading writes the escaped module name first
// and then appends this.
inline constexpr std::string_view kPortTypes = " - PortTypes:";                // 65257 "%s - PortTypes:"
inline constexpr std::string_view kWsil = "WSIL:";                             // 65259
inline constexpr std::string_view kWebServiceListing = "WebService Listing";   // 65261
inline constexpr std::string_view kPortType = "Port Type";                     // 65263

// XML compares namespace names character by character, so the final slash counts.
inline constexpr std::string_view kWsdlNamespace = "http://schemas.xmlsoap.org/wsdl/";
inline constexpr std::string_view kInspectionNamespace =
    "http://schemas.xmlsoap.org/ws/2001/10/inspection/";

}  // namespace publishing::texts
