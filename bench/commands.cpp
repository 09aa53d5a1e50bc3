// Cost of serving one request line, against the floor of merely parsing it.
// Reported as a ratio: the whole path (parse with repeated-key tracking,
// lookup, validation, handler, reply line) over a plain JSON parse.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "ratio.h"

#include "commands/catalogue.h"
#include "commands/dispatcher.h"
#include "util/tracked_json.h"
#include "shell/output.h"
#include "shell/stdio_host.h"

namespace {

using namespace glimmerdeck;

// Two adjacent raw strings join into one request without a newline. All three request benchmarks
// read this same text, so their times can be divided by each other.
const std::string kLine =
    R"({"id":12345,"cmd":"query_photos_page","args":{"filter":{"library_id":1,"favorite":true,"search":"beach sunset",)"
    R"("sort":"date_desc","limit":200},"cursor":{"captured_at":"2021-06-01T10:00:00","id":991},"pageSize":200}})";

void BM_PlainParse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(kLine));
}
BENCHMARK(BM_PlainParse);

void BM_TrackingParse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(util::parse_json_tracking(kLine));
}
BENCHMARK(BM_TrackingParse);

// The registered handler only reads one argument and returns it, so nearly all the measured time
// belongs to the path around it. Registry, dispatcher and writer are set up once, outside the
// timed loop.
void BM_ServeLine(benchmark::State& st) {
  auto state = std::make_shared<AppState>();
  core::NullEventSink events;
  commands::Registry registry;
  registry.add("query_photos_page", [](commands::Context&, const commands::Args& a) -> Json {
    return a.opt_i64("pageSize").value_or(0);
  });
  // The last argument runs a task at once on the calling thread, so no thread hand-off enters the
  // measurement.
  commands::Dispatcher d(state, events, registry, [](std::function<void()> t) { t(); });
  // Replies go to a real descriptor, but the null device discards them, so no terminal or disk
  // speed shows up.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  shell::LineWriter out(devnull);
  for (auto _ : st) shell::handle_request_line(kLine, d, out);
  ::close(devnull);
}
BENCHMARK(BM_ServeLine);

// The names are copied out first, so the loop times only find_command. Counting names.size() items
// per pass makes the reported rate one of single lookups.
void BM_LookupAllNames(benchmark::State& st) {
  std::vector<std::string> names;
  for (const auto& c : commands::catalogue()) names.push_back(c.name);
  for (auto _ : st)
    for (const auto& n : names) benchmark::DoNotOptimize(commands::find_command(n));
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_LookupAllNames);

}  // namespace

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(argc, argv,
                                             {{"BM_ServeLine", "BM_PlainParse"}, {"BM_TrackingParse", "BM_PlainParse"}});
}
