// Feeds arbitrary bytes to the envelope reader as a request body. Every
// input must be answered with a well-formed reply envelope; a response of
// fncRetotnaValor must hold a number the reader accepts again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/wsTarvelImpl.h"
#include "service/inquire_v1.h"
#include "service/invoke_registry.h"
#include "service/soap_converter.h"
#include "service/soap_exceptions.h"
#include "service/soap_invocation.h"
#include "service/xml_dom.h"
#include "service/xsd_numbers.h"

namespace {

using namespace service;

// A port type whose operations read integers, 8-bit and wide strings, so
// that every conversion is reached.
inline constexpr TGUID IID_IFuzzEcho = TGUID::Parse("{6B1E0F3A-1C2D-4E5F-8A9B-0C1D2E3F4A5B}");

class IFuzzEcho : public IInvokable {
 public:
  virtual TValue Echo(std::span<TValue> params) = 0;
};

class TFuzzEcho final : public TInvokableClass, public IFuzzEcho {
 public:
  TValue Echo(std::span<TValue> params) override { return params.empty() ? TValue{} : params[0]; }
  IInvokable* GetInterface(const TGUID& iid) noexcept override {
    return iid == IID_IFuzzEcho ? static_cast<IFuzzEcho*>(this) : nullptr;
  }
};

TValue CallEcho(TInvokableClass& instance, std::span<TValue> params) {
  return static_cast<IFuzzEcho*>(instance.GetInterface(IID_IFuzzEcho))->Echo(params);
}

const TInterfaceInfo kEchoInfo{
    "IFuzzEcho", "FuzzIntf", IID_IFuzzEcho,
    {
        {"Int", {{"p", TTypeKind::Integer}}, TTypeKind::Integer, &CallEcho},
        {"Ansi", {{"p", TTypeKind::AnsiString}}, TTypeKind::AnsiString, &CallEcho},
        {"Wide", {{"p", TTypeKind::WideString}}, TTypeKind::WideString, &CallEcho},
        {"Two", {{"a", TTypeKind::Double}, {"b", TTypeKind::Integer}}, TTypeKind::Double, &CallEcho},
    }};
const TInvokableClassInfo kEchoClass{
    "TFuzzEcho", nullptr, {IID_IFuzzEcho}, [] { return TInvokableRef<>(MakeInvokable<TFuzzEcho>()); }};

struct Service {
  Service() {
    RegisterInquireSoap(registry);
    app::RegisterwsTarvel(registry);
    registry.RegisterInterface(kEchoInfo);
    registry.RegisterInvokableClass(kEchoClass);
    tarvel = registry.FindByName("IwsTarvel");
    echo = registry.FindByName("IFuzzEcho");
  }
  TInvokableClassRegistry registry;
  TRemotableTypeRegistry types;
  const InvRegIntfEntry* tarvel = nullptr;
  const InvRegIntfEntry* echo = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service* service = new Service;  // lives for the whole run
  if (size == 0) return 0;
  // The first byte picks the port type; the rest is the body.
  const InvRegIntfEntry& port_type = (data[0] & 1) ? *service->echo : *service->tarvel;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  TOPToSoapDomConvert converter(service->registry, service->types);
  std::string reply;
  invoke_soap_request(converter, port_type, body, reply, service->registry);

  static XmlParser* reply_parser = new XmlParser;
  static XmlTree* reply_tree = new XmlTree;
  try {
    reply_parser->Parse(reply, *reply_tree);
  } catch (...) {
    std::abort();  // the reply is not well-formed XML
  }
  constexpr std::string_view kReturn = "<return xsi:type=\"xsd:double\">";
  if (auto at = reply.find(kReturn); at != std::string::npos) {
    const auto begin = at + kReturn.size();
    const auto end = reply.find('<', begin);
    try {
      (void)parse_double(std::string_view(reply).substr(begin, end - begin));
    } catch (...) {
      std::abort();  // we wrote a number we cannot read back
    }
  }

  // The two readers must agree: a document read straight into the tree and
  // the same document behind an empty document type declaration (which
  // sends it through a libxml2 document) give the same tree, or both fail.
  // (Only for bodies that start as plain UTF-8 markup: the first four bytes
  // choose the encoding, and the prefix would change them.)
  auto plain = [](char c) { return c >= 0x20 && c < 0x7F; };
  if (body.size() > 4 && body[0] == '<' && body[1] != '?' && plain(body[1]) && plain(body[2]) && plain(body[3])) {
    static XmlParser* parser = new XmlParser;
    static XmlTree* tree = new XmlTree;
    std::string direct, through_document;
    bool direct_ok = true, through_ok = true;
    try {
      parser->Parse(body, *tree);
      tree->AppendChildrenMarkup(XmlTree::kDocument, direct);
    } catch (const EDOMParseError&) {
      direct_ok = false;
    }
    bool too_deep = false;  // for a libxml2 document, which stops at 256 levels
    try {
      parser->Parse("<!DOCTYPE x>" + std::string(body), *tree);
      tree->AppendChildrenMarkup(XmlTree::kDocument, through_document);
    } catch (const EDOMParseError& e) {
      through_ok = false;
      too_deep = e.Message().starts_with("Excessive depth in document");
    }
    if (direct_ok && too_deep) return 0;
    if (direct_ok != through_ok || direct != through_document) std::abort();
  }
  return 0;
}
