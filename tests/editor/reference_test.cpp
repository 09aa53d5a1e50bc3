// The renderer against expected images computed independently in numpy
// (tests/fixtures/editor/make_expected.py): bit for bit, except ±1 where the
// case goes through exp2, pow, sin or cos (the generator's libm is not
// ours) and for the blur, whose reference accumulates the same kernel.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "editor/edit_params.h"
#include "editor/stages.h"
#include "imaging/blur.h"

namespace glimmerdeck::editor {
namespace {

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The generator's ramp(): (v, 7v + 3, 255 − v, 255) with v = index mod 256.
Image ramp() {
  Image img;
  img.width = img.height = 16;
  img.channels = 4;
  for (int i = 0; i < 256; ++i) {
    img.pixels.push_back(static_cast<std::uint8_t>(i));
    img.pixels.push_back(static_cast<std::uint8_t>((i * 7 + 3) & 255));
    img.pixels.push_back(static_cast<std::uint8_t>(255 - i));
    img.pixels.push_back(255);
  }
  return img;
}

TEST(Reference, MatchesTheIndependentRenders) {
  std::ifstream in(std::string(GD_SOURCE_DIR) + "/tests/fixtures/editor/expected_renders.jsonl");
  ASSERT_TRUE(in) << "fixture missing";
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    const auto c = nlohmann::json::parse(line);
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    Image src;
    if (c["input"] == "ramp") {
      src = ramp();
    } else {
      src.width = c["w"];
      src.height = c["h"];
      src.channels = 4;
      src.pixels = unhex(c["input"]);
    }
    Image out = c.value("kind", "") == "blur" ? imaging::gaussian_blur(src, std::stof(c["params"].get<std::string>()))
                                              : apply_edit_params(src, parse_edit_params(c["params"].get<std::string>()));
    ASSERT_EQ(out.width, c["ow"].get<std::uint32_t>());
    ASSERT_EQ(out.height, c["oh"].get<std::uint32_t>());
    const auto want = unhex(c["output"]);
    const int tol = c["tol"];
    const std::uint32_t margin = c["margin"];
    int bad = 0;
    for (std::uint32_t y = margin; y + margin < out.height; ++y)
      for (std::uint32_t x = margin; x + margin < out.width; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          const std::size_t i = (static_cast<std::size_t>(y) * out.width + x) * 4 + ch;
          if (std::abs(static_cast<int>(out.pixels[i]) - static_cast<int>(want[i])) > tol && bad++ < 5)
            ADD_FAILURE() << "(" << x << "," << y << ") channel " << ch << ": " << int(out.pixels[i]) << " want "
                          << int(want[i]);
        }
    ++cases;
  }
  EXPECT_GT(cases, 100);
}

}  // namespace
}  // namespace glimmerdeck::editor
