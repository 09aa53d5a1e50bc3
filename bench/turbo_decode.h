#pragma once
// The decode floor shared by the benchmarks whose work starts with a full
// JPEG decode: libjpeg-turbo into RGB, one row at a time, nothing kept.
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

namespace glimmerdeck::bench {

// Decodes the JPEG in `bytes` row by row; answers a value of its pixels so
// the work cannot be dropped.
inline std::uint64_t turbo_decode_rows(const std::vector<unsigned char>& bytes) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<unsigned char> row(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components);
  std::uint64_t sink = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
    sink += row[0];
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return sink;
}

// The whole file in memory, as a floor reads it: its size from fstat, then
// one read() of all of it (a loop only in case the kernel hands over less).
// Empty when the file cannot be opened or read.
inline std::vector<unsigned char> read_bytes(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat sb {};
  std::vector<unsigned char> bytes;
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(sb.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace glimmerdeck::bench
