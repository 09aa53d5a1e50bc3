/*
 * Turns a list of photos into one endlessly repeating GIF. burst_to_gif decodes each photo, turns
 * it upright if asked, fits it to the size limit and, from the second frame on, to the first
 * frame's canvas. encode_gif then reduces each frame to a palette of its own through quantize_rgba
 * and collects the file in memory. The destination is written only after every frame has been
 * encoded, so an earlier failure leaves it untouched. All frames are held in memory at the same
 * time until then.
 */
#include "video/burst_gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "file_safety/input_file.h"
#include "imaging/decode.h"
#include "imaging/orientation.h"
#include "imaging/resize.h"
#include "imaging/encode.h"
#include "imaging/triangle.h"
#include "file_safety/atomic_file.h"
#include "util/numeric.h"
#include "video/ffmpeg_run.h"

namespace glimmerdeck::video {

namespace {

// One distinct colour packed as 0xRRGGBB, with the number of pixels that have it. Channel 0 is
// red, 1 green and 2 blue: for 0x336699, channel 1 shifts by 8 and keeps the low byte, 0x66.
struct Colour {
  std::uint32_t rgb;
  std::uint32_t count;
  std::uint8_t c(int ch) const { return static_cast<std::uint8_t>(rgb >> (16 - 8 * ch)); }
};

// Median cut over the distinct colours, weighted by pixel counts.
std::vector<std::uint32_t> median_cut(std::vector<Colour>& colours, std::size_t wanted) {
  // A half-open range of `colours`. Splitting sorts only within the box's own range, so the other
  // boxes keep their contents, but the caller's vector ends up reordered.
  struct Box {
    std::size_t begin, end;
  };
  // Finds the channel with the largest spread between its lowest and highest value in the box. On
  // a tie the earlier channel wins, in the order red, green, blue.
  auto widest = [&](const Box& b, int* channel) {
    int best = 0, best_range = -1;
    for (int ch = 0; ch < 3; ++ch) {
      int lo = 255, hi = 0;
      for (std::size_t i = b.begin; i < b.end; ++i) {
        lo = std::min<int>(lo, colours[i].c(ch));
        hi = std::max<int>(hi, colours[i].c(ch));
      }
      if (hi - lo > best_range) {
        best_range = hi - lo;
        best = ch;
      }
    }
    if (channel) *channel = best;
    return best_range;
  };
  std::vector<Box> boxes = {{0, colours.size()}};
  while (boxes.size() < wanted) {
    std::size_t pick = boxes.size();
    int pick_range = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // A box of one colour cannot be split. Since the colours are distinct, any larger box has a
      // spread of at least 1 and can be picked.
      if (boxes[i].end - boxes[i].begin < 2) continue;
      const int r = widest(boxes[i], nullptr);
      if (r > pick_range) {
        pick_range = r;
        pick = i;
      }
    }
    // Nothing is left to split, so the palette stays smaller than `wanted`.
    if (pick == boxes.size()) break;
    Box b = boxes[pick];
    int ch = 0;
    widest(b, &ch);
    std::sort(colours.begin() + static_cast<std::ptrdiff_t>(b.begin), colours.begin() + static_cast<std::ptrdiff_t>(b.end),
              [ch](const Colour& x, const Colour& y) { return x.c(ch) < y.c(ch); });
    std::uint64_t total = 0;
    for (std::size_t i = b.begin; i < b.end; ++i) total += colours[i].count;
    std::uint64_t acc = 0;
    std::size_t cut = b.begin + 1;
    // Cuts where the running count reaches half of the box's pixels. Stopping before the last
    // colour leaves both halves non-empty: with counts 1, 2, 7 the sum reaches only 3 of 10, and
    // the cut falls before the 7.
    for (std::size_t i = b.begin; i < b.end - 1; ++i) {
      acc += colours[i].count;
      cut = i + 1;
      if (acc * 2 >= total) break;
    }
    boxes[pick] = {b.begin, cut};
    boxes.push_back({cut, b.end});
  }
  std::vector<std::uint32_t> out;
  for (const Box& b : boxes) {
    std::uint64_t sum[3] = {0, 0, 0}, n = 0;
    for (std::size_t i = b.begin; i < b.end; ++i) {
      for (int ch = 0; ch < 3; ++ch) sum[ch] += static_cast<std::uint64_t>(colours[i].c(ch)) * colours[i].count;
      n += colours[i].count;
    }
    std::uint32_t rgb = 0;
    // The mean of the box weighted by pixels, where adding n / 2 rounds to the nearest value:
    // three pixels of 10 and one of 13 give (43 + 2) / 4 = 11. Red goes in first, so the result is
    // packed as 0xRRGGBB again.
    for (int ch = 0; ch < 3; ++ch) rgb = (rgb << 8) | static_cast<std::uint32_t>((sum[ch] + n / 2) / std::max<std::uint64_t>(n, 1));
    out.push_back(rgb);
  }
  return out;
}

// Compares squared distances in RGB, which order the colours just as the true distances would. The
// first of several equally near entries wins. The palette may hold at most 256 entries for the
// index to fit its byte.
std::uint8_t nearest(const std::vector<std::uint32_t>& palette, std::uint32_t rgb) {
  int best = 0;
  long best_d = -1;
  const int r = static_cast<int>(rgb >> 16), g = static_cast<int>((rgb >> 8) & 0xFF), b = static_cast<int>(rgb & 0xFF);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const int dr = r - static_cast<int>(palette[i] >> 16), dg = g - static_cast<int>((palette[i] >> 8) & 0xFF),
              db = b - static_cast<int>(palette[i] & 0xFF);
    const long d = static_cast<long>(dr) * dr + static_cast<long>(dg) * dg + static_cast<long>(db) * db;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = static_cast<int>(i);
      if (d == 0) break;
    }
  }
  return static_cast<std::uint8_t>(best);
}

