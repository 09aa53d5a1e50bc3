/*
 * Turns a photo file and its edit settings into a full-size export or a cached preview, and
 * measures a small copy for the histogram and the automatic enhancement. Both renders decode, turn
 * the picture upright, run the stage table and write the encoded result; the preview also shrinks
 * the picture and must scale the settings held in pixels before the stages run. The entry points
 * taking a photo id first look up its path in the database. Previews are named by a hash of their
 * inputs, so a file already there is returned without rendering. The measurements read the source
 * picture, not the edited one.
 */
#include "editor/render.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <system_error>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "editor/stages.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/orientation.h"
#include "imaging/triangle.h"
#include "file_safety/atomic_file.h"
#include "util/mime.h"
#include "util/numeric.h"
#include "util/text.h"

namespace glimmerdeck::editor {

namespace fs = std::filesystem;

namespace {

// Judges by the codec used for saving, so an extension known only for reading is refused.
bool encodable_extension(std::string_view ext) {
  return util::format_of(ext).saved != util::ImageCodec::None;
}

// Failures to write a rendered file are reported as image errors, like the
// encoder's own.
void write_rendered(const fs::path& target, const std::vector<std::uint8_t>& bytes, file_safety::Durability durability) {
  try {
    file_safety::write_file_atomic(target, bytes, durability);
  } catch (const AppError& e) {
    // An image error passes through untouched; any other kind keeps its text but changes kind.
    if (e.kind() == AppError::Kind::Image) throw;
    throw AppError::image(e.text());
  }
}

// Uses the smaller ratio so both sides fit, and hands it back in `r`. 6000x4000 in a box of 1600
// gives r = 0.2667 and 1600x1067. A side never drops to 0: 10000x2 in 400 gives 400x1. For a
// picture smaller than the box r exceeds 1, so the caller decides whether enlarging is wanted.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box, double& r) {
  r = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, util::saturate_round<std::uint32_t>(static_cast<double>(v) * r));
  };
  return {side(w), side(h)};
}

struct Turned {
  imaging::Image img;
  std::uint32_t full_w = 0, full_h = 0;  // the turned size of a full-size decode
};

// Decodes (a JPEG at 1/shrink when `cover` asks for at least that size in the
// turned axes), then applies the EXIF orientation and the user's rotation.
Turned decode_turned(const file_safety::InputFile& source, std::int32_t degrees,
                     std::optional<std::pair<std::uint32_t, std::uint32_t>> cover) {
  // Orientation 1 means no turn, and stays in force when the header can't be read.
  int code = 1;
  std::optional<imaging::ImageHeader> header;
  try {
    header = imaging::read_image_header(source);
    code = header->orientation;
  } catch (const AppError&) {
    // The decode below reports an unreadable file.
  }
  const int turn = imaging::normalize_degrees(degrees);
  // Two axis swaps cancel out: an EXIF orientation that swaps the sides plus a user turn of 90
  // leaves width and height as stored.
  const bool swap = imaging::orientation_swaps_axes(code) != (turn == 90 || turn == 270);
  imaging::DecodeOptions opt;
  Turned out;
  if (header) {
    out.full_w = swap ? header->height : header->width;
    out.full_h = swap ? header->width : header->height;
    if (cover) {
      auto [cw, ch] = *cover;
      // `cover` is given in turned axes, but the shrink is chosen against the stored ones.
      if (swap) std::swap(cw, ch);
      opt.jpeg_shrink = imaging::jpeg_shrink_for(source.path(), *header, cw, ch);
    }
  }
  out.img = imaging::decode_file(source, opt);
  // EXIF comes before the user's rotation, which is relative to the upright picture.
  out.img = imaging::apply_exif_orientation(std::move(out.img), code);
  out.img = imaging::apply_user_rotation(std::move(out.img), degrees);
  // The decoded size wins when there was no header or when an unshrunk decode disagrees with it.
  // After a shrunk decode the header's size is kept, since the pixels no longer show it.
  if (!header || (opt.jpeg_shrink == 1 && (out.full_w != out.img.width || out.full_h != out.img.height))) {
    out.full_w = out.img.width;
    out.full_h = out.img.height;
  }
  return out;
}

