// Cost of checking the application PIN through the whole command path,
// against its floor: one raw Argon2id computation with the same costs.
// Reported as the ratio BM_PinVerifyCommand / BM_RawArgon2id (target: at
// most 1.15). The PIN is hashed with the program's fixed costs.
#include <benchmark/benchmark.h>

#include <argon2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands/dispatcher.h"
#include "privacy/pins.h"
#include "privacy/secret.h"
#include "ratio.h"

namespace {

using namespace glimmerdeck;

constexpr const char* kPin = "2468-bench";

void BM_RawArgon2id(benchmark::State& st) {
  unsigned char salt[privacy::kSaltBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char out[privacy::kHashBytes];
  for (auto _ : st) {
    int rc = argon2id_hash_raw(privacy::kArgon2Passes, privacy::kArgon2MemoryKib, privacy::kArgon2Lanes, kPin,
                               std::strlen(kPin), salt, sizeof salt, out, sizeof out);
    if (rc != ARGON2_OK) st.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond);

void BM_PinVerifyCommand(benchmark::State& st) {
  char tmpl[] = "/tmp/gd-bench-privacy-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    st.SkipWithError("mkdtemp failed");
    return;
  }
  std::filesystem::path dir = tmpl;
  {
    auto state = std::make_shared<AppState>();
    state->db = db::open_database(dir / "glimmerdeck.db");
    privacy::pin_set(*state->db, kPin);
    core::NullEventSink events;
    commands::Registry registry;
    commands::register_all_commands(registry);
    commands::Dispatcher d(state, events, registry, [](std::function<void()> t) { t(); });
    commands::Call call{.name = "pin_verify", .payload = {{"pin", kPin}}};
    for (auto _ : st) {
      auto outcome = d.run_now(call);
      if (!outcome.ok || outcome.value != true) st.SkipWithError("pin_verify did not answer true");
      benchmark::DoNotOptimize(outcome);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PinVerifyCommand)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(argc, argv, {{"BM_PinVerifyCommand", "BM_RawArgon2id"}});
}
