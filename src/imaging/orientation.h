#pragma once
// Quarter turns and mirrors, and the EXIF orientation codes built from them.
#include "imaging/image.h"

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

// Whether the code swaps width and height (5 to 8).
bool orientation_swaps_axes(int code);
// The user's rotation reduced to 0..359 (non-negative remainder).
int normalize_degrees(int degrees);

}  // namespace glimmerdeck::imaging
