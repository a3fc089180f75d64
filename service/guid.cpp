/*
 * Writes a GUID in braced upper-case form; each -1 in order becomes a dash, and the first three
 * groups are byte-swapped back.
 */
#include "service/guid.h"

namespace service {

std::string TGUID::ToString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::string s = "{";
  for (int i : order) {
    if (i < 0) {
      s += '-';
      continue;
    }
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  s += '}';
  return s;
}

}  // namespace service