std::uint32_t scale_coord(std::uint32_t v, double f) { return util::saturate_round<std::uint32_t>(v * f); }
// A position may round to 0, but a non-zero size may not vanish: 3 at f = 0.1 gives 0.3, rounds to
// 0 and becomes 1. A size of 0 stays 0.
std::uint32_t scale_size(std::uint32_t v, double f) {
  const std::uint32_t s = scale_coord(v, f);
  return v != 0 && s == 0 ? 1 : s;
}

}  // namespace

// These are the settings measured in pixels of the full-size picture. At f = 0.1 a crop at x = 400
// with w = 4 becomes x = 40 with w = 1.
void scale_pixel_fields(EditParams& p, double f) {
  if (p.crop) {
    p.crop->x = scale_coord(p.crop->x, f);
    p.crop->y = scale_coord(p.crop->y, f);
    p.crop->w = scale_size(p.crop->w, f);
    p.crop->h = scale_size(p.crop->h, f);
  }
  for (auto& r : p.red_eye) {
    r.x = scale_coord(r.x, f);
    r.y = scale_coord(r.y, f);
    r.r = scale_size(r.r, f);
  }
  for (auto& s : p.heal_spots) {
    s.x = scale_coord(s.x, f);
    s.y = scale_coord(s.y, f);
    s.r = scale_size(s.r, f);
    s.source_x = scale_coord(s.source_x, f);
    s.source_y = scale_coord(s.source_y, f);
  }
}

void render_edited_file(const fs::path& source, const EditParams& params, const fs::path& destination,
                        std::int32_t orientation_degrees) {
  const std::string ext = imaging::lower_extension(destination);
  // Checked before decoding, so an unusable destination fails without the cost of a render.
  if (!encodable_extension(ext))
    throw AppError::image(ext.empty() ? std::string("no file extension names an image format")
                                      : "unsupported image format: ." + ext);
  // No cover size, so the decode stays at full scale and the pixel settings apply unscaled.
  Turned t = decode_turned(imaging::open_image_input(source), orientation_degrees, std::nullopt);
  const imaging::Image out = apply_edit_params(std::move(t.img), params);
  write_rendered(destination, imaging::encode_with_defaults(out, ext, kPreviewQuality), file_safety::Durability::Kept);
}

// Hashes the raw settings text, so even a change of spacing gives another key. Photo 7 at 1600
// with text `{}` hashes "7-1600{}", or "7-1600-3{}" at epoch 3. The key is the first 16 hex
// digits, which is 64 bits of the digest.
std::string preview_key(std::int64_t photo_id, std::uint32_t max_dim, std::int64_t cache_epoch,
                        std::string_view params_text) {
  std::string text = std::to_string(photo_id) + "-" + std::to_string(max_dim);
  if (cache_epoch != 0) text += "-" + std::to_string(cache_epoch);
  text.append(params_text);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return util::hex_lower(digest, sizeof digest).substr(0, 16);
}

void render_preview_task(const fs::path& source, std::string_view params_text, const fs::path& out,
                         std::uint32_t max_dim, std::int32_t orientation_degrees) {
  // The target in the turned axes, from the header when it can be read, so a
  // reduced-scale decode still lands on the size a full decode would give.
  // One open serves the header and the pixels.
  const file_safety::InputFile input = imaging::open_image_input(source);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cover;
  {
    int code = 1;
    std::uint32_t w = 0, h = 0;
    try {
      const auto hd = imaging::read_image_header(input);
      code = hd.orientation;
      w = hd.width;
      h = hd.height;
    } catch (const AppError&) {
    }
    const int turn = imaging::normalize_degrees(orientation_degrees);
    if (imaging::orientation_swaps_axes(code) != (turn == 90 || turn == 270)) std::swap(w, h);
    // Stays unset for an unreadable header (both sides 0) or a picture that already fits; the
    // decode is then full scale.
    if (w > 0 && h > 0 && (w > max_dim || h > max_dim)) {
      double r = 0;
      cover = fit_within(w, h, max_dim, r);
    }
  }
  Turned t = decode_turned(input, orientation_degrees, cover);
  double factor = 1.0;
  // `factor` comes from the full size, not the decoded one. For 6000x4000 and a limit of 1500 it
  // is 0.25, even if a shrunk decode already delivers 1500x1000 and no resize is needed.
  if (t.full_w > max_dim || t.full_h > max_dim) {
    const auto [nw, nh] = fit_within(t.full_w, t.full_h, max_dim, factor);
    if (nw != t.img.width || nh != t.img.height) t.img = imaging::resize_triangle(t.img, nw, nh);
  }
  EditParams params = parse_edit_params(params_text);
  // Has to precede the stages, which see the reduced picture; unscaled crop or spot positions
  // would land in the wrong place.
  if (factor != 1.0) scale_pixel_fields(params, factor);
  const imaging::Image img = apply_edit_params(std::move(t.img), params);
  write_rendered(out, imaging::encode_jpeg(img, kPreviewQuality), file_safety::Durability::Cache);
}

