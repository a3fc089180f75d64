/*
 * Keeps the port types and the classes that implement them, and finds an entry by SOAPAction,
 * path, name or GUID. Interfaces and classes may be registered in either order, because each
 * registration looks for its counterpart among those already there. The default SOAPAction and the
 * invoke options, however, take effect only after RegisterInterface. Lookups lock the registry but
 * return pointers that are used after the lock is released, so entries must stay in place while
 * the registry is in use.
 */
#include "service/invoke_registry.h"

#include "platform/rtl/ascii.h"
#include "service/soap_exceptions.h"

namespace service {

using platform::rtl::ascii_iequals;

InvRegIntfEntry* TInvokableClassRegistry::FindEntry(const TInterfaceInfo& info) {
  for (auto& e : intfs_) {
    // Entries are told apart by the address of their description, so each info object must outlive
    // the registry and be the same one in every call.
    if (e.Info == &info) return &e;
  }
  return nullptr;
}

void TInvokableClassRegistry::RegisterInterface(const TInterfaceInfo& info, std::string_view namespace_uri,
                                                std::string_view wsdl_encoding,
                                                std::string_view documentation, std::string_view ext_name) {
  std::scoped_lock guard(lock_);
  // A repeated registration changes nothing; the first one's namespace and texts stay.
  if (FindEntry(info)) return;
  InvRegIntfEntry& e = intfs_.emplace_back();
  e.Name = info.name;
  e.UnitName = info.unit_name;
  e.GUID = info.guid;
  e.Info = &info;
  e.Documentation = documentation;
  e.WSDLEncoding = wsdl_encoding;
  e.ExtName = ext_name;
  if (!namespace_uri.empty()) {
    e.Namespace = namespace_uri;
    e.HasNameSpace = true;
  } else {
    // Unit "inquire_v1" and name "InquireSoap" would give "urn:inquire_v1-InquireSoap".
    e.Namespace = "urn:" + e.UnitName + "-" + e.Name;
  }
  for (const auto& c : classes_) {
    const auto* table = c.cls->InterfaceTable();
    if (!table) continue;
    bool implements = false;
    for (const auto& g : *table) implements = implements || g == e.GUID;
    if (implements) {
      // The earliest registered class that lists the GUID wins.
      e.Impl = c.cls;
      break;
    }
  }
}

void TInvokableClassRegistry::RegisterDefaultSOAPAction(const TInterfaceInfo& info, std::string_view action) {
  std::scoped_lock guard(lock_);
  if (auto* e = FindEntry(info)) {
    e->DefaultSOAPAction = action;
    e->HasDefaultSOAPAction = true;
  }
}

void TInvokableClassRegistry::RegisterInvokeOptions(const TInterfaceInfo& info, TIntfInvokeOption option) {
  std::scoped_lock guard(lock_);
  if (auto* e = FindEntry(info)) e->InvokeOptions |= static_cast<TIntfInvokeOptions>(option);
}

void TInvokableClassRegistry::RegisterInvokableClass(const TInvokableClassInfo& cls, TCreateInstanceProc factory) {
  std::scoped_lock guard(lock_);
  const auto* table = cls.InterfaceTable();
  if (!table) {
    throw Exception("Invokable Class " + std::string(cls.name) + " implements no interfaces");
  }
  classes_.push_back({&cls, std::move(factory)});
  for (const auto& g : *table) {
    for (auto& e : intfs_) {
      // An entry that already has a class keeps it, in line with the choice made in
      // RegisterInterface.
      if (e.GUID == g && !e.Impl) e.Impl = &cls;
    }
  }
}

std::string_view TInvokableClassRegistry::SOAPActionKey(const InvRegIntfEntry& entry) {
  // The flag decides, not the text, so a default action registered as empty gives an empty key
  // instead of the namespace.
  std::string_view key = entry.HasDefaultSOAPAction ? entry.DefaultSOAPAction : entry.Namespace;
  // Without a "#", find returns npos and substr keeps the whole text.
  return key.substr(0, key.find('#'));
}

const InvRegIntfEntry* TInvokableClassRegistry::FindBySOAPActionKey(std::string_view key) const {
  std::scoped_lock guard(lock_);
  for (const auto& e : intfs_) {
    if (SOAPActionKey(e) == key) return &e;
  }
  return nullptr;
}

const InvRegIntfEntry* TInvokableClassRegistry::FindBySOAPAction(std::string_view soap_action) const {
  std::string_view key = soap_action;
  if (!key.empty() && key.front() == '"') key.remove_prefix(1);
  if (!key.empty() && key.back() == '"') key.remove_suffix(1);
  // Cut the same way as the entry's key, so an action "urn:a#Op", with or without quotes, is
  // looked up as "urn:a" whatever the operation.
  key = key.substr(0, key.find('#'));
  return FindBySOAPActionKey(key);
}

const InvRegIntfEntry* TInvokableClassRegistry::FindByURLPath(std::string_view path) const {
  auto slash = path.rfind('/');
  // "/soap/IwsTarvel" gives "IwsTarvel"; a path that ends in "/" gives an empty name.
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::scoped_lock guard(lock_);
  for (const auto& e : intfs_) {
    if (ascii_iequals(e.Name, last)) return &e;
  }
  return nullptr;
}

const InvRegIntfEntry* TInvokableClassRegistry::FindByName(std::string_view name) const {
  std::scoped_lock guard(lock_);
  const InvRegIntfEntry* found = nullptr;
  for (const auto& e : intfs_) {
    // No early return here: among entries of equal name the last one wins, while FindByURLPath
    // takes the first.
    if (ascii_iequals(e.Name, name)) found = &e;
  }
  return found;
}

const InvRegIntfEntry* TInvokableClassRegistry::FindByGUID(const TGUID& guid) const {
  std::scoped_lock guard(lock_);
  for (const auto& e : intfs_) {
    if (e.GUID == guid) return &e;
  }
  return nullptr;
}

std::string TInvokableClassRegistry::GetNamespaceByGUID(const TGUID& guid) const {
  std::scoped_lock guard(lock_);
  // FindByGUID locks again on the same thread, so lock_ has to be a recursive mutex.
  const auto* e = FindByGUID(guid);
  return e ? e->Namespace : std::string{};
}

std::string TInvokableClassRegistry::GetActionURIOfInfo(const InvRegIntfEntry& entry,
                                                        std::string_view operation_name,
                                                        std::size_t /*operation_index*/) const {
  std::scoped_lock guard(lock_);
  if (entry.HasDefaultSOAPAction) {
    std::string action = entry.DefaultSOAPAction;
    if (!operation_name.empty()) {
      constexpr std::string_view kPlaceholder = "%operationName%";
      // Only the first placeholder is filled in; with an empty operation name it stays in the
      // action as it is.
      if (auto at = action.find(kPlaceholder); at != std::string::npos) {
        action.replace(at, kPlaceholder.size(), operation_name);
      }
    }
    return action;
  }
  std::string action = entry.Namespace;
  // Namespace "urn:a" and operation "Op" give "urn:a#Op", which SOAPActionKey's cut at "#" leads
  // back to this entry.
  action += '#';
  action += operation_name;
  return action;
}

std::vector<const InvRegIntfEntry*> TInvokableClassRegistry::GetInterfaces() const {
  std::scoped_lock guard(lock_);
  std::vector<const InvRegIntfEntry*> all;
  all.reserve(intfs_.size());
  for (const auto& e : intfs_) all.push_back(&e);
  return all;
}

TInvokableRef<> TInvokableClassRegistry::GetInvokableObjectFromClass(const TInvokableClassInfo& cls) const {
  std::scoped_lock guard(lock_);
  TInvokableRef<> made;
  bool had_factory = false;
  for (const auto& c : classes_) {
    if (c.cls == &cls && c.factory) {
      had_factory = true;
      // If the class was registered several times, each factory runs and the last result is kept;
      // assigning it releases the one before. Factories run with the lock held.
      made = c.factory();
    }
  }
  // The class's own constructor function serves only when no factory was registered; with neither,
  // the returned reference is empty.
  if (!had_factory && cls.construct) made = cls.construct();
  return made;
}

TInvokableClassRegistry& InvRegistry() {
  // Built on the first call, so code that registers during static initialization finds it ready.
  static TInvokableClassRegistry registry;
  return registry;
}

}  // namespace service
