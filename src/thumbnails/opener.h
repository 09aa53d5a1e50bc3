#pragma once
// The routines that turn an image file into pixels: open_image for the
// thumbnailer, which turns the picture itself after resizing, and
// open_upright for everything else that shows or analyses a photo, so that
// every consumer sees the picture the way its thumbnail shows it. HEIC, HEIF
// and AVIF are decoded with libheif through the image library; when that
// fails they go through a temporary JPEG written by the external ffmpeg.
// Synchronous, stateless, safe from several threads.
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "imaging/image.h"
#include "imaging/orientation.h"

namespace glimmerdeck::file_safety {
class InputFile;
}

namespace glimmerdeck::thumbnails {

// Every routine given a path opens the file once through the input opener
// (imaging::open_image_input) and reads only that descriptor, for the pixels
// and the orientation alike; the InputFile forms read a file the caller
// opened, so that one open serves a whole render. ffmpeg, where it is needed,
// reads the same open file through the descriptor it inherits.

// Decodes the file (the decoder is chosen by the final extension). Throws
// AppError::image from the decoder, or AppError::other
// "ffmpeg decode failed: {path}" when the HEIF-family conversion fails.
imaging::Image open_image(const std::filesystem::path& path, const imaging::DecodeOptions& options = {});
imaging::Image open_image(const file_safety::InputFile& input, const imaging::DecodeOptions& options = {});

// The EXIF orientation code the thumbnailer applies to a file's decoded
// pixels: the code read from a still image's EXIF (1 when absent); 1 for the
// HEIF family, whose decoder applies the container's turn, and for video,
// whose frames come out upright.
int exif_orientation_to_apply(const std::filesystem::path& path);
int exif_orientation_to_apply(const file_safety::InputFile& input);

// The turn that makes the file's decoded pixels upright plus the user's
// rotation: what the thumbnail of a photo with that rotation shows.
imaging::Upright upright_for(const std::filesystem::path& path, int user_degrees = 0);
imaging::Upright upright_for(const file_safety::InputFile& input, int user_degrees = 0);

// open_image turned upright by upright_for(path, user_degrees): the very
// pixels the thumbnailer turns before it resizes. Analysis passes 0 (the
// EXIF-upright frame its stored boxes are fractions of); callers that show a
// library photo pass its rotation. Errors as open_image.
imaging::Image open_upright(const std::filesystem::path& path, int user_degrees = 0,
                            const imaging::DecodeOptions& options = {});
imaging::Image open_upright(const file_safety::InputFile& input, int user_degrees = 0,
                            const imaging::DecodeOptions& options = {});

// open_image without alpha, resized with the Lanczos filter to exactly
// width × height. Formats the image layer decodes itself stream their rows
// into the resize, so the decoded image is never held whole.
imaging::Image open_image_resized(const std::filesystem::path& path, imaging::DecodeOptions options,
                                  std::uint32_t width, std::uint32_t height);
imaging::Image open_image_resized(const file_safety::InputFile& input, imaging::DecodeOptions options,
                                  std::uint32_t width, std::uint32_t height);

// Whether the final extension is heic, heif or avif (ASCII case ignored).
bool is_heif_family(const std::filesystem::path& path);

// A fresh `<temp>/<prefix><uuid>.jpg` path (absolute).
std::filesystem::path temp_jpeg_path(std::string_view prefix);

// Runs ffmpeg (argv[0] = program) and reports whether it started, exited
// with 0 and left a file at `output`. Output streams are discarded; the
// child keeps the descriptors `inputs` open (inputs it reads as /dev/fd/N).
bool run_ffmpeg_to(const std::vector<std::string>& argv, const std::filesystem::path& output,
                   std::vector<int> inputs = {});

// ffmpeg's input argument for an open file: its inherited descriptor,
// "file:/dev/fd/N" (pass input.fd() among run_ffmpeg_to's inputs).
std::string ffmpeg_input_of(const file_safety::InputFile& input);

}  // namespace glimmerdeck::thumbnails
