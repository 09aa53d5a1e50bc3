/*
 * Drives the file credential store through set, get and remove, and looks at the folder it leaves
 * behind: access rights, number of entries and raw bytes. Stores are often made anew over the same
 * folder, so that a result has to come from disk. An absent value reads as nullopt, while damaged
 * data must throw AppError.
 */
#include "platform/credential_store.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/temp_home.h"

namespace glimmerdeck::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits, leaving the permissions to compare with values such as
  // 0600.
  return st.st_mode & 0777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  // The key file user.key lies in the same folder, so only .cred files are counted as entries.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".cred") out.push_back(e.path());
  return out;
}

TEST(FileCredentialStore, KeepsValuesPrivateAndEncrypted) {
  testkit::TempDir tmp;
  fs::path dir = tmp.path() / "credentials";
  auto store = make_file_credential_store(dir);
  EXPECT_EQ(store->backend(), "file");
  EXPECT_EQ(store->get("sync", "private_key"), std::nullopt);

  // The length is explicit because the text holds a null byte: 10 + 1 + 6 + 1 = 18 bytes, where a
  // plain C string would end after the first 10.
  const std::string secret("top-secret\0binary\xff", 18);
  store->set("sync", "private_key", secret);
  EXPECT_EQ(store->get("sync", "private_key"), secret);
  EXPECT_EQ(store->get("sync", "other"), std::nullopt);
  EXPECT_EQ(store->get("cloud", "private_key"), std::nullopt);

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "user.key"), 0600u);
  auto files = entries(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(slurp(files[0]).find("top-secret"), std::string::npos);
  // The entry's file name says nothing of the names either.
  EXPECT_EQ(files[0].filename().string().find("sync"), std::string::npos);

  // Replacing keeps one entry; a second store over the same folder reads it.
  store->set("sync", "private_key", "v2");
  EXPECT_EQ(entries(dir).size(), 1u);
  EXPECT_EQ(make_file_credential_store(dir)->get("sync", "private_key"), "v2");

  EXPECT_TRUE(store->remove("sync", "private_key"));
  EXPECT_FALSE(store->remove("sync", "private_key"));
  EXPECT_EQ(store->get("sync", "private_key"), std::nullopt);
  EXPECT_TRUE(entries(dir).empty());
}

TEST(FileCredentialStore, NamesWithPathCharactersStayInsideTheFolder) {
  testkit::TempDir tmp;
  fs::path dir = tmp.path() / "credentials";
  auto store = make_file_credential_store(dir);
  store->set("../../x", "/etc/passwd", "v");
  EXPECT_EQ(store->get("../../x", "/etc/passwd"), "v");
  // The names are kept apart: "a\0b"+"c" is not "a"+"b\0c".
  store->set("ab", "c", "1");
  // Joined without a separator, both pairs would read "abc" and this value would overwrite the
  // first.
  store->set("a", "bc", "2");
  EXPECT_EQ(store->get("ab", "c"), "1");
  EXPECT_EQ(store->get("a", "bc"), "2");
  EXPECT_EQ(entries(dir).size(), 3u);
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST(FileCredentialStore, LooserFolderRightsAreTightened) {
  testkit::TempDir tmp;
  fs::path dir = tmp.path() / "credentials";
  // The folder exists before the store does, and the chmod sets its rights exactly, whatever the
  // umask.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  make_file_credential_store(dir)->set("s", "k", "v");
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(FileCredentialStore, DamageIsAnErrorNeverAnAbsentValue) {
  testkit::TempDir tmp;
  fs::path dir = tmp.path() / "credentials";
  make_file_credential_store(dir)->set("s", "k", "value");
  fs::path entry = entries(dir).at(0);

  {  // A flipped ciphertext byte fails the tag.
    std::string blob = slurp(entry);
    // Flipping one bit surely changes the byte and keeps the file's length, so only the content
    // can give the damage away.
    blob[blob.size() / 2] ^= 1;
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << blob;
    EXPECT_THROW(make_file_credential_store(dir)->get("s", "k"), AppError);
  }
  {  // Another entry's file copied over this name does not open.
    auto store = make_file_credential_store(dir);
    // Writes a sound value over the entry damaged above, so the failure below can come only from
    // the copied file.
    store->set("s", "k", "value");
    store->set("s", "other", "other value");
    fs::path other;
    for (auto& p : entries(dir))
      if (p != entry) other = p;
    fs::copy_file(other, entry, fs::copy_options::overwrite_existing);
    EXPECT_THROW(make_file_credential_store(dir)->get("s", "k"), AppError);
  }
  {  // A different key file opens nothing, and a damaged one is not replaced.
    std::ofstream(dir / "user.key", std::ios::binary | std::ios::trunc) << "short";
    // Made after the key file was overwritten, so no key read earlier can hide the damage.
    auto store = make_file_credential_store(dir);
    EXPECT_THROW(store->get("s", "other"), AppError);
    EXPECT_THROW(store->set("s", "new", "x"), AppError);
    // Had set() put a new key here, the entries written under the old one could no longer be
    // opened.
    EXPECT_EQ(slurp(dir / "user.key"), "short");
  }
}

TEST(CredentialStore, TheEnvironmentForcesTheFileStore) {
  // The test environment sets GLIMMERDECK_CREDENTIAL_STORE=file (ctest and
  // the harness both); the store then lives under the data folder.
  ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
  testkit::TempHome home;
  // Asked for only once the variable and the temporary home are in place, as both decide which
  // store this is and where it lives.
  CredentialStore& store = credential_store();
  EXPECT_EQ(store.backend(), "file");
  store.set("test", "k", "v");
  EXPECT_EQ(store.get("test", "k"), "v");
  EXPECT_TRUE(store.remove("test", "k"));
}

}  // namespace
}  // namespace glimmerdeck::platform
