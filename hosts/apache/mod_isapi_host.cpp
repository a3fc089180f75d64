// mod_isapi_host: httpd serves extension libraries through their three entry
// points. "IsapiExtension /prefix /path/lib.so" sends every request under
// the prefix to the library; each child process loads each library once
// (child_init) and terminates and unloads it when the child ends.
#include <apr_strings.h>
#include <http_protocol.h>
#include <http_request.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/apache/extension_probe.h"
#include "hosts/apache/module.h"
#include "hosts/apache/mount.h"
#include "hosts/apache/request_exchange.h"
#include "hosts/ecb/extension_library.h"

namespace hosts::apache {
namespace {


constexpr const char* kHandler = "isapi-extension";

struct MountEntry {
  Mount mount;
  ecb::ExtensionLibrary* library = nullptr;  // set in each child process
};

// Per virtual host. A virtual host sees its own lines and, beneath them,
// those of the main server.
struct ServerConfig {
  std::vector<MountEntry> mounts;
};

// The libraries of one child process, one per path however many prefixes
// and virtual hosts name it.
struct ChildLibraries {
  std::map<std::string, std::unique_ptr<ecb::ExtensionLibrary>> by_path;
};

// What translate_name found, for the later hooks of the same request.
struct RequestNote {
  const MountEntry* entry;
  std::size_t path_info_length;
};

// C++ objects that live as long as an httpd pool.
template <typename T>
T* make_in_pool(apr_pool_t* pool) {
  T* object = new (apr_palloc(pool, sizeof(T))) T();
  apr_pool_cleanup_register(
      pool, object,
      [](void* data) -> apr_status_t {
        static_cast<T*>(data)->~T();
        return APR_SUCCESS;
      },
      apr_pool_cleanup_null);
  return object;
}

ServerConfig* server_config(server_rec* s) {
  return static_cast<ServerConfig*>(ap_get_module_config(s->module_config, &isapi_host_module));
}

void* create_server_config(apr_pool_t* pool, server_rec*) { return make_in_pool<ServerConfig>(pool); }

void* merge_server_config(apr_pool_t* pool, void* base_conf, void* add_conf) {
  auto* merged = make_in_pool<ServerConfig>(pool);
  const auto* base = static_cast<const ServerConfig*>(base_conf);
  const auto* add = static_cast<const ServerConfig*>(add_conf);
  merged->mounts = add->mounts;
  for (const MountEntry& e : base->mounts) {
    bool shadowed = false;
    for (const MountEntry& own : add->mounts) shadowed = shadowed || same_prefix(own.mount.prefix, e.mount.prefix);
    if (!shadowed) merged->mounts.push_back(e);
  }
  return merged;
}

// IsapiExtension URL-PREFIX PATH [MaxBodyBytes=N] [DeliveredBytes=N]
const char* set_extension(cmd_parms* cmd, void*, int argc, char* const argv[]) {
  if (argc < 2) {
    return "IsapiExtension takes a URL prefix, the path of the library and optional settings "
           "(MaxBodyBytes=N, DeliveredBytes=N)";
  }
  try {
    MountEntry entry;
    entry.mount.prefix = argv[0];
    if (!valid_prefix(entry.mount.prefix)) {
      return apr_psprintf(cmd->pool,
                          "IsapiExtension: '%s' is no URL prefix (it begins with '/', has no '?', '%%', "
                          "empty or dot segments, and no '/' at the end)",
                          argv[0]);
    }
    const char* path = ap_server_root_relative(cmd->pool, argv[1]);
    if (path == nullptr) return apr_psprintf(cmd->pool, "IsapiExtension: invalid library path '%s'", argv[1]);
    entry.mount.library = path;
    std::vector<std::string_view> settings(argv + 2, argv + argc);
    if (auto problem = apply_settings(settings, entry.mount)) {
      return apr_pstrcat(cmd->pool, "IsapiExtension ", argv[0], ": ", problem->c_str(), nullptr);
    }
    ServerConfig* conf = server_config(cmd->server);
    for (const MountEntry& e : conf->mounts) {
      if (same_prefix(e.mount.prefix, entry.mount.prefix)) {
        return apr_pstrcat(cmd->pool, "IsapiExtension: the prefix ", argv[0], " is given twice", nullptr);
      }
    }
    // Checked here, so that a library that cannot serve is refused when the
    // configuration is read (apache2 -t included), not in every child later.
    if (auto problem = probe_extension(entry.mount.library)) {
      return apr_pstrcat(cmd->pool, "IsapiExtension: ", problem->c_str(), nullptr);
    }
    conf->mounts.push_back(std::move(entry));
    return nullptr;
  } catch (const std::exception& e) {
    return apr_pstrcat(cmd->pool, "IsapiExtension: ", e.what(), nullptr);
  }
}

// The longest prefix under which the path lies.
const MountEntry* find_mount(const ServerConfig& conf, std::string_view path, std::size_t& path_info_length) {
  const MountEntry* best = nullptr;
  for (const MountEntry& e : conf.mounts) {
    auto rest = match_prefix(path, e.mount.prefix);
    if (rest && (best == nullptr || e.mount.prefix.size() > best->mount.prefix.size())) {
      best = &e;
      path_info_length = *rest;
    }
  }
  return best;
}

int translate_name(request_rec* r) {
  if (r->uri == nullptr || r->uri[0] != '/') return DECLINED;
  ServerConfig* conf = server_config(r->server);
  if (conf->mounts.empty()) return DECLINED;
  std::size_t path_info_length = 0;
  const MountEntry* entry = find_mount(*conf, r->uri, path_info_length);
  if (entry == nullptr) return DECLINED;
  auto* note = static_cast<RequestNote*>(apr_palloc(r->pool, sizeof(RequestNote)));
  *note = RequestNote{entry, path_info_length};
  ap_set_module_config(r->request_config, &isapi_host_module, note);
  r->handler = kHandler;
  r->filename = apr_pstrcat(r->pool, "isapi:", entry->mount.library.c_str(), nullptr);
  return OK;
}

// The request names no file: nothing to walk on disk.
int map_to_storage(request_rec* r) {
  return ap_get_module_config(r->request_config, &isapi_host_module) != nullptr ? OK : DECLINED;
}

int handler(request_rec* r) {
  if (r->handler == nullptr || std::string_view(r->handler) != kHandler) return DECLINED;
  const auto* note = static_cast<const RequestNote*>(ap_get_module_config(r->request_config, &isapi_host_module));
  if (note == nullptr) return DECLINED;
  if (note->entry->library == nullptr) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "isapi_host: %s is not loaded in this process",
                  note->entry->mount.library.c_str());
    return HTTP_SERVICE_UNAVAILABLE;
  }
  const std::string_view uri = r->uri;
  return serve_request(r, note->entry->mount, uri.substr(uri.size() - note->path_info_length),
                       *note->entry->library);
}

