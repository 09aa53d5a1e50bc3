// Feeds arbitrary texts to the envelope opener and the proof check: either an
// AppError or a plaintext, never a crash; a forged text never opens.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "sync/envelope.h"
#include "sync/proof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck::sync;
  static const std::string key = key_text(Key32{1, 2, 3});
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    open_envelope_text(key, text);
    std::abort();  // nobody without the key can make a text that opens
  } catch (const glimmerdeck::AppError&) {
  }
  static ProofReplayCache cache;
  if (verify_proof(key, text, "GET", "/sync/manifest", "", "dev", 1'700'000'000, cache)) std::abort();
  decode_key32(text);
  parse_nonce_hex(text);
  return 0;
}