struct Fit {
  std::uint64_t w, h;
};

// The fitted size as the 64-bit result of the rounding, checked before use.
Fit fit_square(std::uint32_t w, std::uint32_t h, std::uint32_t max_dim) {
  const double scale = std::min(static_cast<double>(max_dim) / w, static_cast<double>(max_dim) / h);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint64_t>(1, util::saturate_cast<std::uint64_t>(std::round(static_cast<double>(v) * scale)));
  };
  return {side(w), side(h)};
}

// `rgba` scaled to fit a w × h canvas and centred on opaque black.
imaging::Image letterboxed(const imaging::Image& rgba, std::uint32_t w, std::uint32_t h) {
  const double scale = std::min(static_cast<double>(w) / rgba.width, static_cast<double>(h) / rgba.height);
  auto side = [&](std::uint32_t v, std::uint32_t limit) {
    const auto s = util::saturate_cast<std::uint32_t>(std::round(static_cast<double>(v) * scale));
    // The upper limit keeps a rounded side from passing the canvas, which the row copies below
    // rely on to stay inside it.
    return std::clamp<std::uint32_t>(s, 1, limit);
  };
  const std::uint32_t fw = side(rgba.width, w), fh = side(rgba.height, h);
  const imaging::Image fitted =
      fw == rgba.width && fh == rgba.height ? rgba : imaging::resize_triangle(rgba, fw, fh);
  imaging::Image canvas{w, h, 4, {}};
  canvas.pixels.assign(canvas.stride() * h, 0);
  // Alpha has to be 255 here: quantize_rgba would take a zero alpha for transparency, and the
  // border would not be black.
  for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = 255;
  const std::uint32_t left = (w - fw) / 2, top = (h - fh) / 2;
  for (std::uint32_t y = 0; y < fh; ++y)
    std::memcpy(canvas.row(top + y) + static_cast<std::size_t>(left) * 4, fitted.row(y), fitted.stride());
  return canvas;
}

