#pragma once
// Shared pieces of the sync tests: a library database in a temporary home,
// and a request body held in memory.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "db/connection.h"
#include "lan/lan_http.h"
#include "support/temp_home.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "util/text.h"

namespace glimmerdeck::sync {

// As start-up leaves it: migrated, with the default library that received
// photos go to.
inline db::DbHandle open_db(const testkit::TempHome& home) {
  std::filesystem::create_directories(home.data_dir());
  auto db = db::open_database(home.data_dir() / "glimmerdeck.db");
  db->lock()->execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('lib', 'Default', '/', 1)");
  return db;
}

// A request body read from a string; counts the reads that returned bytes.
class StringBody : public lan::RequestBody {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  std::size_t read_some(char* out, std::size_t size) override {
    std::size_t n = std::min(size, s_.size() - pos_);
    std::memcpy(out, s_.data() + pos_, n);
    pos_ += n;
    reads_ += n > 0;
    return n;
  }
  std::optional<std::uint64_t> declared_length() const override { return s_.size(); }
  int reads_ = 0;

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// A library whose desktop identity is paired with one phone; `key` is the
// pair key the phone holds.
struct PairedPhone {
  testkit::TempHome home;
  db::DbHandle db = open_db(home);
  std::string id = "0123456789abcdef0123456789abcdef";
  std::string key;
  PairedPhone() {
    ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
    auto conn = db->lock();
    auto desk = load_or_create_identity(*conn);
    Key32 p{};
    util::random_bytes(p.data(), p.size());
    upsert_paired_device(*conn, {id, "Phone", key_text(x25519_public(p)), "10.0.0.5"});
    key = derive_shared_key(key_text(p), desk.public_key);
  }
};

}  // namespace glimmerdeck::sync
