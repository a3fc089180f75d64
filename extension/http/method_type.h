#pragma once
// The request methods the web module distinguishes.

namespace extension {

enum class TMethodType { mtAny, mtGet, mtPut, mtPost, mtHead };

}  // namespace extension