// giflib's output callback: UserData is the vector given to EGifOpen. Returning the full length
// reports success, as giflib treats a shorter count as a write error.
int write_to_vector(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

[[noreturn]] void gif_failed(int code) { throw AppError::other(fmt::format("GIF encoding failed: {}", GifErrorString(code))); }

// Needs at least one frame, and frames of one size, since the first sets the screen. `delay` is in
// hundredths of a second and applies to each frame.
std::vector<std::uint8_t> encode_gif(const std::vector<imaging::Image>& frames, std::uint16_t delay) {
  std::vector<std::uint8_t> bytes;
  int err = 0;
  GifFileType* gif = EGifOpen(&bytes, write_to_vector, &err);
  if (!gif) gif_failed(err);
  // Closes the encoder when an error is thrown below. Closing can still write through the
  // callback, so `bytes` is declared first and is destroyed after this object.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      if (g) EGifCloseFile(g, nullptr);
    }
  } closer{gif};
  // Selects GIF89a before the header goes out with the screen description; the loop and graphics
  // control extensions belong to that version.
  EGifSetGifVersion(gif, true);
  // No global colour table is passed, because each frame brings its own.
  if (EGifPutScreenDesc(gif, static_cast<int>(frames[0].width), static_cast<int>(frames[0].height), 8, 0, nullptr) !=
      GIF_OK)
    gif_failed(gif->Error);
  // Endless repetition (the loop count 0 of the application extension).
  static const unsigned char kLoop[3] = {1, 0, 0};
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
      EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_OK || EGifPutExtensionBlock(gif, 3, kLoop) != GIF_OK ||
      EGifPutExtensionTrailer(gif) != GIF_OK)
    gif_failed(gif->Error);
  for (const imaging::Image& f : frames) {
    const IndexedFrame q = quantize_rgba(f);
    GraphicsControlBlock gcb{};
    // Clears the frame's area before the next one is drawn; otherwise the old picture would show
    // through the next frame's transparent pixels.
    gcb.DisposalMode = DISPOSE_BACKGROUND;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay;
    gcb.TransparentColor = q.transparent < 0 ? NO_TRANSPARENT_COLOR : q.transparent;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_OK) gif_failed(gif->Error);
    const int entries = static_cast<int>(q.palette.size() / 3);
    // A GIF colour table holds a power of two of entries, at least 2, and GifMakeMapObject refuses
    // other sizes. Five colours get a table of 8, with the last three left black.
    int size = 2;
    while (size < entries) size *= 2;
    std::vector<GifColorType> colours(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
    for (int i = 0; i < entries; ++i)
      colours[static_cast<std::size_t>(i)] = {q.palette[i * 3], q.palette[i * 3 + 1], q.palette[i * 3 + 2]};
    ColorMapObject* map = GifMakeMapObject(size, colours.data());
    if (!map) gif_failed(E_GIF_ERR_NOT_ENOUGH_MEM);
    const int rc = EGifPutImageDesc(gif, 0, 0, static_cast<int>(f.width), static_cast<int>(f.height), false, map);
    // giflib made its own copy in EGifPutImageDesc. Freeing ours before the result is tested
    // covers the failure path as well.
    GifFreeMapObject(map);
    if (rc != GIF_OK) gif_failed(gif->Error);
    std::vector<GifPixelType> row(f.width);
    for (std::uint32_t y = 0; y < f.height; ++y) {
      // EGifPutLine takes a writable buffer and may mask the values in it, so it gets a copy of
      // the row and the frame's indices stay as they are.
      std::memcpy(row.data(), &q.indices[static_cast<std::size_t>(y) * f.width], f.width);
      if (EGifPutLine(gif, row.data(), static_cast<int>(f.width)) != GIF_OK) gif_failed(gif->Error);
    }
  }
  // Disarms the guard so that the encoder is not closed twice. The explicit close is needed
  // because it writes the end of the file and its error must be reported, which the guard ignores.
  closer.g = nullptr;
  if (EGifCloseFile(gif, &err) != GIF_OK) gif_failed(err);
  return bytes;
}

}  // namespace

// Counts the opaque colours, settles a palette, and then maps each pixel through a table from
// colour to index. Only alpha 0 counts as transparent; a pixel with any other alpha is stored as
// fully opaque with its colour unchanged.
IndexedFrame quantize_rgba(const imaging::Image& img) {
  IndexedFrame out;
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  std::unordered_map<std::uint32_t, std::uint32_t> counts;
  bool any_transparent = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &img.pixels[i * 4];
    if (p[3] == 0) {
      any_transparent = true;
      continue;
    }
    ++counts[(static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2]];
  }
  // One of the 256 indexes is set aside for transparency when it is needed. With 300 colours and
  // some transparent pixels, the cut yields 255 colours and index 255 means transparent.
  const std::size_t room = any_transparent ? 255 : 256;
  std::vector<std::uint32_t> palette;
  std::unordered_map<std::uint32_t, std::uint8_t> index_of;
  if (counts.size() <= room) {
    for (const auto& [rgb, c] : counts) palette.push_back(rgb);
    // The hash map has no defined order; sorting makes the palette depend on the colours alone.
    std::sort(palette.begin(), palette.end());
    for (std::size_t i = 0; i < palette.size(); ++i) index_of[palette[i]] = static_cast<std::uint8_t>(i);
  } else {
    std::vector<Colour> colours;
    colours.reserve(counts.size());
    for (const auto& [rgb, c] : counts) colours.push_back({rgb, c});
    palette = median_cut(colours, room);
    index_of.reserve(counts.size());
    // The search runs once per distinct colour, not once per pixel.
    for (const auto& [rgb, c] : counts) index_of[rgb] = nearest(palette, rgb);
  }
  if (any_transparent) out.transparent = static_cast<int>(palette.size());
  for (std::uint32_t rgb : palette) {
    out.palette.push_back(static_cast<std::uint8_t>(rgb >> 16));
    out.palette.push_back(static_cast<std::uint8_t>(rgb >> 8));
    out.palette.push_back(static_cast<std::uint8_t>(rgb));
  }
  // Gives the transparent index an entry of its own. A fully transparent frame would otherwise
  // have an empty palette.
  if (any_transparent) out.palette.insert(out.palette.end(), {0, 0, 0});
  out.indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &img.pixels[i * 4];
    // The lookup finds an entry for each opaque pixel, because its colour was counted in the first
    // pass.
    out.indices[i] = p[3] == 0 ? static_cast<std::uint8_t>(out.transparent)
                               : index_of[(static_cast<std::uint32_t>(p[0]) << 16) |
                                          (static_cast<std::uint32_t>(p[1]) << 8) | p[2]];
  }
  return out;
}

