/*
 * Keeps one request's variables in a vector that is searched from the front, with used_ marking
 * where the live entries end. Slots past that mark keep their string buffers, and append refills
 * them before it grows the vector. set and add_header search before they append, while add does
 * not, so a duplicate added that way stays hidden behind the earlier entry.
 */
#include "hosts/ecb/server_variables.h"

#include <cstring>
#include <utility>

#include <boost/beast/core/string.hpp>

namespace hosts::ecb {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void append_header_name(std::string& out, std::string_view header_name) {
  out.append("HTTP_");
  for (char c : header_name) out.push_back(c == '-' ? '_' : upper(c));
}

}  // namespace

std::string header_variable_name(std::string_view header_name) {
  std::string out;
  append_header_name(out, header_name);
  return out;
}

void ServerVariables::clear() { used_ = 0; }

ServerVariables::Entry* ServerVariables::find_entry(std::string_view name) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (boost::beast::iequals(entries_[i].name, name)) return &entries_[i];
  }
  return nullptr;
}

const std::string* ServerVariables::find(std::string_view name) const {
  for (std::size_t i = 0; i < used_; ++i) {
    if (boost::beast::iequals(entries_[i].name, name)) return &entries_[i].value;
  }
  return nullptr;
}

// Growing the vector can move the entries, so pointers from find or find_entry must not be kept
// across this call.
ServerVariables::Entry& ServerVariables::append(std::string_view name) {
  if (used_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[used_++];
  e.name.assign(name);
  e.value.clear();
  return e;
}

void ServerVariables::set(std::string_view name, std::string_view value) {
  Entry* e = find_entry(name);
  if (e == nullptr) e = &append(name);
  e->value.assign(value);
}

void ServerVariables::erase(std::string_view name) {
  Entry* e = find_entry(name);
  if (e == nullptr) return;
  // The last live entry takes its place; its storage moves to the kept end.
  std::swap(*e, entries_[--used_]);
}

void ServerVariables::add(std::string_view name, std::string_view value) { append(name).value.assign(value); }

void ServerVariables::add_header(std::string_view name, std::string_view value) {
  scratch_.clear();
  append_header_name(scratch_, name);
  if (Entry* e = find_entry(scratch_)) {
    // The exact comparison is enough because scratch_ is already in capitals. "Accept: a" and then
    // "accept: b" give HTTP_ACCEPT the value "a, b".
    e->value.append(scratch_ == "HTTP_COOKIE" ? "; " : ", ");
    e->value.append(value);
    return;
  }
  append(scratch_).value.assign(value);
}

bool ServerVariables::copy_to(std::string_view name, void* buffer, uint32_t& size) const {
  const std::string* value = find(name);
  if (value == nullptr) return false;
  const std::size_t needed = value->size() + 1;
  // A null buffer works as a size query: for "GET", size becomes 4.
  if (buffer == nullptr || needed > size) {
    size = static_cast<uint32_t>(needed);
    return false;
  }
  std::memcpy(buffer, value->data(), value->size());
  static_cast<char*>(buffer)[value->size()] = '\0';
  size = static_cast<uint32_t>(needed);
  return true;
}

}  // namespace hosts::ecb
