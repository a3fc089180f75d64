#pragma once
// The process-wide invocation registry: every port type the endpoint can
// serve, with its namespace, SOAPAction and implementing class, and the
// registered implementation classes. Filled once at start-up, read-only
// afterwards; every operation takes the registry's re-entrant lock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/intf_info.h"
#include "service/invokable.h"

namespace service {

enum class TIntfInvokeOption : std::uint8_t { ioDocument = 1, ioLiteral = 2 };
using TIntfInvokeOptions = std::uint8_t;  // bit set of TIntfInvokeOption

// One registered port type.
struct InvRegIntfEntry {
  std::string Name;      // "IwsTarvel"
  std::string UnitName;  // "wsTarvelIntf"
  TGUID GUID;
  const TInterfaceInfo* Info = nullptr;  // the operation table
  std::string Namespace;                 // "urn:wsTarvelIntf-IwsTarvel"
  bool HasNameSpace = false;             // given at registration, not derived
  std::string Documentation;
  std::string WSDLEncoding;
  std::string ExtName;  // external name; empty means Name
  std::string DefaultSOAPAction;
  bool HasDefaultSOAPAction = false;
  TIntfInvokeOptions InvokeOptions = 0;
  const TInvokableClassInfo* Impl = nullptr;  // implementing class, or none

  std::string_view ExternalName() const { return ExtName.empty() ? std::string_view(Name) : ExtName; }
  bool DocumentStyle() const {
    return (InvokeOptions & static_cast<TIntfInvokeOptions>(TIntfInvokeOption::ioDocument)) != 0;
  }
};

class TInvokableClassRegistry {
 public:
  TInvokableClassRegistry() = default;
  TInvokableClassRegistry(const TInvokableClassRegistry&) = delete;
  TInvokableClassRegistry& operator=(const TInvokableClassRegistry&) = delete;

  // Start-up registrations. `info` must outlive the registry.
  // A second registration of the same interface description is ignored.
  void RegisterInterface(const TInterfaceInfo& info, std::string_view namespace_uri = {},
                         std::string_view wsdl_encoding = {}, std::string_view documentation = {},
                         std::string_view ext_name = {});
  void RegisterDefaultSOAPAction(const TInterfaceInfo& info, std::string_view action);
  void RegisterInvokeOptions(const TInterfaceInfo& info, TIntfInvokeOption option);
  // Fails with "Invokable Class %s implements no interfaces" when neither the
  // class nor its parent declares an interface table.
  void RegisterInvokableClass(const TInvokableClassInfo& cls, TCreateInstanceProc factory = {});

  // Lookups. Entries are never removed, so the returned pointers stay valid
  // for the life of the registry; nullptr means none.

  // The key of every entry is its default SOAPAction when set, otherwise its
  // namespace, cut at the first "#". The first entry whose key equals `key`
  // exactly.
  const InvRegIntfEntry* FindBySOAPActionKey(std::string_view key) const;
  // Makes the key from a SOAPAction header value (one leading and one
  // trailing double quote removed, cut at the first "#"), then as above.
  // Callers treat an empty value and `""` as no SOAPAction before asking.
  const InvRegIntfEntry* FindBySOAPAction(std::string_view soap_action) const;
  // The text after the last "/" of `path` (all of it when there is none),
  // compared with every Name ignoring ASCII case; the first match.
  const InvRegIntfEntry* FindByURLPath(std::string_view path) const;
  // Name equal ignoring ASCII case; when several match, the last one.
  const InvRegIntfEntry* FindByName(std::string_view name) const;
  const InvRegIntfEntry* FindByGUID(const TGUID& guid) const;
  // The namespace of the port type with that GUID, or empty.
  std::string GetNamespaceByGUID(const TGUID& guid) const;
  // The SOAPAction key of an entry (see FindBySOAPActionKey).
  static std::string_view SOAPActionKey(const InvRegIntfEntry& entry);
  // The SOAPAction of an operation: the default SOAPAction with its first
  // "%operationName%" replaced by the operation name, when set; otherwise
  // Namespace + "#" + operation name.
  std::string GetActionURIOfInfo(const InvRegIntfEntry& entry, std::string_view operation_name,
                                 std::size_t operation_index) const;

  // Every entry in registration order.
  std::vector<const InvRegIntfEntry*> GetInterfaces() const;
  // A new instance of the class (through a registered factory, or by
  // constructing it), or an empty reference.
  TInvokableRef<> GetInvokableObjectFromClass(const TInvokableClassInfo& cls) const;

 private:
  struct ClassEntry {
    const TInvokableClassInfo* cls;
    TCreateInstanceProc factory;
  };
  InvRegIntfEntry* FindEntry(const TInterfaceInfo& info);

  mutable std::recursive_mutex lock_;
  std::deque<InvRegIntfEntry> intfs_;
  std::vector<ClassEntry> classes_;
};

// The one registry of the process, created on first use (empty until the
// start-up registrations have run).
TInvokableClassRegistry& InvRegistry();

}  // namespace service
