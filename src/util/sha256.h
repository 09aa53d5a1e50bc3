#pragma once
// SHA-256 of a file that is already open: whoever opened and checked the
// descriptor is sure the bytes hashed are those of the file it checked.
#include <string>

namespace glimmerdeck::util {

// 64 lower-case hex digits of every byte of `fd` from its start to its end
// (read with pread, so the descriptor's offset is left alone), streamed
// through a bounded buffer. AppError Io when a read fails.
std::string sha256_of_descriptor(int fd);

}  // namespace glimmerdeck::util
