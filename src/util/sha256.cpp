/*
 * Computes a file's SHA-256 by feeding pread-sized pieces to an OpenSSL digest context, which its
 * unique_ptr frees also when an error is thrown.
 */
#include "util/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::util {

std::string sha256_of_descriptor(int fd) {
  constexpr std::size_t kReadBuffer = 256 * 1024;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw AppError::io("sha256 unavailable");
  std::vector<unsigned char> buf(kReadBuffer);
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), offset);
    if (got < 0) {
      // A read interrupted by a signal is repeated at the same offset, so no bytes are skipped or
      // hashed twice.
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got));
    // Advancing by the count actually read makes short reads harmless.
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_lower(digest, len);
}

}  // namespace glimmerdeck::util
