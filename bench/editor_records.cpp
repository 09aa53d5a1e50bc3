// Applying a preset to 10,000 photos through the command layer, against the
// floor of the same three statements per photo prepared once and run in one
// transaction through the bare sqlite3 C API on the same database file.
// Also, for information: reading a full 48-key edit record with our pull
// reader against a plain nlohmann::json parse of the same text.
//
// Ratios (bench/ratio.h): BM_PresetApplyCommand / BM_PresetApplyFloor
// (target: at most 1.3), and BM_ParseEditParams / BM_NlohmannParse.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "core/events.h"
#include "db/connection.h"
#include "editor/edit_params.h"
#include "app_state/app_state.h"
#include "ratio.h"
#include "util/text.h"

namespace glimmerdeck::commands {
// This feature's wrappers (register_all.cpp registers them with the rest).
void register_editor_records_commands(Registry& r);
}  // namespace glimmerdeck::commands

namespace {

using namespace glimmerdeck;
namespace fs = std::filesystem;

// Serves both as the number of rows inserted and as the result the preset command must return.
constexpr int kPhotos = 10'000;
const std::string kPreset = R"({"saturation":0.25,"contrast":0.15,"temperature":0.18,"clarity":0.1})";

// One temporary database for both preset benchmarks. ids keeps the row ids in insertion order, so
// the command and the floor touch the same photos.
struct Library {
  fs::path dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::vector<std::int64_t> ids;

  Library() {
    // The random suffix keeps simultaneous runs out of each other's directory.
    dir = fs::temp_directory_path() / ("gd-bench-editor-" + util::uuid_v4());
    fs::create_directories(dir);
    state->db = db::open_database(dir / "bench.db");
    auto conn = state->db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('bench', 'Bench', '/bench')");
    const std::int64_t lib = conn->last_insert_rowid();
    db::Transaction tx(*conn);
    for (int i = 0; i < kPhotos; ++i) {
      conn->execute(
          "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation) VALUES (?1, ?2, ?3, ?4, 1, 0)",
          util::uuid_v4(), lib, "/bench/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg");
      ids.push_back(conn->last_insert_rowid());
    }
    tx.commit();
  }
  ~Library() {
    // The state is released before the directory holding its database is removed.
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// Registry, dispatcher and payload are built once; the loop times only run_now, which includes
// reading the preset text and the id list from the payload.
void BM_PresetApplyCommand(benchmark::State& st) {
  Library& lib = library();
  core::NullEventSink events;
  commands::Registry registry;
  commands::register_editor_records_commands(registry);
  commands::Dispatcher d(lib.state, events, registry, [](std::function<void()> t) { t(); });
  commands::Call call;
  call.name = "preset_apply_to_photos";
  call.payload = {{"presetParamsJson", kPreset}, {"photoIds", lib.ids}};
  for (auto _ : st) {
    commands::Outcome out = d.run_now(call);
    // The command has to report all 10,000 photos. Anything else throws, since a partial run would
    // give a time that cannot be compared with the floor.
    if (!out.ok || out.value != kPhotos) throw std::runtime_error("preset_apply_to_photos failed: " + out.value.dump());
  }
  st.SetItemsProcessed(st.iterations() * kPhotos);
}

// sqlite3_step signals success with SQLITE_ROW or SQLITE_DONE instead of SQLITE_OK, so callers
// pass the code they expect.
void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) throw std::runtime_error(sqlite3_errmsg(db));
}

// Opens a second connection to the file that the shared library already holds open. Opening and
// preparing happen before the loop, which leaves only binding, stepping and the transaction to be
// timed.
void BM_PresetApplyFloor(benchmark::State& st) {
  Library& lib = library();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2((lib.dir / "bench.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  check(sqlite3_exec(db, db::kPragmaBatch, nullptr, nullptr, nullptr), db);
  sqlite3_stmt* next = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* touch = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(version), 0) + 1 FROM edits WHERE photo_id = ?1", -1, &next,
                           nullptr), db);
  check(sqlite3_prepare_v2(db, "INSERT INTO edits (photo_id, version, params_json) VALUES (?1, ?2, ?3)", -1, &insert,
                           nullptr), db);
  check(sqlite3_prepare_v2(db, "UPDATE photos SET modified_at = CURRENT_TIMESTAMP WHERE id = ?1", -1, &touch, nullptr),
        db);
  for (auto _ : st) {
    // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
    // halfway through the photos.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (std::int64_t id : lib.ids) {
      sqlite3_bind_int64(next, 1, id);
      // An aggregate without GROUP BY yields one row even when nothing matches, so SQLITE_ROW is
      // expected for a photo without edits too. MAX is then NULL, COALESCE makes it 0, and the
      // version is 1; the next pass over the same photo gets 2.
      check(sqlite3_step(next), db, SQLITE_ROW);
      const int version = sqlite3_column_int(next, 0);
      // A stepped statement must be reset before it can be bound again. The version is read first
      // because the reset ends access to the row.
      sqlite3_reset(next);
      sqlite3_bind_int64(insert, 1, id);
      sqlite3_bind_int(insert, 2, version);
      // SQLITE_STATIC tells SQLite not to copy the text, which holds because kPreset lives as long
      // as the program.
      sqlite3_bind_text(insert, 3, kPreset.data(), static_cast<int>(kPreset.size()), SQLITE_STATIC);
      check(sqlite3_step(insert), db, SQLITE_DONE);
      sqlite3_reset(insert);
      sqlite3_bind_int64(touch, 1, id);
      check(sqlite3_step(touch), db, SQLITE_DONE);
      sqlite3_reset(touch);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  // Statements are finalized before the close, since sqlite3_close refuses with SQLITE_BUSY while
  // any remain.
  sqlite3_finalize(next);
  sqlite3_finalize(insert);
  sqlite3_finalize(touch);
  sqlite3_close(db);
  st.SetItemsProcessed(st.iterations() * kPhotos);
}

// Both sides append to the same growing table; alternating keeps them fair.
// The ratio compares the second round of each, run on the larger table.
BENCHMARK(BM_PresetApplyFloor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresetApplyCommand)->Iterations(3)->Unit(benchmark::kMillisecond);
// Three iterations over 10,000 photos add 30,000 edits rows per floor round, so a later round has
// a noticeably larger table to search and extend.
BENCHMARK(BM_PresetApplyFloor)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresetApplyCommand)->Iterations(3)->Unit(benchmark::kMillisecond);