namespace {

struct PhotoSource {
  std::string path;
  std::int32_t orientation = 0;
  std::int64_t cache_epoch = 0;
};

// Copies the row into plain values, so the local connection and statement handles end before the
// caller starts decoding. An unknown id is a database error.
PhotoSource lookup_photo(AppState& state, std::int64_t photo_id) {
  auto conn = state.db->lock();
  auto st = conn->prepare_cached(
      "SELECT path, COALESCE(orientation, 0), COALESCE(cache_epoch, 0) FROM photos WHERE id = ?1");
  st->bind(1, photo_id);
  if (!st->step()) throw AppError::db(std::string(kNoRowsText));
  PhotoSource s;
  s.path = st->get_text(0);
  // Clamped rather than cut: a stored 3000000000 becomes the 32-bit maximum instead of wrapping to
  // a negative number.
  s.orientation = static_cast<std::int32_t>(std::clamp<std::int64_t>(st->get_i64(1), INT32_MIN, INT32_MAX));
  s.cache_epoch = st->get_i64(2);
  return s;
}

}  // namespace

fs::path editor_render_preview(AppState& state, std::int64_t photo_id, std::string_view params_text,
                               std::uint32_t max_dim) {
  const PhotoSource src = lookup_photo(state, photo_id);
  const fs::path dir = state.thumbs_root / "preview";
  const fs::path out = dir / (preview_key(photo_id, max_dim, src.cache_epoch, params_text) + ".jpg");
  std::error_code ec;
  // A failure is only left in `ec` and not reported at this point.
  fs::create_directories(dir, ec);
  // Looks at the entry itself without following links, so a dangling link counts as present too.
  // If the status can't be read, the preview is rendered.
  if (fs::exists(fs::symlink_status(out, ec))) return out;
  render_preview_task(src.path, params_text, out, max_dim, src.orientation);
  return out;
}

Json histogram_json(const Histogram& h) {
  Json j = Json::object();
  j["red"] = h.red;
  j["green"] = h.green;
  j["blue"] = h.blue;
  j["luminance"] = h.luminance;
  return j;
}

// Skips orientation, since counts and averages don't depend on which way up the picture is. Any
// size is brought to a longer side of 400, small ones enlarged, so the counts add up to the copy's
// pixels, not the file's.
imaging::Image analysis_copy(const fs::path& source) {
  imaging::DecodeOptions opt;
  opt.keep_alpha = false;
  imaging::Image img = imaging::decode_file(imaging::open_image_input(source), opt);
  double r = 0;
  const auto [w, h] = fit_within(img.width, img.height, 400, r);
  if (w != img.width || h != img.height) img = imaging::resize_triangle(img, w, h);
  return img;
}

Histogram histogram_of(const imaging::Image& copy) {
  Histogram h;
  const std::size_t n = static_cast<std::size_t>(copy.width) * copy.height;
  // Steps by the copy's channel count but reads three bytes per pixel, so at least three channels
  // are required.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = copy.pixels.data() + i * copy.channels;
    ++h.red[p[0]];
    ++h.green[p[1]];
    ++h.blue[p[2]];
    const float l = (0.2126f * static_cast<float>(p[0]) + 0.7152f * static_cast<float>(p[1])) +
                    0.0722f * static_cast<float>(p[2]);
    // Rounds to the nearest level: pure red gives 54.2 and lands in bin 54. The limit keeps a sum
    // rounded above 255 inside the table.
    ++h.luminance[std::min<long>(std::lround(l), 255)];
  }
  return h;
}

