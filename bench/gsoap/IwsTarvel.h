// The echo of a double as a gSOAP service: the same namespace, operation and
// parameter names as the service's own fncRetotnaValor, RPC/encoded.
// soapcpp2 turns this into the server skeleton at benchmark time.

//gsoap ns service name: IwsTarvel
//gsoap ns service namespace: urn:wsTarvelIntf-IwsTarvel
//gsoap ns service style: rpc
//gsoap ns service encoding: encoded
//gsoap ns service method-action: fncRetotnaValor urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor

int ns__fncRetotnaValor(double pDoubleValue, double& return_);
