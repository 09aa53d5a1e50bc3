/*
 * Keeps secrets under a service and a key, either in the desktop's Secret Service through
 * libsecret or in files sealed with AES-256-GCM. The process-wide store is chosen once, by a probe
 * lookup unless the environment forces files. The file store names each file by a hash of both
 * names and seals it with one random key kept in the same folder, so losing the key file makes the
 * entries unreadable. A second file store on that folder seals content and hands it back to the
 * caller. Calls that need the key or a file first lock the mutex and refresh the folder.
 */
#include "platform/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/error.h"
#include "core/logging.h"
#include "core/paths.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::platform {

namespace fs = std::filesystem;

namespace {

// A sealed entry is a version byte, nonce, ciphertext and tag, so a 5-byte secret takes 1 + 12 + 5
// + 16 = 34 bytes and an empty one 29.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// open_entry refuses other values, so a new layout needs a new number and code that still reads
// this one.
constexpr unsigned char kFormatVersion = 1;
constexpr const char* kKeyFileName = "user.key";

auto log() { return core::logger("glimmerdeck_lib::platform::credential_store"); }

// The associated data binds an entry to its names: a file copied over
// another entry's name does not open.
std::string entry_label(std::string_view service, std::string_view key) {
  // The zero byte keeps the names apart: without it "ab" with "c" and "a" with "bc" would share a
  // label and therefore a file.
  std::string s;
  s.reserve(service.size() + key.size() + 1);
  s.append(service);
  s.push_back('\0');
  s.append(key);
  return s;
}

// An absent file sets missing and returns empty text, which lets callers tell it from an empty
// file. Other failures throw.
std::string read_small_file(const fs::path& p, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes the open fail when the name itself is a symlink; O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    throw AppError::from_errno(errno, "credential store read");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      throw AppError::from_errno(e, "credential store read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Exactly 1 MiB still passes. The test runs after each block, so memory stays bounded even if
    // the file keeps growing.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      throw AppError::io("credential store entry too large");
    }
  }
  ::close(fd);
  return out;
}

// Always 0600, flushed, and whole or untouched under the final name.
void write_private_file_atomic(const fs::path& target, std::string_view bytes) {
  try {
    file_safety::write_file_atomic(target, bytes, {.mode = 0600});
  } catch (const file_safety::AtomicFileError& e) {
    throw AppError::from_errno(e.error(), "credential store write");
  }
}

// Frees the context on each way out, exceptions included. The pointer may be null, so users test
// it before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The private helpers expect mu_ to be held and dir_ to be current. The mutex is not recursive, so
// they must not call the public methods.
class FileCredentialStore final : public CredentialStore {
 public:
  // `dir_of` names the folder; it is asked on every call so that the
  // process store follows the data folder when tests move the home.
  explicit FileCredentialStore(std::function<fs::path()> dir_of) : dir_of_(std::move(dir_of)) {}

  // Nullopt means that no entry exists; a damaged entry throws, so it is not mistaken for an
  // absent one. Looking up an absent entry creates neither folder nor key.
  std::optional<std::string> get(std::string_view service, std::string_view key) override {
    std::lock_guard lock(mu_);
    refresh_dir();
    bool missing = false;
    std::string blob = read_small_file(entry_path(service, key), missing);
    if (missing) return std::nullopt;
    return open_entry(blob, entry_label(service, key));
  }

  void set(std::string_view service, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    refresh_dir();
    // Sealing has to come before the write: on first use it creates the folder by way of user_key.
    std::string blob = seal_entry(value, entry_label(service, key));
    write_private_file_atomic(entry_path(service, key), blob);
  }

  bool remove(std::string_view service, std::string_view key) override {
    std::lock_guard lock(mu_);
    refresh_dir();
    ensure_folder();
    fs::path p = entry_path(service, key);
    if (::unlink(p.c_str()) == 0) return true;
    // A missing file is a normal answer, so removing twice gives true and then false.
    if (errno == ENOENT) return false;
    throw AppError::from_errno(errno, "credential store remove");
  }

  std::string_view backend() const override { return "file"; }

  // Sealing of content kept elsewhere (protect_for_user).
  std::string seal(std::string_view value, const std::string& label) {
    std::lock_guard lock(mu_);
    refresh_dir();
    return seal_entry(value, label);
  }
  std::string open(const std::string& blob, const std::string& label) {
    std::lock_guard lock(mu_);
    refresh_dir();
    return open_entry(blob, label);
  }

