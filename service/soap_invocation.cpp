#include "service/soap_invocation.h"

#include "service/soap_exceptions.h"

namespace service {

void invoke_soap_request(TOPToSoapDomConvert& converter, const InvRegIntfEntry& port_type, std::string_view envelope,
                       std::string& reply, const TInvokableClassRegistry& registry) {
  const std::size_t mark = reply.size();
  try {
    converter.SetDocumentStyle(port_type.DocumentStyle());
    TSOAPRequest request = converter.ReadRequest(port_type, envelope);
    TInvokableRef<> instance;
    if (port_type.Impl) instance = registry.GetInvokableObjectFromClass(*port_type.Impl);
    if (!instance || !request.operation->call) {
      throw Exception("No class registered for invokable interface " + port_type.Name);
    }
    // The instance is held while the operation runs and the response is
    // written; the reference is dropped when this scope ends, fault or not.
    TValue result = request.operation->call(*instance, request.params);
    converter.WriteResponse(port_type, *request.operation, result, reply);
  } catch (const std::exception& failure) {
    reply.resize(mark);
    converter.WriteFault(failure, reply);
  }
}

}  // namespace service
