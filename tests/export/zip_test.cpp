/*
 * Checks the archives the export writes, both through zip_files and through ZipWriter directly.
 * Most tests build files in a temporary folder, write an archive and then look at it from several
 * sides: raw header bytes, the project's own ZipReader, and outside readers such as libzip,
 * Python's zipfile and unzip. Members come back in the order they were added, and the archive is
 * read only after finish. The larger cases cover members split into deflate pieces, a member that
 * fails half-way, and the limits of the plain ZIP format.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zip.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>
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

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be read at once.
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
  // An archive already at the path must be replaced, not appended to: the signature check below
  // needs the new header at byte 0.
  write(archive, "old content");
  gx::zip_files(archive, {dir.path() / "b.jpg", dir.path() / "a.txt"});

  const std::string raw = read_all(archive);
  // A local file header has 30 fixed bytes, so the reads below stay inside the data.
  ASSERT_GE(raw.size(), 30u);
  // ZIP fields are little-endian. Going through unsigned char keeps bytes of 0x80 and above from
  // turning negative.
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(raw[at])) |
                                          static_cast<unsigned>(static_cast<unsigned char>(raw[at + 1])) << 8; };
  EXPECT_EQ(raw.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(u16(6) & 1u, 0u);  // not encrypted
  EXPECT_EQ(u16(8), 8u);       // Deflate
  EXPECT_EQ(u16(10), 0u);      // 00:00:00
  // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0 << 9 |
  // 1 << 5 | 1 = 0x21.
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
  // The two inputs and the archive.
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
  // Turns the outcome into a value to compare. NotFound serves as the marker for success, which
  // works only while zip_files does not raise that kind itself.
  auto kind_of = [&](const fs::path& archive, const std::vector<fs::path>& files) {
    try {
      gx::zip_files(archive, files);
    } catch (const AppError& e) {
      return e.kind();
    }
    return AppError::Kind::NotFound;  // stands for "no failure"
  };
  EXPECT_EQ(kind_of(dir.path() / "z1.zip", {dir.path() / "missing"}), AppError::Kind::Io);
  // Members are named by file name alone, so files from two folders collide as a.txt.
  EXPECT_EQ(kind_of(dir.path() / "z2.zip", {dir.path() / "a.txt", dir.path() / "s" / "a.txt"}),
            AppError::Kind::Other);  // a repeated member name
  // The archive path is an existing folder here, and in the next check its parent folder does not
  // exist.
  EXPECT_EQ(kind_of(dir.path(), {dir.path() / "a.txt"}), AppError::Kind::Io);
  EXPECT_EQ(kind_of(dir.path() / "nowhere" / "z.zip", {dir.path() / "a.txt"}), AppError::Kind::Io);
}

// Several pieces of a 20,000-byte random block repeated with small changes:
// nearly all of it compresses only through back-references, so a piece that
// did not see the 32 KiB before it would cost about a block more.
std::string pieced_data() {
  // A fixed seed, and a generator whose sequence the standard defines, give the same data on each
  // run.
  std::mt19937 rng(7);
  std::string block(20000, '\0');
  for (char& c : block) c = static_cast<char>('a' + rng() % 26);
  std::string data;
  // Runs past three whole pieces, so there are at least three piece borders. Each copy of the
  // block starts just over 20,000 bytes after the one before, which is within deflate's 32 KiB
  // reach.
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
    // A name already in the archive is reported by the return value, not by an exception, and the
    // first member keeps its data.
    EXPECT_FALSE(w.add_bytes("db/big.db", "again"));
    // Parts, an empty one among them, joined across piece borders.
    const std::size_t cut = gx::kDeflatePiece + 1000;
    // The part after the empty one runs from 1000 to kDeflatePiece + 1000, so it is exactly one
    // piece long yet crosses a piece border.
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
  // The size passed is an upper bound, and data of exactly that size must still be accepted.
  EXPECT_EQ(r.read("parts", data.size()), data);
  EXPECT_EQ(r.read("db/big.db", data.size()), data);
  EXPECT_EQ(r.read("m\xc3\xa9.json", data.size()), data);
  EXPECT_EQ(r.read("empty", 0), "");

  // Close to one zlib stream at the same level, each member.
  uLongf single = compressBound(static_cast<uLong>(data.size()));
  // single holds the buffer's capacity going in and the compressed length coming out.
  // compressBound makes the buffer large enough for the worst case.
  std::string one(single, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one.data()), &single, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), gx::kDeflateLevel),
            Z_OK);
  const auto members_bytes = fs::file_size(archive);
  // Three members hold the same data, and each may cost 5 % and 200 bytes more than one unbroken
  // stream. The headers, the directory and the empty member have to fit into that allowance as
  // well.
  EXPECT_LT(static_cast<double>(members_bytes), 3 * (1.05 * static_cast<double>(single) + 200)) << single;

  glimmerdeck::platform::ProcessOptions capture;
  capture.stdout_mode = glimmerdeck::platform::ChildOutput::Capture;
  capture.stderr_mode = glimmerdeck::platform::ChildOutput::Capture;
  // Python's zipfile is the independent judge: testzip checks each member's CRC, then a line of
  // name, method, CRC and year is printed for comparison.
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
  // The three large members share one CRC because their data is the same, and the CRC of no data
  // is 0.
  EXPECT_EQ(py.stdout_text, fmt::format("m\xc3\xa9.json:8:{0}:1980 db/big.db:8:{0}:1980 parts:8:{0}:1980 empty:8:00000000:1980\n", crc));
  // unzip is consulted only where it is installed, while python3 is required.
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
  // Writes the same two members either way, with the failing one between them on request. It must
  // return void, because a failed ASSERT leaves by a bare return, and that ends this call only,
  // not the test.
  auto write_archive = [&](const fs::path& archive, bool with_failure) {
    gx::ZipWriter w(archive);
    EXPECT_TRUE(w.add_bytes("first", "hello"));
    if (with_failure) {
      rlimit old{};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
      rlimit low = old;
      // Only the soft limit is lowered, so the process may raise it again afterwards. 64 KiB
      // leaves room for the first member but not for 1 MiB of noise.
      low.rlim_cur = 64 * 1024;
      // By default SIGXFSZ ends the process. With it ignored, the write past the limit fails with
      // an error that the writer can report.
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
      // Stays empty when nothing is thrown, so the comparison below fails in that case too.
      std::optional<gx::ZipMemberError::Step> step;
      try {
        w.add_bytes("noise", noise);
      } catch (const gx::ZipMemberError& e) {
        step = e.step();
      }
      // The limit holds for the whole process, so it is lifted before anything else is written.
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
  // Compared as a bool, so a mismatch does not print two binary archives.
  EXPECT_TRUE(failed == read_all(dir.path() / "plain.zip"));
  EXPECT_EQ(gx::ZipReader(dir.path() / "failed.zip").names(), (std::vector<std::string>{"first", "second"}));
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // Two digits per byte with nothing between them, so leading zeros are kept.
  return fmt::format("{:02x}", fmt::join(d, ""));
}

// An archive that fits the plain format is written exactly as before the
// large-file records existed: the digest was taken from that writer.
TEST(ZipWriter, ArchivesThatFitThePlainFormatKeepTheirBytes) {
  glimmerdeck::testkit::TempDir dir;
  std::string db;
  std::uint32_t x = 12345;
  while (db.size() < (5u << 19)) {  // two and a half deflate pieces
    // Unsigned arithmetic wraps the same way everywhere, so the content is reproducible: the first
    // step gives 3554416254, whose upper 16 bits are 54236, and 54236 % 997 makes the first record
    // "row 0 value 398;".
    x = x * 1103515245u + 12345u;
    db += "row " + std::to_string(db.size() / 64) + " value " + std::to_string((x >> 16) % 997) + ";";
  }
  write(dir.path() / "db.bin", db);
  const fs::path archive = dir.path() / "g.zip";
  gx::ZipWriter w(archive);
  w.add_parts("manifest.json", {"{\n  \"version\": 1,\n", "  \"photos\": []\n", "}"});
  w.add_file("db/glimmerdeck.db", dir.path() / "db.bin");
  w.add_bytes("xmp/ab12.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>\n");
  w.add_bytes("xmp/caf\xc3\xa9.xmp", "");
  w.add_bytes("README.txt", "GlimmerDeck library backup\n==========================\n");
  w.finish();
  // The writer is still alive here, so finish alone must have put the complete archive at its
  // path.
  const std::string bytes = read_all(archive);
  EXPECT_EQ(bytes.size(), 465217u);
  // The digest covers names, order, headers and compressed bytes. A deflate implementation that
  // picks other matches changes it even if the archive still reads back correctly.
  EXPECT_EQ(sha256_hex(bytes), "8335c16a9fb05dab93efa5948756196727551d6a6b10fac913a914d45738d5ae");
}

// The end record's count holds 65,534 members at most (65,535 is the
// large-file marker); past that the large-file end record carries it.
TEST(ZipWriter, MembersPastTheCountLimitTakeTheLargeFileEndRecord) {
  glimmerdeck::testkit::TempDir dir;
  // The last count that fits the plain end record, the first that does not, and one that would
  // wrap to 4464 in 16 bits.
  for (const std::size_t count : {std::size_t{0xFFFE}, std::size_t{0xFFFF}, std::size_t{70000}}) {
    const fs::path archive = dir.path() / (std::to_string(count) + ".zip");
    {
      gx::ZipWriter w(archive);
      // Only the last member has content, so reading it back shows that the directory was followed
      // to its end.
      for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(w.add_bytes(std::to_string(i), i == count - 1 ? "last" : ""));
      EXPECT_FALSE(w.add_bytes("7", ""));  // a name already in is still only reported
      w.finish();
    }
    const std::string raw = read_all(archive);
    // The signature of the large-file end record, which must be there past the limit and absent
    // below it.
    const bool large = raw.find(std::string("PK\x06\x06", 4)) != std::string::npos;
    EXPECT_EQ(large, count > 0xFFFE) << count;
    gx::ZipReader r(archive);
    EXPECT_EQ(r.names().size(), count);
    EXPECT_EQ(r.read(std::to_string(count - 1), 10), "last");
  }
  glimmerdeck::platform::ProcessOptions capture;
  capture.stdout_mode = glimmerdeck::platform::ChildOutput::Capture;
  capture.stderr_mode = glimmerdeck::platform::ChildOutput::Capture;
  const auto py = glimmerdeck::platform::run_process(
      {"python3", "-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint(len(z.infolist()), z.testzip())",
       (dir.path() / "70000.zip").string()},
      capture);
  // testzip returns None when it finds no damaged member.
  EXPECT_EQ(py.stdout_text, "70000 None\n") << py.stderr_text;
}

// A member of 4 GiB or more carries its sizes in large-file fields, local
// and central; the members around it stay plain. The input is a sparse file.
TEST(ZipWriter, AMemberOfFourGibibytesTakesTheLargeFileFields) {
  glimmerdeck::testkit::TempDir dir;
  const fs::path big = dir.path() / "big.db";
  // The low 32 bits of this size are just 5, so a size cut to the plain field would show up as a
  // tiny member.
  const std::uint64_t size = (std::uint64_t{4} << 30) + 5;
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, and only the last five bytes are then filled in.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, "tail!", 5, static_cast<off_t>(size - 5)), 5);
    ::close(fd);
  }
  const fs::path archive = dir.path() / "big.zip";
  {
    gx::ZipWriter w(archive);
    EXPECT_TRUE(w.add_bytes("a.txt", "hello"));
    EXPECT_TRUE(w.add_file("db/big.db", big));
    EXPECT_TRUE(w.add_bytes("b.txt", "world"));
    w.finish();
  }
  const std::string raw = read_all(archive);
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(raw[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(raw[at + 1])) << 8;
  };
  EXPECT_EQ(u16(4), 20u);  // the first member is plain
  // Starting at 4 skips the first header. The first member holds only a few bytes, so the next
  // signature found is the second member's header.
  const std::size_t second = raw.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(u16(second + 4), 45u);  // version needed for large-file fields
  // The compressed and uncompressed sizes sit side by side at offset 18. All ones in both means
  // that the real values are in the extra field.
  EXPECT_EQ(raw.substr(second + 18, 8), std::string(8, '\xff'));
  // 2 bytes of id, 2 of length and two 8-byte sizes make 20.
  EXPECT_EQ(u16(second + 28), 20u);  // the extra field: id, length, two sizes
  gx::ZipReader r(archive);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"a.txt", "db/big.db", "b.txt"}));
  EXPECT_EQ(r.declared_size("db/big.db"), size);
  // This member lies behind the large one, so reading it proves its recorded offset without
  // unpacking 4 GiB.
  EXPECT_EQ(r.read("b.txt", 10), "world");
  glimmerdeck::platform::ProcessOptions capture;
  capture.stdout_mode = glimmerdeck::platform::ChildOutput::Capture;
  capture.stderr_mode = glimmerdeck::platform::ChildOutput::Capture;
  const auto py = glimmerdeck::platform::run_process(
      {"python3", "-c",
       "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
       "print(' '.join('%s:%d' % (i.filename, i.file_size) for i in z.infolist()), z.read('b.txt').decode())",
       archive.string()},
      capture);
  EXPECT_EQ(py.stdout_text, fmt::format("a.txt:5 db/big.db:{} b.txt:5 world\n", size)) << py.stderr_text;
}

TEST(ZipWriter, ArchivePathBesideTheFolder) {
  // A trailing slash is ignored, an ending after a dot is replaced rather than extended, and the
  // root, which has no name to build on, comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/x/Exports/Trip", "/x/Exports/Trip.zip"}, {"/x/Exports/Trip/", "/x/Exports/Trip.zip"},
      {"/x/Trip.2024", "/x/Trip.zip"},           {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(gx::archive_path_for(in), fs::path(want)) << in;
}

}  // namespace
