#pragma once
// The small fixture CLIP encoders and the tokenizer, placed in a models
// folder under the names the program looks for.
#include <filesystem>

namespace glimmerdeck::testkit {

// Creates `models` and links (encoders) or copies (tokenizer) the fixtures into it.
void install_clip_models(const std::filesystem::path& models);

}  // namespace glimmerdeck::testkit
