/*
 * Tests custom key and value pairs on photos, stored metadata templates, and applying a template's
 * fields to a list of photos. Applying parses the whole JSON first, then writes photo by photo,
 * sending a few known names to columns of photos and the rest to custom_metadata. Tests work under
 * the library lock and release it before calling a fixture helper that reads the database, then
 * take it again to go on.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "library_fixture.h"
#include "metadata/custom_fields.h"

using namespace glimmerdeck;
using namespace glimmerdeck::metadata;
using testkit::expect_app_error;

namespace {

struct Custom : testkit::LibraryFixture {
  // Returns the photo's entries as "key=value" in listing order. It takes the library lock itself,
  // so a caller holding that lock must release it first. A NULL value prints as <null>, which
  // keeps it apart from an empty one.
  std::vector<std::string> keys(std::int64_t photo) {
    auto conn = handle->lock();
    std::vector<std::string> out;
    for (const auto& e : list_custom_metadata(*conn, photo)) out.push_back(e.key + "=" + e.value.value_or("<null>"));
    return out;
  }
};

}  // namespace

TEST_F(Custom, UpsertListAndDelete) {
  const std::int64_t p = add_photo("a.jpg");
  auto conn = handle->lock();
  upsert_custom_metadata(*conn, p, "b", "1");
  // Has to be read right after the first insert, because later inserts change the connection's
  // last row id.
  const std::int64_t first_id = conn->last_insert_rowid();
  upsert_custom_metadata(*conn, p, "A", "2");
  upsert_custom_metadata(*conn, p, "a", "3");
  upsert_custom_metadata(*conn, p, "", "empty key");
  upsert_custom_metadata(*conn, p, "b", "4");
  conn->execute("INSERT INTO custom_metadata (photo_id, key, value) VALUES (?1, 'n', NULL)", p);
  auto entries = list_custom_metadata(*conn, p);
  // Six writes leave five rows: the second "b" replaces the first one's value and keeps its id.
  // "A" and "a" are separate keys, and the empty key is allowed and sorts first.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].id, first_id);
  EXPECT_EQ(custom_metadata_entry_json(entries[4]).dump(),
            R"({"id":)" + std::to_string(entries[4].id) + R"(,"photo_id":)" + std::to_string(p) +
                R"(,"key":"n","value":null})");
  conn.unlock();
  EXPECT_EQ(keys(p), (std::vector<std::string>{"=empty key", "A=2", "a=3", "b=4", "n=<null>"}));

  conn.relock();
  delete_custom_metadata(*conn, first_id);
  delete_custom_metadata(*conn, 424242);
  expect_app_error([&] { upsert_custom_metadata(*conn, 9999, "k", "v"); }, AppError::Kind::Db);
  // Deleting the photo takes its remaining custom entries with it, so no orphaned rows stay
  // behind.
  conn->execute("DELETE FROM photos WHERE id = ?1", p);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM custom_metadata"), 0);
}

TEST_F(Custom, Templates) {
  auto conn = handle->lock();
  const std::int64_t t1 = create_metadata_template(*conn, "Studio", R"({"title":"T"})");
  // Templates are stored unchecked. Text that is not JSON is accepted here and would only be
  // refused when it is applied.
  create_metadata_template(*conn, "Archive", "not json at all");
  const std::int64_t t3 = create_metadata_template(*conn, "Studio", "{}");
  auto list = list_metadata_templates(*conn);
  ASSERT_EQ(list.size(), 3u);
  // The list is sorted by name, so "Archive" leads although it was created second. Two templates
  // may share a name and differ by uuid.
  EXPECT_EQ(list[0].name, "Archive");
  EXPECT_EQ(list[0].fields_json, "not json at all");
  EXPECT_EQ(list[1].name, "Studio");
  EXPECT_EQ(list[2].name, "Studio");
  EXPECT_NE(list[1].uuid, list[2].uuid);
  EXPECT_EQ(list[1].uuid.size(), 36u);
  // Index 14 is the first character of the uuid's third group, which holds the version: 4 means
  // random.
  EXPECT_EQ(list[1].uuid[14], '4');
  auto j = metadata_template_json(list[1]);
  EXPECT_EQ(std::prev(j.end()).key(), "created_at");
  delete_metadata_template(*conn, t1);
  delete_metadata_template(*conn, t1);
  EXPECT_EQ(list_metadata_templates(*conn).size(), 2u);
  EXPECT_NE(t3, t1);
}

TEST_F(Custom, ApplyParsesStrictlyFirst) {
  const std::int64_t p = add_photo("a.jpg");
  auto conn = handle->lock();
  // A template must be one JSON object whose values are strings. The second entry matters most:
  // its title is valid and comes before the bad number, so writing while parsing would leave a
  // title behind.
  const char* bad[] = {"[]", R"({"title":"x","n":1})", R"({"title":null})", R"({"o":{}})", "", "{", "\"text\"",
                       R"({"a":"b"} trailing)"};
  for (const char* fields : bad) {
    std::string printed = expect_app_error([&] { apply_metadata_fields(*conn, {p}, fields); }, AppError::Kind::Json);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(printed.rfind("JSON error: ", 0), 0u) << printed;
  }
  EXPECT_EQ(conn->query_opt_text("SELECT title FROM photos WHERE id = ?1", p), std::nullopt);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM custom_metadata"), 0);
  EXPECT_EQ(apply_metadata_fields(*conn, {}, "{}"), 0);
  // The result counts the ids passed in, not distinct photos, and an empty object still counts
  // them.
  EXPECT_EQ(apply_metadata_fields(*conn, {p, p, p}, "{}"), 3);
  // Of a repeated name the later value counts.
  EXPECT_EQ(parse_template_fields(R"({"k":"first","k":"second"})"),
            (std::vector<std::pair<std::string, std::string>>{{"k", "second"}}));
}

TEST_F(Custom, ApplyWritesColumnsAndFields) {
  const std::int64_t a = add_photo("a.jpg"), b = add_photo("b.jpg");
  auto conn = handle->lock();
  // Only the lower-case names title, caption and description reach the columns. Names are
  // case-sensitive, so "Title" becomes a custom field beside the title column.
  EXPECT_EQ(apply_metadata_fields(*conn, {a, b},
                                  R"({"title":"Sunset","Photographer":"Ann","caption":"C","description":"D",)"
                                  R"("Title":"custom too"})"),
            2);
  conn.unlock();
  for (std::int64_t id : {a, b}) {
    EXPECT_EQ(text("SELECT title FROM photos WHERE id = ?1", id), "Sunset");
    EXPECT_EQ(text("SELECT caption FROM photos WHERE id = ?1", id), "C");
    EXPECT_EQ(text("SELECT description FROM photos WHERE id = ?1", id), "D");
    EXPECT_EQ(keys(id), (std::vector<std::string>{"Photographer=Ann", "Title=custom too"}));
  }

  // An unknown photo: its column updates change nothing, its first custom
  // field fails, and what came before stays written.
  const std::int64_t c = add_photo("c.jpg");
  conn.relock();
  // The unknown id sits between two real ones: c is written in full before the failure, and a is
  // not reached and keeps "Sunset".
  expect_app_error([&] { apply_metadata_fields(*conn, {c, 9999, a}, R"({"title":"New","K":"v"})"); },
                   AppError::Kind::Db);
  conn.unlock();
  EXPECT_EQ(text("SELECT title FROM photos WHERE id = ?1", c), "New");
  EXPECT_EQ(keys(c), (std::vector<std::string>{"K=v"}));
  EXPECT_EQ(text("SELECT title FROM photos WHERE id = ?1", a), "Sunset");
}
