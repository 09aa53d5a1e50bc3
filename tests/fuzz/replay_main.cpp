// Replays a fuzz target's corpus through its entry point, for builds without
// libFuzzer: `gd_fuzz_replay <target> <corpus folder>` feeds the target the
// empty input and then every file of the folder, in name order, and fails
// when the target is unknown or the folder holds no file. A target that
// finds a fault aborts or trips a sanitizer, naming the file it was fed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define GD_FUZZ_TARGET(name) extern "C" int gd_fuzz_entry_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef GD_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*entry)(const std::uint8_t*, std::size_t);
};

constexpr Target kTargets[] = {
#define GD_FUZZ_TARGET(name) {#name, gd_fuzz_entry_##name},
#include "fuzz_targets.inc"
#undef GD_FUZZ_TARGET
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <target> <corpus folder>\n", argv[0]);
    return 2;
  }
  const auto target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                   [&](const Target& t) { return t.name == argv[1]; });
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(argv[2], ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "%s: no corpus files in %s%s%s\n", argv[1], argv[2], ec ? ": " : "",
                 ec ? ec.message().c_str() : "");
    return 1;
  }
  std::sort(files.begin(), files.end());

  static const std::uint8_t nothing = 0;
  target->entry(&nothing, 0);
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::fprintf(stderr, "%s <- %s (%zu bytes)\n", argv[1], f.filename().c_str(), bytes.size());
    // A copy of its own, so a read past the end is the sanitizer's to see.
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    target->entry(data.data(), data.size());
  }
  std::printf("%s: %zu corpus files replayed\n", argv[1], files.size());
  return 0;
}
