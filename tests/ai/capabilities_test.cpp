// ai_capabilities: presence of files in the configured folder only.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ai/registry/capabilities.h"
#include "ai/registry/models.h"
#include "ai_fixture.h"

namespace glimmerdeck::ai {
namespace {

namespace fs = std::filesystem;

TEST(AiCapabilities, ConfiguredFolderOnlyAndPresenceOnly) {
  testkit::TempHome home;
  testkit::AiDb db;
  // Files in the default folder do not count while no folder is configured.
  fs::path def = default_models_dir();
  std::ofstream(def / "retinaface.onnx") << "x";
  auto c = db.db().lock();
  EXPECT_EQ(ai_capabilities(*c, true).dump(),
            R"({"onnx_runtime_available":true,"face_detector_loaded":false,"face_embedder_loaded":false,)"
            R"("object_detector_loaded":false,"ocr_loaded":false,"clip_loaded":false,"clip_text_loaded":false,)"
            R"("scene_tag_loaded":false,"heal_loaded":false,"heuristic_quality":true,"models_dir":null})");

  fs::path dir = db.dir() / "models";
  fs::create_directories(dir);
  c->execute("UPDATE settings SET value = ?1 WHERE key = 'ai.models_dir'", dir.string());
  for (const char* f : {"retinaface.onnx", "clip_text.onnx", "dbnet.onnx", "lama.onnx"}) std::ofstream(dir / f);
  Json caps = ai_capabilities(*c, true);
  EXPECT_EQ(caps["face_detector_loaded"], true);  // an empty file counts: only presence is tested
  EXPECT_EQ(caps["heal_loaded"], true);
  EXPECT_EQ(caps["ocr_loaded"], false);        // crnn.onnx missing
  EXPECT_EQ(caps["clip_text_loaded"], false);  // tokenizer missing
  EXPECT_EQ(caps["models_dir"], dir.string());

  // Without the runtime no file flag is set; the scene probe answers alone.
  set_scene_prompts_probe([] { return true; });
  Json off = ai_capabilities(*c, false);
  set_scene_prompts_probe(nullptr);
  EXPECT_EQ(off["face_detector_loaded"], false);
  EXPECT_EQ(off["heal_loaded"], false);
  EXPECT_EQ(off["scene_tag_loaded"], true);
  EXPECT_EQ(off["heuristic_quality"], true);
}

}  // namespace
}  // namespace glimmerdeck::ai
