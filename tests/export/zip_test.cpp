#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zip.h>

#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <random>

#include "core/error.h"
#include "export/deflate.h"
#include "export/zip_writer.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace gx = glimmerdeck::exporting;
namespace fs = std::filesystem;
using glimmerdeck::AppError;

namespace {

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ZipWriter, MembersReadBackInOrderDeflatedAndDated1980) {
  glimmerdeck::testkit::TempDir dir;
  const std::string big(100000, 'x');
  write(dir.path() / "b.jpg", big);
  write(dir.path() / "a.txt", "hello");
  const fs::path archive = dir.path() / "out.zip";
  write(archive, "old content");
  gx::zip_files(archive, {dir.path() / "b.jpg", dir.path() / "a.txt"});

  const std::string raw = read_all(archive);
  ASSERT_GE(raw.size(), 30u);
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(raw[at])) |
                                          static_cast<unsigned>(static_cast<unsigned char>(raw[at + 1])) << 8; };
  EXPECT_EQ(raw.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(u16(6) & 1u, 0u);  // not encrypted
  EXPECT_EQ(u16(8), 8u);       // Deflate
  EXPECT_EQ(u16(10), 0u);      // 00:00:00
  EXPECT_EQ(u16(12), 0x21u);   // 1980-01-01
  EXPECT_LT(raw.size(), big.size());

  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "b.jpg");
  EXPECT_STREQ(zip_get_name(za, 1, 0), "a.txt");
  for (int i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
    zip_fclose(f);
    EXPECT_EQ(data, i == 0 ? big : "hello");
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  }
  zip_close(za);
  // No temporary file is left beside the archive.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3);
}

TEST(ZipWriter, EmptyListGivesAnEmptyArchive) {
  glimmerdeck::testkit::TempDir dir;
  const fs::path archive = dir.path() / "e.zip";
  gx::zip_files(archive, {});
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  EXPECT_EQ(zip_get_num_entries(za, 0), 0);
  zip_close(za);
}

TEST(ZipWriter, Failures) {
  glimmerdeck::testkit::TempDir dir;
  fs::create_directories(dir.path() / "s");
  write(dir.path() / "a.txt", "1");
  write(dir.path() / "s" / "a.txt", "2");
  auto kind_of = [&](const fs::path& archive, const std::vector<fs::path>& files) {
    try {
      gx::zip_files(archive, files);
    } catch (const AppError& e) {
      return e.kind();
    }
    return AppError::Kind::NotFound;  // stands for "no failure"
  };
  EXPECT_EQ(kind_of(dir.path() / "z1.zip", {dir.path() / "missing"}), AppError::Kind::Io);
  EXPECT_EQ(kind_of(dir.path() / "z2.zip", {dir.path() / "a.txt", dir.path() / "s" / "a.txt"}),
            AppError::Kind::Other);  // a repeated member name
  EXPECT_EQ(kind_of(dir.path(), {dir.path() / "a.txt"}), AppError::Kind::Io);
  EXPECT_EQ(kind_of(dir.path() / "nowhere" / "z.zip", {dir.path() / "a.txt"}), AppError::Kind::Io);
}

// Several pieces of a 20,000-byte random block repeated with small changes:
// nearly all of it compresses only through back-references, so a piece that
// did not see the 32 KiB before it would cost about a block more.
std::string pieced_data() {
  std::mt19937 rng(7);
  std::string block(20000, '\0');
  for (char& c : block) c = static_cast<char>('a' + rng() % 26);
  std::string data;
  while (data.size() < 3 * gx::kDeflatePiece + 12345) {
    data += block;
    data += std::to_string(rng());
  }
  return data;
}

