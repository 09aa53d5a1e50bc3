#pragma once
// The shared bench corpus: twelve-megapixel JPEGs generated once into a cache
// folder under /tmp and kept for later runs (and for other bench programs).
#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips8>

#include "imaging/decode.h"

namespace glimmerdeck::bench {

// (A new folder name since the files became colour: older caches held grey files.)
inline const std::filesystem::path kJpegCorpusCache = "/tmp/glimmerdeck-bench-jpeg-rgb";
inline constexpr int kCorpusWidth = 4000, kCorpusHeight = 3000;

// Smooth colour fields with a little grain: compresses like a photo (a few MB
// at quality 90), not like noise.
inline void make_corpus_jpeg(const std::filesystem::path& p, int seed) {
  using vips::VImage;
  VImage xy = VImage::xyz(kCorpusWidth, kCorpusHeight);
  VImage x = xy.extract_band(0), y = xy.extract_band(1);
  double f = 1.0 + seed % 7;
  VImage r = ((x * (0.002 * f)).sin() + 1) * 100 + 20;
  VImage g = ((y * (0.003 * f) + seed).cos() + 1) * 90 + 30;
  VImage b = (((x + y) * 0.001 * f).sin() + 1) * 80 + 40;
  VImage noise = VImage::gaussnoise(kCorpusWidth, kCorpusHeight, VImage::option()->set("sigma", 6.0)->set("mean", 0.0));
  // The static form: the member call `r.bandjoin({g, b})` would join g and b alone.
  VImage img = VImage::bandjoin({r, g, b}) + noise;
  img = img.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  std::filesystem::path tmp = p;
  tmp += ".part";
  img.jpegsave(tmp.c_str(), VImage::option()->set("Q", 90));
  std::filesystem::rename(tmp, p);
}

// The first `count` corpus files, generating the missing ones.
inline std::vector<std::filesystem::path> jpeg_corpus(int count) {
  imaging::init_vips();
  std::filesystem::create_directories(kJpegCorpusCache / "src");
  std::vector<std::filesystem::path> out;
  for (int i = 0; i < count; ++i) {
    std::filesystem::path p = kJpegCorpusCache / "src" / ("img" + std::to_string(1000 + i) + ".jpg");
    if (!std::filesystem::exists(p)) make_corpus_jpeg(p, i);
    out.push_back(p);
  }
  return out;
}

}  // namespace glimmerdeck::bench
