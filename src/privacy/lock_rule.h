#pragma once
// The lock as the share and sync routes apply it: it follows the file. A
// photo is locked there when any live row of its file is locked, so a
// virtual copy never serves its locked parent's bytes, nor a parent the
// bytes of a locked copy.
#include <string>
#include <string_view>

namespace glimmerdeck::privacy {

// An SQL condition, true when the `photos` row named `alias` is locked or
// shares its file (path) with a live locked row. `alias` is a fixed name
// from our own code, never outside text.
inline std::string file_locked_sql(std::string_view alias) {
  std::string a(alias);
  return "(" + a + ".locked != 0 OR EXISTS (SELECT 1 FROM photos lk WHERE lk.locked = 1 AND lk.deleted_at IS NULL "
         "AND lk.path = " + a + ".path))";
}

}  // namespace glimmerdeck::privacy
