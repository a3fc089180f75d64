#pragma once
// The server variables of one request: CGI-style names (SERVER_PROTOCOL,
// CONTENT_LENGTH, ...) and one HTTP_<NAME> entry per request header.
// Names are looked up without regard to case, because HTTP header names are
// case-insensitive and extensions ask for them in whatever case they like.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hosts::ecb {

class ServerVariables {
 public:
  // Forgets every entry but keeps the storage, so a connection can reuse it.
  void clear();

  // Sets a variable; a later set of the same name (any case) replaces it.
  void set(std::string_view name, std::string_view value);
  // Appends a variable the caller knows is not there yet (a fixed name after
  // clear()), without looking for it first.
  void add(std::string_view name, std::string_view value);

  // Removes a variable (any case), if it is there.
  void erase(std::string_view name);

  // Offers a request header as HTTP_ + its name in capitals with '-' as '_'.
  // Repeated headers are joined as one field value (", ", or "; " for Cookie).
  void add_header(std::string_view name, std::string_view value);

  // The value of a variable, or nullptr when there is none.
  const std::string* find(std::string_view name) const;

  // GetServerVariable semantics: copies the value and a NUL into buffer and
  // sets size to the bytes written (NUL included). Returns false when the
  // variable is unknown (size untouched) or when it does not fit (size set to
  // what it needs, nothing written).
  bool copy_to(std::string_view name, void* buffer, uint32_t& size) const;

  std::size_t size() const { return used_; }

 private:
  struct Entry {
    std::string name;  // as given; compared without regard to case
    std::string value;
  };
  Entry* find_entry(std::string_view name);
  Entry& append(std::string_view name);

  std::vector<Entry> entries_;
  std::size_t used_ = 0;  // entries_[0, used_) are live; the rest is kept storage
  std::string scratch_;
};

// "Soap-Action" -> "HTTP_SOAP_ACTION".
std::string header_variable_name(std::string_view header_name);

}  // namespace hosts::ecb