// Both divisions round down: 24 frames a second give 1000 / 24 = 41 ms and then a delay of 4,
// which plays at 25. Rates above 100 give 0.
std::uint16_t gif_delay_centiseconds(std::uint32_t fps) {
  if (fps == 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>((1000 / fps) / 10, 65535));
}

void burst_to_gif(const std::vector<std::string>& photo_paths, const std::string& dst, std::uint32_t fps,
                  std::uint32_t max_dim, const imaging::UprightOf& upright_of) {
  if (photo_paths.empty()) throw AppError::invalid("No frames provided");
  if (fps == 0) throw AppError::invalid("fps must be at least 1");
  // Every source is compared with the destination before the first one is decoded, so a clash late
  // in the list costs no work.
  for (const auto& p : photo_paths) refuse_source_as_destination(p, dst);
  std::vector<imaging::Image> frames;
  frames.reserve(photo_paths.size());
  for (const auto& path : photo_paths) {
    imaging::Image img = [&] {
      try {
        // Opened once: the pixels and the EXIF turn come from that file.
        const file_safety::InputFile input = file_safety::open_input(path, "the photo");
        imaging::Image decoded = imaging::decode_open_file(path, input.fd());
        // Without an `upright_of` function the picture keeps the position it was decoded in.
        if (upright_of) decoded = imaging::apply_upright(std::move(decoded), upright_of(input));
        return decoded;
      } catch (const file_safety::InputOpenError& e) {
        throw AppError::image(e.text());  // a photo that cannot be read, as one that cannot be decoded
      }
    }();
    const Fit fit = fit_square(img.width, img.height, max_dim);
    // Both limits are tested before the resize allocates anything. The side limit comes first and
    // so bounds the product in the memory check that follows.
    if (fit.w > kMaxGifSide || fit.h > kMaxGifSide)
      throw AppError::other(fmt::format("GIF frame of {}x{} pixels exceeds the format's {} pixels", fit.w, fit.h,
                                        kMaxGifSide));
    if (fit.w * fit.h * 4 > imaging::kDecodeMemoryLimit)
      throw AppError::other(fmt::format("GIF frame of {}x{} pixels needs more memory than a frame may use", fit.w, fit.h));
    // The letterbox and the quantizer step through pixels four bytes at a time, so every frame is
    // brought to RGBA before it reaches them.
    img = imaging::to_rgba(std::move(img));
    if (fit.w != img.width || fit.h != img.height)
      img = imaging::resize_triangle(img, static_cast<std::uint32_t>(fit.w), static_cast<std::uint32_t>(fit.h));
    // The first frame sets the canvas; a frame of another shape is fitted
    // inside it, never cut to it.
    if (!frames.empty() && (img.width != frames[0].width || img.height != frames[0].height))
      img = letterboxed(img, frames[0].width, frames[0].height);
    frames.push_back(std::move(img));
  }
  const std::vector<std::uint8_t> bytes = encode_gif(frames, gif_delay_centiseconds(fps));
  file_safety::write_file_atomic(absolute_path(dst), bytes, file_safety::Durability::Kept);
}

}  // namespace glimmerdeck::video