EditParams auto_enhance_of(const imaging::Image& copy) {
  const std::size_t n = static_cast<std::size_t>(copy.width) * copy.height;
  std::array<std::uint32_t, 256> hist{};
  float luma_sum = 0.0f, sat_sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = copy.pixels.data() + i * copy.channels;
    const float r = p[0], g = p[1], b = p[2];
    const float l = (0.2126f * r + 0.7152f * g) + 0.0722f * b;
    // Cuts off the fraction, unlike `histogram_of`, which rounds: a luma of 99.6 counts at 99 here
    // and at 100 there.
    ++hist[static_cast<std::size_t>(std::fmin(l, 255.0f))];
    luma_sum += l;
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    // Spread of the channels relative to the brightest one; black counts as 0, which avoids
    // dividing by zero.
    sat_sum += mx > 0.0f ? (mx - mn) / mx : 0.0f;
  }
  const float nf = static_cast<float>(n);
  const float mean_l = (luma_sum / nf) / 255.0f;
  const float mean_s = sat_sum / nf;
  // The share of pixels to pass over at each end, 0.5%: a 400x300 copy has 120000 pixels, so t is
  // 600.
  const std::uint32_t t = util::saturate_cast<std::uint32_t>(0.005f * nf);
  int black = 0;
  {
    std::uint64_t sum = 0;
    // Black is the first level where the running count reaches t. With t = 0 the test holds at
    // once and black stays 0.
    for (int v = 0; v < 256; ++v) {
      sum += hist[v];
      if (sum >= t) {
        black = v;
        break;
      }
    }
  }
  int white = 255;
  {
    std::uint64_t sum = 0;
    // The same walk from the top, so a few stray highlights don't hold the white point at 255.
    for (int v = 255; v >= 0; --v) {
      sum += hist[v];
      if (sum >= t) {
        white = v;
        break;
      }
    }
  }
  // Keeps white above black for a flat picture: if both land on 100, white becomes 101. At 255
  // there is no higher level in a byte, so both stay there.
  if (white <= black) white = black == 255 ? 255 : black + 1;
  const float kJustBelow04 = std::bit_cast<float>(0x3ECCCCCCu);
  EditParams p;
  // A mean of 0.2 gives (0.45 - 0.2) * 1.4 = 0.35, and a mean of 0 gives 0.63. The lift doesn't
  // fade out: just under the threshold it is still about 0.07, then it drops to 0.
  p.exposure = mean_l < kJustBelow04 ? std::clamp((0.45f - mean_l) * 1.4f, 0.0f, 0.8f) : 0.0f;
  p.shadows = mean_l < 0.35f ? 0.25f : 0.0f;
  // Duller pictures get more: a mean saturation of 0.1 gives 0.3, 0.2 gives 0.15, and 0.28 or
  // above gives none.
  p.vibrance = mean_s < 0.18f ? 0.3f : (mean_s < 0.28f ? 0.15f : 0.0f);
  p.contrast = 0.1f;
  p.levels_in_black = static_cast<std::uint8_t>(black);
  p.levels_in_white = static_cast<std::uint8_t>(white);
  p.levels_in_gamma = 1.0f;
  p.levels_out_black = 0;
  p.levels_out_white = 255;
  return p;
}

Histogram compute_histogram(const fs::path& source) { return histogram_of(analysis_copy(source)); }
EditParams analyze_auto_enhance(const fs::path& source) { return auto_enhance_of(analysis_copy(source)); }

Histogram editor_histogram(AppState& state, std::int64_t photo_id) {
  return compute_histogram(lookup_photo(state, photo_id).path);
}

// The suggestion is handed back as JSON text; nothing is stored or rendered here.
std::string editor_auto_enhance(AppState& state, std::int64_t photo_id) {
  return edit_params_to_json(analyze_auto_enhance(lookup_photo(state, photo_id).path));
}

}  // namespace glimmerdeck::editor