void child_init(apr_pool_t* pchild, server_rec* main_server) {
  auto* libraries = make_in_pool<ChildLibraries>(pchild);
  for (server_rec* s = main_server; s != nullptr; s = s->next) {
    for (MountEntry& e : server_config(s)->mounts) {
      auto& slot = libraries->by_path[e.mount.library];
      if (!slot) {
        try {
          slot = std::make_unique<ecb::ExtensionLibrary>(e.mount.library);
        } catch (const std::exception& ex) {
          ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "isapi_host: %s", ex.what());
          continue;
        }
      }
      e.library = slot.get();
    }
  }
  // The child pool goes when the child ends, after its worker threads: the
  // libraries are terminated and unloaded then (ChildLibraries' destructor).
}

// httpd keeps every directive handler as one untyped function pointer and
// calls it with the arguments its cmd_how promises.
template <typename F>
cmd_func as_cmd_func(F* f) {
  return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(f));
}

void register_hooks(apr_pool_t*) {
  ap_hook_child_init(child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_translate_name(translate_name, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_map_to_storage(map_to_storage, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_handler(handler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

const command_rec commands[] = {
    AP_INIT_TAKE_ARGV("IsapiExtension", as_cmd_func(&set_extension), nullptr, RSRC_CONF,
                      "IsapiExtension URL-PREFIX PATH-TO-LIBRARY [MaxBodyBytes=N] [DeliveredBytes=N]"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace
}  // namespace hosts::apache

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA isapi_host_module = {
    STANDARD20_MODULE_STUFF,
    nullptr,                                      // per-directory config
    nullptr,                                      // merge per-directory config
    hosts::apache::create_server_config,
    hosts::apache::merge_server_config,
    hosts::apache::commands,
    hosts::apache::register_hooks,
    0,  // flags
};
}
