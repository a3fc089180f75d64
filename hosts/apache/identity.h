#pragma once
// Who httpd says the caller is, as the ISAPI identity variables: AUTH_TYPE,
// REMOTE_USER, AUTH_USER and LOGON_USER from httpd's own authentication
// (r->user, r->ap_auth_type: mod_auth_basic, or any other module; mod_ssl's
// SSLUserName too), the CERT_* and HTTPS_* variables from mod_ssl's view of
// the connection, in the text forms isapi-host writes (hosts/ecb).
#include <httpd.h>

#include "hosts/ecb/server_variables.h"

namespace hosts::apache {

// After the other variables: adds the identity variables of r to v.
void fill_identity(request_rec* r, ecb::ServerVariables& v);

}  // namespace hosts::apache
