#pragma once
// One request that httpd hands to an extension: the control block filled
// from the request record, its body fed to the extension through httpd's
// input filters (de-chunked), and the extension's status, headers and body
// put into the request record and its output filters.
#include <httpd.h>

#include <string_view>

#include "hosts/apache/mount.h"
#include "hosts/ecb/extension_library.h"

namespace hosts::apache {

// Runs the request through the extension. Returns what an httpd handler
// returns: OK once the extension answered, or an HTTP status for httpd to
// answer itself (413 for a body over the limit, 500 when the extension
// answered nothing and reported failure). Never throws.
int serve_request(request_rec* r, const Mount& mount, std::string_view path_info,
                  hosts::ecb::ExtensionLibrary& library);

}  // namespace hosts::apache
