#pragma once
// The lock as photo records, the share and the sync routes show it: it
// follows the file. A photo is locked there when any row of its file is
// locked, so a virtual copy never serves its locked parent's bytes, nor a
// parent the bytes of a locked copy. A locked row in the trash still binds:
// moving the locked copy to the trash must not set its file free.
#include <string>
#include <string_view>

namespace glimmerdeck::queries {

// An SQL condition, true when the `photos` row named `alias` is locked or
// shares its file (path) with a locked row, in the trash or not. `alias` is
// a fixed name from our own code, never outside text.
inline std::string file_locked_sql(std::string_view alias) {
  std::string a(alias);
  return "(" + a + ".locked != 0 OR EXISTS (SELECT 1 FROM photos lk WHERE lk.locked = 1 "
         "AND lk.path = " + a + ".path))";
}

// The select list photo records are read from: every column of the row
// named `alias`, then its file's lock as "file_locked".
inline std::string photo_select_sql(std::string_view alias) {
  return std::string(alias) + ".*, " + file_locked_sql(alias) + " AS file_locked";
}

}  // namespace glimmerdeck::queries