 private:
  void refresh_dir() {
    fs::path d = dir_of_();
    // The key belongs to its folder. Keeping it after a move would seal new entries with a key
    // that the new folder does not hold.
    if (d != dir_) {
      dir_ = std::move(d);
      key_.clear();
    }
  }

  void ensure_folder() {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) throw AppError::io(fmt::format("credential store folder: {}", ec.message()));
    // Tightened on every use: a folder made earlier with looser rights is fixed.
    if (::chmod(dir_.c_str(), 0700) != 0) throw AppError::from_errno(errno, "credential store folder");
  }

  // Hashing gives a name of fixed length that is valid for a file even when the service or key
  // contains slashes.
  fs::path entry_path(std::string_view service, std::string_view key) {
    std::string label = entry_label(service, key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), digest);
    return dir_ / (util::hex_lower(digest, sizeof digest) + ".cred");
  }

  // The per-user key, made on first use. A key file of the wrong size is an
  // error, never replaced: replacing it would orphan every stored entry.
  const std::string& user_key() {
    // Empty can stand for "not loaded yet", because a key is accepted only at its full 32 bytes.
    if (!key_.empty()) return key_;
    ensure_folder();
    fs::path p = dir_ / kKeyFileName;
    bool missing = false;
    std::string k = read_small_file(p, missing);
    if (missing) {
      std::string fresh(kKeySize, '\0');
      util::random_bytes(fresh.data(), fresh.size());
      // Never replaces: a key made by another process at the same moment
      // wins and is read back.
      try {
        file_safety::AtomicFile file(p, {.mode = 0600});
        file.write(fresh);
        file.commit_if_absent();
      } catch (const file_safety::AtomicFileError& e) {
        throw AppError::from_errno(e.error(), "credential store key");
      }
      // Read back even after this process wrote it, so both outcomes of the race go on with the
      // key that is on disk.
      k = read_small_file(p, missing);
      if (missing) throw AppError::io("credential store key vanished");
    }
    if (k.size() != kKeySize) throw AppError::io("credential store key file is damaged");
    key_ = std::move(k);
    return key_;
  }

  std::string seal_entry(std::string_view value, const std::string& aad) {
    const std::string& key = user_key();
    // GCM ciphertext is as long as its plaintext, so the whole entry is sized once and filled in
    // place.
    std::string out(1 + kNonceSize + value.size() + kTagSize, '\0');
    out[0] = static_cast<char>(kFormatVersion);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
    // A fresh nonce for each sealing is essential: GCM loses its protection when a nonce repeats
    // under one key. It also makes two sealings of the same value differ.
    util::random_bytes(nonce, kNonceSize);
    auto* ct = nonce + kNonceSize;
    CipherCtx c;
    int len = 0;
    // The order is fixed: cipher, nonce length, key and nonce, associated data, then content. The
    // tag exists only after the final step. The chain stops at the first failure, beginning with a
    // null context.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nonce) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(value.data()),
                                static_cast<int>(value.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, ct + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + value.size()) == 1;
    if (!ok) throw AppError::other("credential store: encryption failed");
    return out;
  }

  std::string open_entry(const std::string& blob, const std::string& aad) {
    // The minimum of 29 bytes also guards the subtraction for ct_len below, which would wrap on a
    // shorter blob; 34 bytes give a ct_len of 5.
    if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kFormatVersion)
      throw AppError::io("credential store entry is damaged");
    const std::string& key = user_key();
    auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
    auto* ct = nonce + kNonceSize;
    std::size_t ct_len = blob.size() - 1 - kNonceSize - kTagSize;
    std::string out(ct_len, '\0');
    // Copied because the control call that sets the tag takes a pointer to non-const data.
    std::vector<unsigned char> tag(ct + ct_len, ct + ct_len + kTagSize);
    CipherCtx c;
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // The tag is compared in the final step, so out holds unverified bytes until then and is
    // returned only when the whole chain succeeds.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(c.ctx, dst, &len, ct, static_cast<int>(ct_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, dst + len, &len) == 1;
    // A different key, another label and a changed byte all end here and cannot be told apart.
    if (!ok) throw AppError::io("credential store entry does not decrypt");
    return out;
  }

  std::function<fs::path()> dir_of_;
  fs::path dir_;
  std::mutex mu_;
  std::string key_;
};

// ---- Secret Service ----