// Builds a record mixing scalars, a curve, nested structures and lists, so a parser meets several
// shapes of value. All three record benchmarks start from this text.
std::string full_record() {
  editor::EditParams p;
  p.crop = editor::Crop{10, 20, 3000, 2000};
  p.crop_aspect = 1.5f;
  p.rotate = 90;
  p.exposure = 0.35f;
  p.contrast = 0.12f;
  p.tone_curve = std::vector<editor::CurvePoint>{{0, 0}, {0.25f, 0.2f}, {0.75f, 0.8f}, {1, 1}};
  // hsl needs a value before the next line can write through it.
  p.hsl = editor::HSLAdjust{};
  p.hsl->hue = {0.1f, -0.1f, 0.2f, 0, 0, 0.05f, 0, 0};
  p.grade_shadows = editor::ColorGrade{200, 0.2f, -0.1f};
  p.filter = "mono";
  p.filter_intensity = 0.8f;
  p.red_eye.push_back({100, 120, 8});
  p.heal_spots.push_back({300, 310, 12, 340, 350});
  p.masks.push_back(editor::Mask{editor::MaskKind::Radial, {0.5, 0.5, 0.3, 0.2, 0.4, false}, {0.2f, 0, 0, 0, 0}});
  return editor::edit_params_to_json(p);
}

// The text is produced once, outside the loop. Both parse benchmarks report bytes processed, so
// they can also be compared by throughput.
void BM_ParseEditParams(benchmark::State& st) {
  const std::string text = full_record();
  for (auto _ : st) benchmark::DoNotOptimize(editor::parse_edit_params(text));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseEditParams);

void BM_NlohmannParse(benchmark::State& st) {
  const std::string text = full_record();
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse);

// Parses the record once and then times only the writing. It has no partner in the ratios below,
// so its time stands alone.
void BM_WriteEditParams(benchmark::State& st) {
  const editor::EditParams p = editor::parse_edit_params(full_record());
  for (auto _ : st) benchmark::DoNotOptimize(editor::edit_params_to_json(p));
}
BENCHMARK(BM_WriteEditParams);

}  // namespace

int main(int argc, char** argv) {
  // In each pair the application's own code comes first and its yardstick second.
  return glimmerdeck::bench::run_with_ratios(
      argc, argv, {{"BM_PresetApplyCommand", "BM_PresetApplyFloor"}, {"BM_ParseEditParams", "BM_NlohmannParse"}});
}
