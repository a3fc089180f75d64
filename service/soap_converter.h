#pragma once
// The converter of the SOAP endpoint: reads a SOAP 1.1 RPC/encoded request
// envelope into the operation it names and its parameter values, and writes
// the response envelope or the fault envelope. One converter serves one
// request at a time (it belongs to one web module instance).
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/intf_info.h"
#include "service/invoke_registry.h"
#include "service/remotable_types.h"
#include "service/xml_writer.h"

namespace service {

class XmlParser;
class XmlTree;

enum class TSOAPConvertOption {
  soSendUntyped, soSendMultiRefObj, soSendMultiRefArray, soTryAllSchema, soRootRefNodesToBody,
  soDocument, soReturnSuccessForFault, soUTF8InHeader, soDontSendEmptyNodes, soCacheMimeResponse,
  soDontClearOutBoundHeaders, soCustomFaultAtDetailsNode, soLiteralParams, soUTF8EncodeXML, soXXXXHdr,
};

class TSOAPConvertOptions {
 public:
  constexpr TSOAPConvertOptions() = default;
  constexpr TSOAPConvertOptions(std::initializer_list<TSOAPConvertOption> options) {
    for (auto o : options) Include(o);
  }
  constexpr bool Contains(TSOAPConvertOption o) const { return (bits_ >> static_cast<int>(o)) & 1u; }
  constexpr void Include(TSOAPConvertOption o) { bits_ |= 1u << static_cast<int>(o); }
  constexpr void Exclude(TSOAPConvertOption o) { bits_ &= ~(1u << static_cast<int>(o)); }
  friend constexpr bool operator==(TSOAPConvertOptions, TSOAPConvertOptions) = default;

 private:
  std::uint32_t bits_ = 0;
};

// The operation a request names and its parameter block: one slot per
// parameter of the operation, in declaration order, zero unless the envelope
// gave a value.
struct TSOAPRequest {
  const TOperationInfo* operation = nullptr;
  std::size_t operation_index = 0;
  std::vector<TValue> params;
};

class TOPToSoapDomConvert {
 public:
  // The web module's setting.
  static constexpr TSOAPConvertOptions kDefaultOptions{TSOAPConvertOption::soSendMultiRefObj,
                                                       TSOAPConvertOption::soTryAllSchema};

  explicit TOPToSoapDomConvert(const TInvokableClassRegistry& registry = InvRegistry(),
                               TRemotableTypeRegistry& types = RemTypeRegistry());
  ~TOPToSoapDomConvert();
  TOPToSoapDomConvert(const TOPToSoapDomConvert&) = delete;
  TOPToSoapDomConvert& operator=(const TOPToSoapDomConvert&) = delete;

  TSOAPConvertOptions Options = kDefaultOptions;

  // Set per request from the port type's invoke options.
  void SetDocumentStyle(bool on);
  bool DocumentStyle() const { return Options.Contains(TSOAPConvertOption::soDocument); }

  // Reads the request envelope for `port_type`. Fails with EDOMParseError,
  // ESOAPDomConvertError, EConvertError or ERemotableException (an unhandled
  // mustUnderstand header), whose messages become the fault string.
  TSOAPRequest ReadRequest(const InvRegIntfEntry& port_type, std::string_view envelope);

  // Appends the response envelope for the operation's result to `out`.
  void WriteResponse(const InvRegIntfEntry& port_type, const TOperationInfo& operation,
                     const TValue& result, std::string& out);

  // Appends the fault envelope for a failure to `out`: fault code
  // "SOAP-ENV:Server" and the message; an ERemotableException brings its own
  // code and actor and a detail element.
  void WriteFault(const std::exception& failure, std::string& out);

 private:
  const TInvokableClassRegistry& registry_;
  TRemotableTypeRegistry& types_;
  std::unique_ptr<XmlParser> parser_;  // kept between requests
  std::unique_ptr<XmlTree> tree_;      // the request just read; its buffers are reused
  XmlWriter::Buffers writer_buffers_;  // of the writer of each response or fault
};

}  // namespace service
