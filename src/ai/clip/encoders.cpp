/*
 * Turns an image file or a text into a unit-length CLIP embedding. Both paths check that their
 * model files exist, prepare an input tensor, take a shared session from the cache and end in
 * run_to_embedding, which runs the model and normalises its first output. Sessions are shared
 * between callers, so each run holds the session slot's lock.
 */
#include "ai/clip/encoders.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "ai/clip/inputs.h"
#include "ai/clip/tokenizer.h"
#include "ai/runtime/model_input.h"
#include "ai/registry/session_cache.h"
#include "core/error.h"
#include "thumbnails/opener.h"

namespace glimmerdeck::ai {
namespace {

// The per-channel mean and deviation published with CLIP. Pixels must be scaled as in training, or
// image vectors no longer match the text vectors.
constexpr std::array<float, 3> kMean{0.48145467f, 0.4578275f, 0.40821072f};
constexpr std::array<float, 3> kStd{0.26862955f, 0.2613026f, 0.2757771f};

// A status error counts as missing instead of throwing, so callers report it with their own
// message.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

std::string what_of(const std::exception& e) {
  if (auto* app = dynamic_cast<const AppError*>(&e)) return app->text();
  return e.what();
}

// Runs one positional input under the session's lock and returns the
// normalised copy of output 0. `step` names the error texts.
std::vector<float> run_to_embedding(SessionSlot& slot, const runtime::InputTensor& input, const char* step) {
  // Held until return, so the outputs are also read and copied before another thread can run this
  // session.
  std::lock_guard lock(slot.lock);
  std::vector<runtime::OutputTensor> outputs;
  try {
    outputs = slot.session->run_positional({input});
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("{} run: {}", step, what_of(e)));
  }
  std::vector<float> values;
  try {
    // Thrown inside the try so that it gets the step prefix, as in "clip extract: no output".
    if (outputs.empty()) throw AppError::other("no output");
    auto f = outputs[0].floats();
    values.assign(f.begin(), f.end());
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("{} extract: {}", step, what_of(e)));
  }
  return l2_normalize(std::move(values));
}

}  // namespace

// For example {3, 4} has the norm 5 and becomes {0.6, 0.8}. A norm below 1e-8 is divided by 1e-8
// instead, so the result stays shorter than 1.
std::vector<float> l2_normalize(std::vector<float> values) {
  if (values.empty()) return values;
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  const float divisor = std::max(std::sqrt(sum), 1e-8f);
  for (float& v : values) v /= divisor;
  return values;
}

std::vector<float> embed_image_clip(const std::filesystem::path& image,
                                    const std::optional<std::filesystem::path>& models_dir) {
  if (!models_dir) throw AppError::other("models dir not set");
  const auto model = *models_dir / kClipImageModel;
  if (!file_exists(model)) throw AppError::other(fmt::format("CLIP image model missing: {}", model.string()));
  SharedSession session = get_or_load_session(model);
  const imaging::Image img = thumbnails::open_upright(image);
  // Side and shape both come from kClipImageInput, which keeps the tensor's length and its
  // declared shape in step. The input is built from a span, so the vector stays alive through the
  // run.
  const std::vector<float> tensor = letterbox_to_tensor(img, kClipImageInput.side(3), kMean, kStd);
  return run_to_embedding(
      *session, runtime::InputTensor::of(std::span<const float>(tensor), kClipImageInput.shape_vector()), "clip");
}

std::vector<std::int64_t> clip_text_ids(const std::filesystem::path& tokenizer_file, std::string_view text) {
  // Loading and encoding have separate try blocks so that the message tells a bad tokenizer file
  // from a text that failed to encode.
  std::shared_ptr<const clip::Tokenizer> tok;
  try {
    tok = clip::load_tokenizer(tokenizer_file);
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("tokenizer: {}", what_of(e)));
  }
  std::vector<std::uint32_t> ids;
  try {
    ids = tok->encode(text, true);
  } catch (const std::exception& e) {
    throw AppError::other(fmt::format("encode: {}", what_of(e)));
  }
  std::vector<std::int64_t> out;
  out.reserve(kClipTextIds);
  for (std::size_t i = 0; i < ids.size() && i < kClipTextIds; ++i) out.push_back(ids[i]);
  // The loop has already capped the length, so this only pads: 5 ids are followed by 72 zeros.
  out.resize(kClipTextIds, 0);
  return out;
}

std::vector<float> embed_text_clip(std::string_view text, const std::optional<std::filesystem::path>& models_dir) {
  if (!models_dir) throw AppError::other("models dir not set");
  const auto model = *models_dir / kClipTextModel;
  const auto tokenizer = *models_dir / kClipTokenizer;
  if (!file_exists(model) || !file_exists(tokenizer)) throw AppError::other("CLIP text model or tokenizer missing");
  // Tokenising comes before the session is fetched, so a tokenizer error surfaces without loading
  // the model.
  const std::vector<std::int64_t> ids = clip_text_ids(tokenizer, text);
  SharedSession session = get_or_load_session(model);
  return run_to_embedding(*session,
                          runtime::InputTensor::of(std::span<const std::int64_t>(ids), kClipTextInput.shape_vector()),
                          "text");
}

}  // namespace glimmerdeck::ai
