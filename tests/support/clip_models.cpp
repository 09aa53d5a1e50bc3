/*
 * Fills a models folder from the fixture files.
 */
#include "support/clip_models.h"

namespace glimmerdeck::testkit {

void install_clip_models(const std::filesystem::path& models) {
  namespace fs = std::filesystem;
  fs::create_directories(models);
  const fs::path fixtures(GD_FIXTURE_MODELS_DIR);
  // create_symlink and copy_file throw if the name is already there, so a folder can be filled
  // only once.
  fs::create_symlink(fixtures / "clip_image.onnx", models / "clip_image.onnx");
  fs::create_symlink(fixtures / "clip_text.onnx", models / "clip_text.onnx");
  fs::copy_file(fs::path(GD_SOURCE_DIR) / "tests/fixtures/ai/clip_tokenizer.json", models / "clip_tokenizer.json");
}

}  // namespace glimmerdeck::testkit