const SecretSchema* schema() {
  // Without special flags libsecret matches the schema name as well as the attributes, so renaming
  // it would hide secrets already stored. The null entry ends the attribute list.
  static const SecretSchema s = {
      "com.quorvale.glimmerdeck.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Frees the error, so the caller must not use it afterwards. Null is accepted because a store can
// report failure without setting one.
std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view key) override {
    // Copied into strings because libsecret needs zero-terminated names, which a string_view does
    // not promise.
    std::string s(service), k(key);
    GError* err = nullptr;
    // The binary form returns a length, so a secret may contain zero bytes. The last nullptr ends
    // the attribute arguments.
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", s.c_str(), "key",
                                                        k.c_str(), nullptr);
    // Tested before v, since a null result alone means that nothing is stored.
    if (err) throw AppError::other(fmt::format("secret service: {}", take_error(err)));
    if (!v) return std::nullopt;
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    // Copied before the unref, because data belongs to v.
    std::string out(data, len);
    secret_value_unref(v);
    return out;
  }

  void set(std::string_view service, std::string_view key, std::string_view value) override {
    std::string s(service), k(key);
    std::string label = fmt::format("GlimmerDeck {} {}", s, k);
    SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
    GError* err = nullptr;
    // An item with the same attributes is updated, so setting twice leaves the newer value.
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr,
                                                    &err, "service", s.c_str(), "key", k.c_str(), nullptr);
    secret_value_unref(v);
    if (!ok || err) throw AppError::other(fmt::format("secret service: {}", take_error(err)));
  }

  bool remove(std::string_view service, std::string_view key) override {
    std::string s(service), k(key);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "key", k.c_str(), nullptr);
    if (err) throw AppError::other(fmt::format("secret service: {}", take_error(err)));
    return removed;
  }

  std::string_view backend() const override { return "secret-service"; }
};

// Looks just for an address or a socket; whether a service answers is left to the probe.
bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return false;
  std::error_code ec;
  return fs::exists(fs::path(rt) / "bus", ec);
}

}  // namespace

// The folder is captured by value and stays the same for the life of this store.
std::unique_ptr<CredentialStore> make_file_credential_store(const fs::path& dir) {
  return std::make_unique<FileCredentialStore>([dir] { return dir; });
}

std::unique_ptr<CredentialStore> try_secret_service_store() {
  if (!session_bus_present()) return nullptr;
  // A lookup of a name nobody stores tells whether a Secret Service answers
  // (no bus, or nobody owning the name, fails here) without creating anything.
  GError* err = nullptr;
  gchar* probe = secret_password_lookup_sync(schema(), nullptr, &err, "service", "glimmerdeck.probe", "key",
                                             "probe", nullptr);
  if (probe) secret_password_free(probe);
  // The error alone decides: finding nothing is the expected result and counts as success.
  if (err) {
    log()->debug("secret service unavailable: {}", take_error(err));
    return nullptr;
  }
  return std::make_unique<SecretServiceStore>();
}

namespace {

// Uses files even when credential_store uses the Secret Service. In the fallback case two stores
// share this folder, each with its own mutex and cached key; creating the key file only if absent
// makes them agree on one key.
FileCredentialStore& protector() {
  static FileCredentialStore store([] { return core::resolve_data_dir() / "credentials"; });
  return store;
}

}  // namespace

std::string protect_for_user(std::string_view plain, std::string_view label) {
  // The label is bound into the seal but not stored, so the caller must give the same one to
  // unprotect_for_user. The prefix sets it apart from the labels of stored entries.
  return protector().seal(plain, "protect:" + std::string(label));
}

std::string unprotect_for_user(std::string_view sealed, std::string_view label) {
  return protector().open(std::string(sealed), "protect:" + std::string(label));
}

CredentialStore& credential_store() {
  // Runs on the first call, with other threads waiting for it. The choice then holds for the whole
  // process, so later changes to the environment have no effect.
  static std::unique_ptr<CredentialStore> store = [] {
    const char* forced = std::getenv("GLIMMERDECK_CREDENTIAL_STORE");
    bool force_file = forced && std::string_view(forced) == "file";
    if (!force_file) {
      if (auto s = try_secret_service_store()) return s;
    }
    auto dir_of = [] { return core::resolve_data_dir() / "credentials"; };
    // Falling back is worth a warning; files chosen through the environment are not.
    if (!force_file)
      log()->warn("no Secret Service answered; secrets are kept in the encrypted file store at {}",
                  util::path_text(dir_of()));
    // The conversion is spelled out because both returns of the lambda must have the same type.
    return std::unique_ptr<CredentialStore>(std::make_unique<FileCredentialStore>(dir_of));
  }();
  return *store;
}

}  // namespace glimmerdeck::platform
