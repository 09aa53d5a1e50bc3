/*
 * Holds the model catalogue and resolves where its files come from and where they live. The
 * commands at the end (list, remove, download) each take the folder from settings, or the default
 * one, under the database lock, and release it before touching model files or the network. A
 * download goes on to download_model, which comes back here for the row and its URL. Rows are
 * found by id, files on disk by the row's filename.
 */
#include "ai/registry/models.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "ai/registry/download.h"
#include "core/known_folders.h"
#include "core/logging.h"
#include "core/paths.h"
#include "http/http.h"
#include "util/text.h"

namespace glimmerdeck::ai {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSourceHost = "https://github.com";
constexpr const char* kModelHost = "https://huggingface.co";
constexpr const char* kRawHost = "https://raw.githubusercontent.com";

// The filename is the key shared with the kinds table and the capability report, whatever model
// the URL delivers: "u2net.onnx" holds RMBG-1.4. Renaming one here alone would skip its input
// check and make its feature look absent. Each path starts with "/", so host and path join without
// a separator.
std::vector<ModelEntry> build_registry() {
  auto row = [](std::string id, std::string label, std::string group, std::string filename, std::string host,
                std::string path, std::vector<std::string> uses, std::uint32_t size_mb) {
    return ModelEntry{std::move(id), std::move(label), std::move(group), std::move(filename),
                      std::move(host) + std::move(path), "", std::move(uses), size_mb};
  };
  return {
      row("retinaface", "UltraFace · face detector", "Faces", "retinaface.onnx", kSourceHost,
          "/onnx/models/raw/main/validated/vision/body_analysis/ultraface/models/version-RFB-320.onnx",
          {"Face detection"}, 2),
      row("arcface", "ArcFace ResNet-100 · face embedder", "Faces", "arcface.onnx", kSourceHost,
          "/onnx/models/raw/main/validated/vision/body_analysis/arcface/model/arcfaceresnet100-8.onnx",
          {"Face clustering", "Person grouping"}, 250),
      row("yolov8n", "YOLOv10-nano · object detector", "Objects", "yolov8n.onnx", kModelHost,
          "/onnx-community/yolov10n/resolve/main/onnx/model.onnx", {"Object detection", "Auto-tagging"}, 9),
      row("clip_image", "CLIP ViT-B/32 · image encoder", "Search", "clip_image.onnx", kModelHost,
          "/Tarvelle/clip-vit-base-patch32/resolve/main/onnx/vision_model.onnx", {"Semantic search (indexing)"}, 90),
      row("clip_text", "CLIP ViT-B/32 · text encoder", "Search", "clip_text.onnx", kModelHost,
          "/Tarvelle/clip-vit-base-patch32/resolve/main/onnx/text_model.onnx", {"Semantic search (queries)"}, 50),
      row("clip_tokenizer", "CLIP tokenizer", "Search", "clip_tokenizer.json", kModelHost,
          "/Tarvelle/clip-vit-base-patch32/resolve/main/tokenizer.json", {"Semantic search (queries)"}, 1),
      row("u2net", "RMBG-1.4 · background remover (saved as u2net.onnx)", "Eraser", "u2net.onnx", kModelHost,
          "/briaai/RMBG-1.4/resolve/main/onnx/model.onnx", {"Background remove", "Sky replace"}, 176),
      row("lama", "LaMa · Magic Eraser", "Eraser", "lama.onnx", kModelHost, "/Carve/LaMa-ONNX/resolve/main/lama_fp32.onnx",
          {"Magic eraser / inpainting"}, 196),
      row("ppocr_keys", "PaddleOCR · charset (en_dict.txt)", "OCR", "ppocr_keys.txt", kRawHost,
          "/PaddlePaddle/PaddleOCR/main/ppocr/utils/en_dict.txt", {"OCR"}, 1),
  };
}

// The base URL override, when acceptable: scheme and authority, no path.
std::optional<std::string> base_url_override() {
  const char* env = std::getenv("GLIMMERDECK_MODEL_BASE_URL");
  // Unset and empty both mean no override, without a warning.
  if (!env || !*env) return std::nullopt;
  std::string base(env);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only an origin (nothing after the authority): https anywhere, plain
  // http only to a loopback host.
  const auto o = http::url_origin(base);
  // The search starts after "://" so that the scheme's own slashes don't count as a path. `o` is
  // tested first because only a parsed origin makes that offset meaningful.
  const bool bare = o && base.find_first_of("/?#", base.find("://") + 3) == std::string::npos &&
                    base.find_first_of(" \t\r\n") == std::string::npos;
  const bool ok = bare && (o->scheme == "https" || http::is_loopback_host(o->host));
  if (!ok) {
    core::logger("glimmerdeck_lib::ai::registry")
        ->warn("GLIMMERDECK_MODEL_BASE_URL ignored: only https or a loopback http origin is accepted");
    return std::nullopt;
  }
  return base;
}

// Gives 0 for a missing or unreadable file as well as for an empty one; models_list reads 0 as not
// installed.
std::uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return 0;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

// The rows are built on first use and never change, so pointers from find_model stay valid for the
// life of the process.
const std::vector<ModelEntry>& model_registry() {
  static const std::vector<ModelEntry> rows = build_registry();
  return rows;
}

const ModelEntry* find_model(std::string_view id) {
  for (const auto& r : model_registry())
    if (r.id == id) return &r;
  return nullptr;
}

// Swaps the origin and keeps the path: with override B, a row URL of scheme, host and "/a/b"
// becomes B followed by "/a/b". The override has lost its trailing slashes, so exactly one
// separates the two. The environment is read on each call, so the list shows the address a
// download would use.
std::string model_download_url(const ModelEntry& row) {
  auto base = base_url_override();
  if (!base) return row.url;
  auto scheme_end = row.url.find("://");
  if (scheme_end == std::string::npos) return row.url;
  auto path_start = row.url.find('/', scheme_end + 3);
  return *base + (path_start == std::string::npos ? "/" : row.url.substr(path_start));
}

// Falls back to the temporary folder when there is no data home. A failure to create the folder is
// ignored here; a download creates it again and reports the error.
fs::path default_models_dir() {
  auto home = core::data_home();
  fs::path dir = (home ? *home : core::temp_dir()) / core::kAppIdentifier / "models";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// A missing row, a null or empty value and a database error all come back as "not configured", so
// callers need no error path of their own.
std::optional<fs::path> configured_models_dir(db::Connection& conn) {
  try {
    auto st = conn.prepare_cached("SELECT value FROM settings WHERE key = 'ai.models_dir'");
    if (!st->step()) return std::nullopt;
    auto v = st->opt_text(0);
    if (!v || v->empty()) return std::nullopt;
    return fs::path(*v);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// For commands that need a folder to work in. Code that must tell whether one was chosen calls
// configured_models_dir instead.
fs::path effective_models_dir(db::Connection& conn) {
  if (auto dir = configured_models_dir(conn)) return *dir;
  return default_models_dir();
}

// Tests existence only, so an empty file passes here although models_list shows it as not
// installed.
std::optional<fs::path> model_file_path(const std::optional<fs::path>& dir, std::string_view file_name) {
  if (!dir) return std::nullopt;
  fs::path p = *dir / fs::path(std::string(file_name));
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return p;
}

bool model_file_exists(const std::optional<fs::path>& dir, std::string_view file_name) {
  return model_file_path(dir, file_name).has_value();
}

Json models_list(db::SharedConnection& db) {
  fs::path dir;
  {
    // The lock covers only the settings read; the file checks below run without holding up other
    // database users.
    auto conn = db.lock();
    dir = effective_models_dir(*conn);
  }
  Json out = Json::array();
  for (const auto& r : model_registry()) {
    std::uint64_t bytes = file_length(dir / r.filename);
    out.push_back(Json{{"id", r.id},
                       {"label", r.label},
                       {"group", r.group},
                       {"filename", r.filename},
                       {"size_mb", r.size_mb},
                       {"url", model_download_url(r)},
                       {"installed", bytes > 0},
                       {"bytes_on_disk", bytes}});
  }
  return out;
}

void model_remove(db::SharedConnection& db, std::string_view id) {
  fs::path dir;
  {
    auto conn = db.lock();
    dir = effective_models_dir(*conn);
  }
  // The path is built from the catalogue row, never from the caller's id, so an unknown id is
  // refused before any file is touched.
  const ModelEntry* row = find_model(id);
  if (!row) throw AppError::invalid(fmt::format("unknown model id: {}", id));
  fs::path file = dir / row->filename;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is still found and removed, while
  // its target is left alone. A file that is already gone counts as success.
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::exists(st)) return;
  // remove returns false without an error when the file vanished after the check, and that is no
  // failure either.
  if (!fs::remove(file, ec) && ec) throw AppError::other(fmt::format("remove: {}", ec.message()));
}

fs::path model_download(db::SharedConnection& db, core::EventSink& events, std::string_view id) {
  fs::path dir;
  {
    auto conn = db.lock();
    dir = effective_models_dir(*conn);
  }
  {
    // The first download fixes the folder it used as the configured one.
    auto conn = db.lock();
    try {
      conn->execute("UPDATE settings SET value = ?1 WHERE key = 'ai.models_dir'", dir.string());
    } catch (const AppError&) {
    }
  }
  fs::path installed = download_model(id, dir, events);
  // Sent only once the checked file is in place, since a failed download throws above. Listeners
  // must go by `done`: both byte counts are 0 here and say nothing about the size.
  events.emit(kModelProgressEvent, Json{{"id", std::string(id)}, {"got", 0}, {"total", 0}, {"done", true}});
  return installed;
}

}  // namespace glimmerdeck::ai
