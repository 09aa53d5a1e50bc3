// The memory reel: `render_memory_reel` of GD_BENCH_REEL_PHOTOS (60 by
// default) twelve-megapixel JPEGs at 1920, against in the same run
// vipsthumbnail fitting each photo into 1920×1080 and `vips gravity … centre
// 1920 1080 --extend black` padding it to the frame, one process per core,
// followed by the same ffmpeg encode of the same playlist (target: at most
// 1.2×). The shared x264 encode takes most of both, so the frame stage also
// has a ratio of its own: our frames (fitted, centred on black, JPEG at 75)
// against vipsthumbnail fitting the same photos into 1920×1080 at quality 75,
// one process per core over an equal share of the files (the peer leaves out
// the black bands, a little less work than ours).
// Also `get_memories` on GD_BENCH_MEMORY_PHOTOS photos (1,000,000 by
// default) against its own trip day-list query alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "db/connection.h"
#include "imaging/encode.h"
#include "jpeg_corpus.h"
#include "memories/memories.h"
#include "platform/process.h"
#include "ratio.h"
#include "support/temp_home.h"
#include "util/cores.h"
#include "util/parallel.h"
#include "video/reel.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

// Times three pairs of benchmarks, each pairing our code with a peer that works on the same input.
// The reel and frame pairs draw their photos from one list built on first use, and the memories
// pair queries one generated database that lives until the process ends. Lists, temporary folders
// and the database are prepared before the timed loops, while clearing work folders, starting
// processes and taking the database lock happen inside them. `main` hands the pairs of names to
// the ratio runner. Sizes come from environment variables, where an unset, empty, non-numeric,
// zero or negative value gives the default.
int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v && *v ? std::atoi(v) : fallback;
  return n > 0 ? n : fallback;
}

// The corpus is requested once, on the first call, so later calls get a copy of the same paths in
// the same order.
std::vector<std::string> photos() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const auto& p : gd::bench::jpeg_corpus(env_count("GD_BENCH_REEL_PHOTOS", 60))) out.push_back(p.string());
    return out;
  }();
  return list;
}

void run(const std::vector<std::string>& argv) {
  if (!gd::platform::run_process(argv).success()) throw std::runtime_error(argv[0] + " failed");
}

void BM_RenderMemoryReel(benchmark::State& state) {
  const auto list = photos();
  gd::testkit::TempDir dir;
  for (auto _ : state) {
    gd::video::ReelOptions o;
    o.photo_paths = list;
    o.output_path = (dir.path() / "reel.mp4").string();
    o.theme = "sentimental";
    gd::video::render_memory_reel(o);
  }
}

void BM_VipsFramesThenFfmpeg(benchmark::State& state) {
  const auto list = photos();
  gd::testkit::TempDir dir;
  const unsigned workers = gd::util::usable_cores();
  for (auto _ : state) {
    const fs::path work = dir.path() / "frames";
    // Each iteration starts from an empty folder, so a frame left by the previous one can't stand
    // in for one that was not written.
    fs::remove_all(work);
    fs::create_directories(work);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        // Workers claim photos from a shared counter, so a slow photo doesn't hold up the others.
        // With 60 photos and 8 workers, indexes 0 to 59 are each claimed once, then every worker
        // draws one of 60 to 67 and stops.
        for (std::size_t i = next++; i < list.size(); i = next++) {
          // The intermediate is in vips' own uncompressed format, so the frame goes through JPEG
          // encoding only once, after padding.
          const std::string fitted = (work / ("fit_" + std::to_string(i) + ".v")).string();
          const std::string frame = (work / ("frame_" + std::to_string(i) + ".jpg")).string();
          run({"vipsthumbnail", list[i], "--size", "1920x1080", "-o", fitted});
          // A 4000×3000 photo was fitted to 1440×1080, so centring it adds 240 black pixels on the
          // left and right.
          run({"vips", "gravity", fitted, frame + "[Q=75]", "centre", "1920", "1080", "--extend", "black"});
        }
      });
    }
    // All frames must be on disk before ffmpeg reads the playlist.
    for (auto& t : pool) t.join();
    std::ofstream playlist(work / "concat.txt");
    for (std::size_t i = 0; i < list.size(); ++i)
      playlist << "file '" << (work / ("frame_" + std::to_string(i) + ".jpg")).string() << "'\nduration 3\n";
    // The last frame is listed again without a duration so that the one before it keeps its 3
    // seconds: 60 photos make 61 entries and about 180 seconds.
    playlist << "file '" << (work / ("frame_" + std::to_string(list.size() - 1) + ".jpg")).string() << "'\n";
    // Flushes the buffered playlist, which ffmpeg opens by name next.
    playlist.close();
    // `-safe 0` lets the playlist name absolute paths, and `-y` overwrites the video of the
    // previous iteration.
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", (work / "concat.txt").string(), "-vf",
         "fps=30,format=yuv420p,fade=t=in:st=0:d=0.8", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "medium",
         "-crf", "23", "-movflags", "+faststart", "-an", (dir.path() / "peer.mp4").string()});
  }
}