TEST(ZipWriter, PiecedMembersRoundTripAndOutsideReadersAgree) {
  glimmerdeck::testkit::TempDir dir;
  const std::string data = pieced_data();
  write(dir.path() / "big.db", data);
  const fs::path archive = dir.path() / "p.zip";
  {
    gx::ZipWriter w(archive);
    EXPECT_TRUE(w.add_bytes("m\xc3\xa9.json", data));
    EXPECT_TRUE(w.add_file("db/big.db", dir.path() / "big.db"));
    EXPECT_FALSE(w.add_bytes("db/big.db", "again"));
    // Parts, an empty one among them, joined across piece borders.
    const std::size_t cut = gx::kDeflatePiece + 1000;
    EXPECT_TRUE(w.add_parts("parts", {data.substr(0, 1000), "", data.substr(1000, cut - 1000), data.substr(cut)}));
    // A member that fails leaves nothing behind; the archive goes on.
    try {
      w.add_file("dir", dir.path());
      ADD_FAILURE() << "a folder was added";
    } catch (const gx::ZipMemberError& e) {
      EXPECT_EQ(e.step(), gx::ZipMemberError::Step::Open);
      EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
    EXPECT_TRUE(w.add_bytes("empty", ""));
    w.finish();
  }
  gx::ZipReader r(archive);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"m\xc3\xa9.json", "db/big.db", "parts", "empty"}));
  EXPECT_EQ(r.read("parts", data.size()), data);
  EXPECT_EQ(r.read("db/big.db", data.size()), data);
  EXPECT_EQ(r.read("m\xc3\xa9.json", data.size()), data);
  EXPECT_EQ(r.read("empty", 0), "");

  // Close to one zlib stream at the same level, each member.
  uLongf single = compressBound(static_cast<uLong>(data.size()));
  std::string one(single, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one.data()), &single, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), gx::kDeflateLevel),
            Z_OK);
  const auto members_bytes = fs::file_size(archive);
  EXPECT_LT(static_cast<double>(members_bytes), 3 * (1.05 * static_cast<double>(single) + 200)) << single;

  glimmerdeck::platform::ProcessOptions capture;
  capture.stdout_mode = glimmerdeck::platform::ChildOutput::Capture;
  capture.stderr_mode = glimmerdeck::platform::ChildOutput::Capture;
  const auto py = glimmerdeck::platform::run_process(
      {"python3", "-c",
       "import sys, zipfile, zlib\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "print(' '.join('%s:%d:%08x:%d' % (i.filename, i.compress_type, zlib.crc32(z.read(i)), i.date_time[0])"
       " for i in z.infolist()))",
       archive.string()},
      capture);
  ASSERT_EQ(py.exit_code, 0) << py.stderr_text;
  const auto crc = fmt::format("{:08x}", crc32(0L, reinterpret_cast<const Bytef*>(data.data()),
                                               static_cast<uInt>(data.size())));
  EXPECT_EQ(py.stdout_text, fmt::format("m\xc3\xa9.json:8:{0}:1980 db/big.db:8:{0}:1980 parts:8:{0}:1980 empty:8:00000000:1980\n", crc));
  if (glimmerdeck::platform::run_quietly_ok({"unzip", "-v"})) {
    const auto t = glimmerdeck::platform::run_process({"unzip", "-t", archive.string()}, capture);
    EXPECT_EQ(t.exit_code, 0) << t.stdout_text << t.stderr_text;
  }
}

// The member whose data stops at the file size limit is cut off again: the
// archive that goes on is byte for byte the one written without it.
TEST(ZipWriter, AMemberThatFailsPartWayThroughItsDataLeavesNothingBehind) {
  glimmerdeck::testkit::TempDir dir;
  std::mt19937 rng(11);
  std::string noise(1 << 20, '\0');  // does not compress: its data passes the limit
  for (char& c : noise) c = static_cast<char>(rng());
  auto write_archive = [&](const fs::path& archive, bool with_failure) {
    gx::ZipWriter w(archive);
    EXPECT_TRUE(w.add_bytes("first", "hello"));
    if (with_failure) {
      rlimit old{};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
      rlimit low = old;
      low.rlim_cur = 64 * 1024;
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
      std::optional<gx::ZipMemberError::Step> step;
      try {
        w.add_bytes("noise", noise);
      } catch (const gx::ZipMemberError& e) {
        step = e.step();
      }
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
      EXPECT_EQ(step, gx::ZipMemberError::Step::Write);
    }
    EXPECT_TRUE(w.add_bytes("second", noise.substr(0, 5000)));
    w.finish();
  };
  write_archive(dir.path() / "failed.zip", true);
  write_archive(dir.path() / "plain.zip", false);
  const std::string failed = read_all(dir.path() / "failed.zip");
  EXPECT_EQ(failed.size(), fs::file_size(dir.path() / "plain.zip"));
  EXPECT_TRUE(failed == read_all(dir.path() / "plain.zip"));
  EXPECT_EQ(gx::ZipReader(dir.path() / "failed.zip").names(), (std::vector<std::string>{"first", "second"}));
}

// A member past kMaxZipMembers would need the large-file option.
TEST(ZipWriter, MembersLeftCountsDownAndTheMemberPastTheLimitIsRefused) {
  glimmerdeck::testkit::TempDir dir;
  gx::ZipWriter w(dir.path() / "full.zip");
  ASSERT_EQ(w.members_left(), 0xFFFEu);
  for (std::size_t i = 0; i < gx::kMaxZipMembers; ++i) {
    ASSERT_TRUE(w.add_bytes(std::to_string(i), ""));
    ASSERT_EQ(w.members_left(), gx::kMaxZipMembers - 1 - i);
  }
  EXPECT_FALSE(w.add_bytes("7", ""));  // a name already in is still only reported
  try {
    w.add_bytes("one more", "");
    ADD_FAILURE() << "a member past the limit was added";
  } catch (const gx::ZipMemberError& e) {
    EXPECT_EQ(e.step(), gx::ZipMemberError::Step::Start);
  }
  EXPECT_EQ(w.members_left(), 0u);
  w.finish();
  EXPECT_EQ(gx::ZipReader(dir.path() / "full.zip").names().size(), gx::kMaxZipMembers);
}

TEST(ZipWriter, ArchivePathBesideTheFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/Exports/Trip", "/x/Exports/Trip.zip"}, {"/x/Exports/Trip/", "/x/Exports/Trip.zip"},
      {"/x/Trip.2024", "/x/Trip.zip"},           {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gx::archive_path_for(in), fs::path(want)) << in;
}

}  // namespace
