// The schema after all migrations, compared with the hand-written expectation.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/schema_expected.h"
#include "support/temp_home.h"

using namespace glimmerdeck;
namespace schema = glimmerdeck::testkit::schema;

namespace {

// Renders one table as a list of strings, a string for each column in cid order: name and type,
// then the markers " nn", " pk=", " ai", " def=" and " ref=" in that fixed order. A column id
// declared INTEGER PRIMARY KEY AUTOINCREMENT comes out as "id INTEGER pk=1 ai". The strings are
// compared whole, so the expectation has to use the same order and spacing.
std::vector<std::string> column_strings(db::Connection& conn, const std::string& table) {
  std::string create_sql;
  {
    auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, table);
    if (st.step()) create_sql = st.get_text(0);
  }
  // Foreign keys by column: "table(col)[/ACTION]".
  std::vector<std::pair<std::string, std::string>> refs;
  {
    auto st = conn.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)");
    st.bind(1, table);
    while (st.step()) {
      std::string ref = st.get_text(1) + "(" + st.get_text(2) + ")";
      std::string action = st.get_text(3);
      // NO ACTION is SQLite's default and is left out. Other actions lose their spaces, so ON
      // DELETE SET NULL becomes "/SET_NULL" and the reference stays one word.
      if (action != "NO ACTION") {
        std::replace(action.begin(), action.end(), ' ', '_');
        ref += "/" + action;
      }
      refs.emplace_back(st.get_text(0), ref);
    }
  }
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) {
    std::string name = st.get_text(0);
    std::string s = name + " " + st.get_text(1);
    if (st.get_i64(2)) s += " nn";
    // pk is 0 outside the primary key and otherwise the column's 1-based place in it, so a
    // two-column key gives " pk=1" and " pk=2".
    if (auto pk = st.get_i64(4)) s += " pk=" + std::to_string(pk);
    // This is a literal text match: the declaration must use exactly these capitals and single
    // spaces to be recognised.
    if (create_sql.find(name + " INTEGER PRIMARY KEY AUTOINCREMENT") != std::string::npos) s += " ai";
    // The default comes back as SQL text, so a string default keeps its quotes; a column without
    // one yields NULL and gets no marker.
    if (auto d = st.opt_text(3)) s += " def=" + *d;
    for (const auto& [from, ref] : refs)
      if (from == name) s += " ref=" + ref;
    out.push_back(s);
  }
  return out;
}

// Renders each index of a table in one of two forms. One made by CREATE INDEX keeps its name, as
// in "name UNIQUE t(a,b DESC) WHERE ...". One that SQLite made for a constraint has a generated
// name, so its origin stands in for it, as in "u t(a,b)".
std::vector<std::string> index_strings(db::Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto list = conn.prepare("SELECT name, \"unique\", origin FROM pragma_index_list(?1)");
  list.bind(1, table);
  while (list.step()) {
    std::string name = list.get_text(0);
    std::string origin = list.get_text(2);
    std::string cols;
    // index_xinfo is used because it gives the sort direction. It also lists columns that SQLite
    // appends to find the row; key = 1 drops those.
    auto xi = conn.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
    xi.bind(1, name);
    while (xi.step()) {
      if (!cols.empty()) cols += ",";
      cols += xi.get_text(0);
      if (xi.get_i64(1)) cols += " DESC";
    }
    std::string s;
    // Origin "c" means CREATE INDEX, "u" a UNIQUE constraint and "pk" a primary key.
    if (origin == "c") {
      s = name + (list.get_i64(1) ? " UNIQUE " : " ") + table + "(" + cols + ")";
      auto sql = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
      sql.bind(1, name);
      if (sql.step()) {
        std::string text = sql.get_text(0);
        // The condition of a partial index is found only in its SQL text, so everything from "
        // WHERE " on is copied as written.
        auto where = text.find(" WHERE ");
        if (where != std::string::npos) s += text.substr(where);
      }
    } else {
      s = origin + " " + table + "(" + cols + ")";
    }
    out.push_back(s);
  }
  return out;
}

// The underscores are escaped because LIKE takes a bare one as a wildcard. The patterns need a
// further underscore after the index name, so photos_fts itself stays in the list while a name
// such as photos_fts_data is dropped.
std::vector<std::string> user_tables(db::Connection& conn) {
  std::vector<std::string> out;
  // FTS5 keeps its own shadow tables beside photos_fts and the trigram
  // indexes; they are not ours.
  auto st = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name NOT LIKE 'photos\\_fts\\_%' ESCAPE '\\' AND name NOT LIKE '%\\_trgm\\_%' ESCAPE '\\' "
      "ORDER BY name");
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// Returns an empty string when both lists hold the same strings, so a test can compare with "" and
// a failure prints the differences. Order and repeats are lost in the sets.
std::string set_diff(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::set<std::string> e(expected.begin(), expected.end()), a(actual.begin(), actual.end());
  std::string out;
  for (const auto& x : e)
    if (!a.count(x)) out += "\n  missing:    " + x;
  for (const auto& x : a)
    if (!e.count(x)) out += "\n  unexpected: " + x;
  return out;
}

