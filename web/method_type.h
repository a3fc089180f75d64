#pragma once
// The request methods the web module distinguishes.

namespace web {

enum class TMethodType { mtAny, mtGet, mtPut, mtPost, mtHead };

}  // namespace web
