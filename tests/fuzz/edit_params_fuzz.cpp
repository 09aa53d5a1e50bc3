// Feeds arbitrary text to the edit record reader. A text that reads must
// write back to a text that reads as the same record and writes identically;
// every mask's parameters are read as the mask stage would. Nothing may
// crash, hang or recurse without bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.h"
#include "editor/edit_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  editor::EditParams p;
  try {
    p = editor::parse_edit_params(text);
  } catch (const AppError&) {
    return 0;
  }
  for (const auto& m : p.masks) {
    try {
      (void)editor::read_mask_params(m);
    } catch (const AppError&) {
    }
  }
  const std::string once = editor::edit_params_to_json(p);
  try {
    const editor::EditParams back = editor::parse_edit_params(once);
    // A non-finite float writes as null and cannot come back; anything
    // else must survive unchanged.
    if (editor::edit_params_to_json(back) != once) std::abort();
  } catch (const AppError&) {
    if (once.find("null") == std::string::npos) std::abort();
  }
  return 0;
}
