#pragma once
// The module record httpd finds in mod_isapi_host.so, declared for the
// files that log through it.
#include <httpd.h>
#include <http_config.h>
#include <http_log.h>

extern "C" {
extern module AP_MODULE_DECLARE_DATA isapi_host_module;
}

#ifdef APLOG_USE_MODULE
APLOG_USE_MODULE(isapi_host);
#endif