void BM_ReelFrames(benchmark::State& state) {
  const auto list = photos();
  gd::testkit::TempDir dir;
  const gd::video::FrameSize size = gd::video::reel_frame_size(1920);
  std::atomic<int> failed{0};
  for (auto _ : state) {
    // The callback may run on several threads, so it catches exceptions itself and counts them
    // atomically; the benchmark is marked as failed once, after the loop.
    gd::util::parallel_each(list.size(), [&](std::size_t i) {
      try {
        gd::imaging::write_jpeg_file(dir.path() / ("frame_" + std::to_string(i) + ".jpg"),
                                     gd::video::reel_frame(list[i], size), 75);
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  if (failed) state.SkipWithError("a frame failed");
}

void BM_VipsthumbnailFrames(benchmark::State& state) {
  const auto list = photos();
  gd::testkit::TempDir dir;
  const unsigned procs = gd::util::usable_cores();
  for (auto _ : state) {
    std::vector<std::vector<std::string>> argvs(procs);
    for (auto& a : argvs) a = {"vipsthumbnail", "--size", "1920x1080", "-o", (dir.path() / "%s.jpg[Q=75]").string()};
    // Deals the photos out in turn: 60 over 8 processes gives four of them 8 photos and four 7.
    for (std::size_t i = 0; i < list.size(); ++i) argvs[i % procs].push_back(list[i]);
    std::vector<std::thread> workers;
    std::vector<int> codes(procs, 0);
    for (unsigned i = 0; i < procs; ++i)
      workers.emplace_back([&, i] {
        // Five arguments are the fixed ones, so a longer list has at least one photo; with fewer
        // photos than cores the rest start no process. Each thread writes only its own slot of
        // `codes`, which is read after the joins.
        if (argvs[i].size() > 5) codes[i] = gd::platform::run_process(argvs[i]).exit_code;
      });
    for (auto& w : workers) w.join();
    for (int c : codes)
      if (c != 0) state.SkipWithError("vipsthumbnail failed");
  }
  state.counters["processes"] = procs;
}

struct MemoryLibrary {
  gd::testkit::TempDir dir;
  gd::db::DbHandle db;
  MemoryLibrary() {
    db = gd::db::open_database(dir.path() / "glimmerdeck.db");
    auto c = db->lock();
    // The photo rows below refer to this library by its fixed id 1.
    c->execute("INSERT INTO libraries (id, uuid, name, root_path) VALUES (1, 'l', 'Bench', '/photos')");
    // One transaction spans all the inserts, so the rows are not committed one at a time.
    gd::db::Transaction tx(c.get());
    auto st = c->prepare(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, captured_at) VALUES (?1, 1, ?2, ?3, 1, ?4)");
    const int n = env_count("GD_BENCH_MEMORY_PHOTOS", 1000000);
    for (int i = 0; i < n; ++i) {
      // About twenty photos a day over ten years or more, in the library's
      // capture-time text form.
      const int day = (i / 20) % 3650;
      // Photo 8000 has day number 400, giving 2015-02-09T12:20:00. Years run from 2014 to 2023,
      // and the day of the month stays within 1 to 28 so that it is valid in any month. Day
      // numbers start over after 73,000 photos, so a larger library gets more photos on the same
      // dates, not later ones.
      const std::string when = fmt::format("{:04}-{:02}-{:02}T12:{:02}:00", 2014 + day / 365, 1 + (day % 365) / 31 % 12,
                                           1 + day % 28, i % 60);
      const std::string name = "p" + std::to_string(i) + ".jpg";
      st.bind_all(std::to_string(i), "/photos/" + name, name, when);
      st.exec();
      // The statement is reused, and must be reset before the next row is bound.
      st.reset();
    }
    tx.commit();
    std::cout << "memories library: " << n << " photos\n";
  }
};

// Built on the first call, so a run that filters out both memories benchmarks doesn't pay for the
// inserts, and both query the same rows.
MemoryLibrary& memory_library() {
  static MemoryLibrary* lib = new MemoryLibrary();
  return *lib;
}

void BM_GetMemories(benchmark::State& state) {
  auto& lib = memory_library();
  for (auto _ : state) {
    auto c = lib.db->lock();
    // A fixed date keeps the work the same from run to run; it lies after every generated photo.
    benchmark::DoNotOptimize(gd::memories::get_memories(c.get(), {2025, 5, 1}));
  }
}

void BM_TripDayListQuery(benchmark::State& state) {
  auto& lib = memory_library();
  for (auto _ : state) {
    auto c = lib.db->lock();
    // Prepared anew in each iteration, so preparing is part of the measured time. Declared after
    // the lock, it is destroyed before the lock is released.
    gd::db::Statement st(c.get(), gd::memories::kTripDayListSql);
    std::size_t days = 0;
    while (st.step()) ++days;
    benchmark::DoNotOptimize(days);
  }
}

}  // namespace

// Wall time is what counts here, as much of the work runs in other threads and child processes,
// whose CPU time the benchmark thread doesn't show. Fixed iteration counts keep these slow runs
// short.
BENCHMARK(BM_RenderMemoryReel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_VipsFramesThenFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ReelFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VipsthumbnailFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GetMemories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TripDayListQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  // Ours comes first in each pair, the peer second. The names are plain strings, so renaming a
  // benchmark function means changing it here too.
  return gd::bench::run_with_ratios(argc, argv,
                                    {{"BM_RenderMemoryReel", "BM_VipsFramesThenFfmpeg"},
                                     {"BM_ReelFrames", "BM_VipsthumbnailFrames"},
                                     {"BM_GetMemories", "BM_TripDayListQuery"}});
}
