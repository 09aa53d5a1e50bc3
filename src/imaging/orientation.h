#pragma once
// Quarter turns and mirrors, the EXIF orientation codes built from them, and
// the one step that turns a decoded file upright for showing or analysing.
#include <array>
#include <filesystem>
#include <functional>

#include "imaging/image.h"

namespace glimmerdeck::file_safety {
class InputFile;
}

namespace glimmerdeck::imaging {

Image rotate_cw(const Image& src, int quarter_turns);  // 0..3 clockwise quarter turns
Image mirror_left_right(const Image& src);
Image mirror_top_bottom(const Image& src);

// Applies an EXIF orientation code: 2 mirror left-right; 3 rotate 180°;
// 4 mirror top-bottom; 5 rotate 90° clockwise then mirror left-right;
// 6 rotate 90° clockwise; 7 rotate 270° clockwise then mirror left-right;
// 8 rotate 270° clockwise. Any other code returns the image as it is.
Image apply_exif_orientation(Image src, int code);

// Applies the user's clockwise rotation in degrees: reduced to 0..359, only
// 90, 180 and 270 turn the image.
Image apply_user_rotation(Image src, int degrees);

// How a decoded file is turned to stand as it is shown: first its EXIF
// orientation code (1 where the decoder has already turned the picture, as
// for the HEIF family and video frames), then the user's clockwise rotation
// (0 for analysis, which works in the EXIF-upright frame).
struct Upright {
  int exif_code = 1;
  int user_degrees = 0;
};

// apply_exif_orientation, then apply_user_rotation: the thumbnailer's order.
Image apply_upright(Image src, const Upright& turn);
// Whether the turn moves any pixel (an EXIF code 2..8 or a quarter turn).
bool upright_moves_pixels(const Upright& turn);
// Whether the turn as a whole swaps width and height.
bool upright_swaps_axes(const Upright& turn);

// The turn that shows an opened input upright, its EXIF read from that
// very file; callers that show photos get it from the layer that reads EXIF
// and knows the library's rotations.
using UprightOf = std::function<Upright(const file_safety::InputFile&)>;

// A box (x, y, w, h as fractions of the picture as stored) as fractions of
// the picture the EXIF code turns it into; other codes leave it as it is.
std::array<float, 4> turn_fraction_box(const std::array<float, 4>& box, int exif_code);

// Whether the code swaps width and height (5 to 8).
bool orientation_swaps_axes(int code);
// The user's rotation reduced to 0..359 (non-negative remainder).
int normalize_degrees(int degrees);

}  // namespace glimmerdeck::imaging