// Each test gets its own new database. handle_ is declared after dir_ and so is destroyed first,
// letting go of the database before its directory object goes.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = db::open_database(dir_.path() / "t.db"); }
  testkit::TempDir dir_;
  db::DbHandle handle_;
};

}  // namespace

TEST_F(Schema, TablesAndColumnsMatchExpectation) {
  auto conn = handle_->lock();
  // The full-text tables are added by name only, since expected_tables() describes the columns of
  // the ordinary tables.
  std::vector<std::string> expected_names{"photos_fts",  "detections_trgm", "ocr_text_trgm",
                                          "tags_trgm",   "persons_trgm",    "photos_trgm"};
  for (const auto& [name, cols] : schema::expected_tables()) expected_names.push_back(name);
  auto actual = user_tables(*conn);
  EXPECT_EQ(set_diff(expected_names, actual), "");
  EXPECT_EQ(actual.size(), 52u);  // 51 from the migrations plus schema_version

  for (const auto& [name, cols] : schema::expected_tables())
    EXPECT_EQ(column_strings(*conn, name), cols) << "table " << name;

  auto st = conn->prepare("SELECT name FROM pragma_table_info('photos_fts') ORDER BY cid");
  std::vector<std::string> fts_cols;
  while (st.step()) fts_cols.push_back(st.get_text(0));
  EXPECT_EQ(fts_cols, (std::vector<std::string>{"filename", "camera", "tags", "album_names"}));
  auto sql = conn->query_opt_text("SELECT sql FROM sqlite_master WHERE name = 'photos_fts'");
  ASSERT_TRUE(sql);
  EXPECT_NE(sql->find("USING fts5("), std::string::npos) << *sql;
  EXPECT_NE(sql->find("content=''"), std::string::npos) << *sql;
  // Contentless: nothing can be read back.
  conn->execute("INSERT INTO photos_fts (rowid, filename, camera, tags, album_names) VALUES (7, 'a.jpg', 'x', '', '')");
  // The row is found through the index under its rowid, although the next check shows that its
  // filename cannot be read.
  EXPECT_EQ(conn->query_i64("SELECT rowid FROM photos_fts WHERE photos_fts MATCH 'a'"), 7);
  EXPECT_FALSE(conn->query_opt_text("SELECT filename FROM photos_fts WHERE rowid = 7"));
}

TEST_F(Schema, IndexesMatchExpectation) {
  auto conn = handle_->lock();
  std::vector<std::string> actual;
  for (const auto& t : user_tables(*conn)) {
    auto v = index_strings(*conn, t);
    actual.insert(actual.end(), v.begin(), v.end());
  }
  EXPECT_EQ(set_diff(schema::expected_indexes(), actual), "");
  // Two constraint indexes on the same columns would render alike and merge in set_diff, so the
  // count is compared as well.
  EXPECT_EQ(actual.size(), schema::expected_indexes().size());
}

TEST_F(Schema, VersionRowsAndSeeds) {
  auto conn = handle_->lock();
  std::vector<std::int64_t> versions;
  {
    auto st = conn->prepare("SELECT version, applied_at FROM schema_version ORDER BY version");
    while (st.step()) {
      versions.push_back(st.get_i64(0));
      EXPECT_EQ(st.get_text(1).size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    }
  }
  // The versions must run from 1 to 19 without a gap.
  std::vector<std::int64_t> want(19);
  for (int i = 0; i < 19; ++i) want[i] = i + 1;
  EXPECT_EQ(versions, want);

  std::vector<std::pair<std::string, std::string>> settings;
  {
    auto st = conn->prepare("SELECT key, value FROM settings ORDER BY rowid");
    while (st.step()) settings.emplace_back(st.get_text(0), st.get_text(1));
  }
  EXPECT_EQ(settings, schema::expected_settings());

  std::vector<std::string> presets;
  {
    // Joining the fields makes one string to compare per row. A NULL in any field would make the
    // whole string NULL.
    auto st = conn->prepare(
        "SELECT uuid || '|' || name || '|' || category || '|' || params_json FROM edit_presets "
        "WHERE is_builtin = 1 ORDER BY id");
    while (st.step()) presets.push_back(st.get_text(0));
  }
  EXPECT_EQ(presets, schema::expected_edit_presets());
  // This counts without the is_builtin filter, so a seeded row lacking that flag would show up
  // here.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM edit_presets"), 13);

  std::vector<std::string> exports;
  {
    auto st = conn->prepare("SELECT name || '|' || spec_json FROM export_presets WHERE is_builtin = 1 ORDER BY id");
    while (st.step()) exports.push_back(st.get_text(0));
  }
  EXPECT_EQ(exports, schema::expected_export_presets());
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM export_presets"), 4);

  // No other table is seeded.
  for (const char* t : {"libraries", "photos", "albums", "tags", "library_volumes", "persons", "sources"})
    EXPECT_EQ(conn->query_i64(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}
