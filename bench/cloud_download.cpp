// Downloading one large file (1 GiB; GD_BENCH_DOWNLOAD_MB sets the size)
// from the loopback fake cloud through each provider's download, against
// the curl program fetching the same file from the same fake with the same
// method, headers and redirects, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "ratio.h"

#include "cloud/provider.h"
#include "cloud/services.h"
#include "platform/process.h"
#include "support/fake_cloud.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace glimmerdeck;

namespace {

// The value counts MiB, and shifting left by 20 turns it into bytes: unset gives 1024 << 20, which
// is 1 GiB. atoi returns 0 for text that is not a number, so such a value is raised to 1 MiB. The
// cast to 64 bits comes before the shift because 4096 << 20 would no longer fit in 32 bits.
std::uint64_t size_bytes() {
  const char* v = std::getenv("GD_BENCH_DOWNLOAD_MB");
  return static_cast<std::uint64_t>(v ? std::max(1, std::atoi(v)) : 1024) << 20;
}

// Starts the fake on the first call and points GLIMMERDECK_CLOUD_ORIGIN at it in the same step, so
// this has to run before a provider is asked to download. The object is never deleted and
// therefore outlives every benchmark.
testkit::FakeCloud& cloud() {
  static testkit::FakeCloud* c = [] {
    auto* fc = new testkit::FakeCloud;
    fc->add_file({"big", "big.mov", "", "", size_bytes()});
    ::setenv("GLIMMERDECK_CLOUD_ORIGIN", fc->origin().c_str(), 1);
    return fc;
  }();
  return *c;
}

testkit::TempDir& scratch() {
  static testkit::TempDir d;
  return d;
}

void ours(benchmark::State& st, const char* provider, std::optional<std::string> remote_path) {
  // Called for its side effect: the origin variable must be set before the loop creates a
  // provider.
  cloud();
  cloud::AuthState auth;
  auth.access_token = "tok";
  const fs::path dest = scratch().path() / "ours.bin";
  for (auto _ : st) {
    // Creating the provider is inside the timed loop, so its cost counts as part of each download.
    auto p = cloud::provider_for(provider);
    auto r = p->download(auth, "big", remote_path, dest, 0);
    // A truncated transfer would look like a fast one, so it is reported as an error.
    if (r.bytes_written != size_bytes()) st.SkipWithError("short download");
  }
  fs::remove(dest);
}

// Each iteration pays for starting a curl process as well as for the transfer. The caller's
// arguments follow the shared options, and -f makes curl exit with a failure on an HTTP error
// status.
void peer(benchmark::State& st, std::vector<std::string> args) {
  cloud();
  const fs::path dest = scratch().path() / "curl.bin";
  std::vector<std::string> argv = {"curl", "-s", "-f", "-o", dest.string(), "-H", "Authorization: Bearer tok"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto _ : st) {
    auto r = platform::run_process(argv);
    // The exit status is tested first because file_size throws when curl left no file behind.
    if (!r.success() || fs::file_size(dest) != size_bytes()) st.SkipWithError("curl failed");
  }
  fs::remove(dest);
}

void BM_DropboxDownload(benchmark::State& st) { ours(st, "dropbox", "/big.mov"); }
void BM_CurlDropbox(benchmark::State& st) {
  peer(st, {"-X", "POST", "-H", cloud::dropbox_api_arg("/big.mov").insert(0, "Dropbox-API-Arg: "),
            cloud().origin() + "/2/files/download"});
}
void BM_OneDriveDownload(benchmark::State& st) { ours(st, "onedrive", std::nullopt); }
// -L makes curl follow redirects, which it does not do by default.
void BM_CurlOneDrive(benchmark::State& st) { peer(st, {"-L", cloud().origin() + "/v1.0/me/drive/items/big/content"}); }
void BM_PickerDownload(benchmark::State& st) { ours(st, "google_picker", cloud().origin() + "/media/big"); }
void BM_CurlPicker(benchmark::State& st) { peer(st, {cloud().origin() + "/media/big=d"}); }

// Wall time is the measure here and below, because curl works in a child process whose CPU time is
// not charged to this thread.
BENCHMARK(BM_DropboxDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlDropbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneDriveDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlOneDrive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PickerDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlPicker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(argc, argv,
                                             {{"BM_DropboxDownload", "BM_CurlDropbox"},
                                              {"BM_OneDriveDownload", "BM_CurlOneDrive"},
                                              {"BM_PickerDownload", "BM_CurlPicker"}});
}
