// Ordered lists, ids, counts, keyset pages and lookups by id.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "db/read_pool.h"
#include "fixture.h"
#include "queries/listing.h"

namespace glimmerdeck::queries {
namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own `db`. The exact
// counts and page sizes below rely on it holding no photos at the start.
class ListingTest : public ::testing::Test {
 protected:
  testkit::QueryDb db;

  // Walks every page and returns the ids in order, checking the cursor rule.
  std::vector<std::int64_t> walk(const PhotoFilter& f, std::optional<std::int64_t> size,
                                 std::vector<std::size_t>* sizes = nullptr) {
    std::vector<std::int64_t> out;
    std::optional<PhotoCursor> cursor;
    // Repeats the page rule the query is expected to follow: 200 when no size is given, otherwise
    // the size held within 1 to 1000. If those limits change in the query, this line has to change
    // with them, or the full-page check below compares against the wrong number.
    std::int64_t expect_size = std::clamp<std::int64_t>(size.value_or(200), 1, 1000);
    // The bound turns a cursor that never moves on into a failed comparison instead of an endless
    // test. The longest walk here, 480 photos at size 1, needs 481 calls: 480 full pages and one
    // empty one.
    for (int guard = 0; guard < 10000; ++guard) {
      PhotoPage page = query_photos_page(db.conn(), f, cursor, size);
      // Recorded before the exit test, so a final short or empty page appears in the list as well.
      if (sizes) sizes->push_back(page.items.size());
      for (const auto& m : page.items) out.push_back(m.id);
      // A cursor only on full pages, pointing at the last record.
      EXPECT_EQ(page.next_cursor.has_value(), static_cast<std::int64_t>(page.items.size()) == expect_size);
      if (!page.next_cursor) break;
      // A cursor goes with a full page by the check above, and a full page holds at least one
      // record, so back() has something to return.
      EXPECT_EQ(page.next_cursor->id, page.items.back().id);
      EXPECT_EQ(page.next_cursor->captured_at, page.items.back().captured_at);
      cursor = page.next_cursor;
    }
    return out;
  }
};

TEST_F(ListingTest, EmptyLibrary) {
  EXPECT_TRUE(query_photos(db.conn(), {}).empty());
  EXPECT_EQ(count_photos(db.conn(), {}), 0);
  PhotoPage page = query_photos_page(db.conn(), {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(page.items.empty());
  EXPECT_FALSE(page.next_cursor);
}

// With 450 dated and 30 undated photos, a page of 449 ends inside a group of equal times, 450 ends
// exactly at the last dated photo, and 451 takes the first undated one along.
TEST_F(ListingTest, PagesOverDatedAndUndatedPhotosWithoutRepeatOrGap) {
  // Duplicated capture times make the id tie-break matter.
  std::vector<std::pair<std::optional<std::string>, std::int64_t>> expected;
  for (int i = 0; i < 450; ++i) {
    // Integer division gives three photos the same second: i = 0, 1, 2 share 00:00:00, and i = 447
    // to 449 share 00:02:29. Only the id can order the photos within such a group.
    std::string t = fmt::format("2024-01-01T00:{:02}:{:02}", (i / 3) / 60, (i / 3) % 60);
    expected.emplace_back(t, db.add_photo({.captured_at = t}));
  }
  for (int i = 0; i < 30; ++i) expected.emplace_back(std::nullopt, db.add_photo({}));
  db.add_photo({.captured_at = "2099-01-01T00:00:00", .hidden = true});  // filtered out
  // States the expected order independently of the SQL: dated before undated, later time first,
  // then higher id first. The timestamps have a fixed width, so comparing them as text compares
  // them as times. The dereference is reached only when both values are present, because two empty
  // ones count as equal and fall through to the id.
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first != b.first) return *a.first > *b.first;
    return a.second > b.second;
  });
  std::vector<std::int64_t> expected_ids;
  for (auto& e : expected) expected_ids.push_back(e.second);

  std::vector<std::size_t> sizes;
  EXPECT_EQ(walk({}, std::nullopt, &sizes), expected_ids);
  // The 480 visible photos fill two pages and leave 80. The short third page carries no cursor, so
  // the walk stops without another call.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 80}));
  // Odd sizes put page ends on ties and at the dated/undated border.
  for (std::int64_t size : {1, 7, 449, 450, 451}) EXPECT_EQ(walk({}, size), expected_ids) << size;
  // query_photo_ids follows the same order.
  EXPECT_EQ(query_photo_ids(db.conn(), {}), expected_ids);
}

TEST_F(ListingTest, FullLastPageCarriesACursorToAnEmptyPage) {
  // The count is what matters here: 400 is an exact multiple of the default page size. The second
  // page is full and so still hands out a cursor, which leads to a third page with nothing in it.
  for (int i = 0; i < 400; ++i) db.add_photo({.captured_at = fmt::format("2020-01-01T00:00:{:03}", i)});
  std::vector<std::size_t> sizes;
  walk({}, std::nullopt, &sizes);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 0}));
}

TEST_F(ListingTest, UndatedCursorContinuesWithLowerIds) {
  std::vector<std::int64_t> undated;
  for (int i = 0; i < 5; ++i) undated.push_back(db.add_photo({}));
  db.add_photo({.captured_at = "2020-01-01T00:00:00"});
  // Undated photos run from high id to low, so after undated[3] come [2], [1] and [0]. The page
  // has room for ten, yet the dated photo must stay out, because dated photos come before this
  // position.
  PhotoPage page = query_photos_page(db.conn(), {}, PhotoCursor{std::nullopt, undated[3]}, 10);
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[0].id, undated[2]);
  EXPECT_EQ(page.items[2].id, undated[0]);
  // A page of two crosses the border: the one dated photo, then undated[4], which has the highest
  // id among the undated ones.
  PhotoPage first = query_photos_page(db.conn(), {}, std::nullopt, 2);
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(first.next_cursor->captured_at, std::nullopt);  // last record undated
  EXPECT_EQ(first.next_cursor->id, undated[4]);
  // A dated cursor reads the dated and undated ranges; inside a caller's
  // own transaction it must not try to open another.
  db::Transaction tx(db.conn());
  // The cursor's time is later than that of the dated photo, so all six records follow it: one
  // dated and five undated.
  EXPECT_EQ(query_photos_page(db.conn(), {}, PhotoCursor{"2099-01-01T00:00:00", 1}, 10).items.size(), 6u);
  // The query must leave the caller's transaction open, neither committing it nor rolling it back.
  EXPECT_TRUE(db.conn().in_transaction());
}

TEST_F(ListingTest, PageSizeAndIdLimitsAreClamped) {
  // 1003 rows exceed both the default of 500 and the page cap of 1000, so each limit shows up as a
  // different count.
  for (int i = 0; i < 1003; ++i) db.add_photo({});
  for (auto [given, expect] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 1}, {-5, 1}, {5000, 1000}}) {
    EXPECT_EQ(query_photos_page(db.conn(), {}, std::nullopt, given).items.size(), expect) << given;
  }
  // The id query raises zero and negative limits to 1 and returns everything when no limit is
  // given. This differs from the photo queries below, where -1 lifts the limit.
  EXPECT_EQ(query_photo_ids(db.conn(), {.limit = 0}).size(), 1u);
  EXPECT_EQ(query_photo_ids(db.conn(), {.limit = -3}).size(), 1u);
  EXPECT_EQ(query_photo_ids(db.conn(), {}).size(), 1003u);
  // query_photos: default 500, negative means no limit, offset skips.
  EXPECT_EQ(query_photos_mini(db.conn(), {}).size(), 500u);
  EXPECT_EQ(query_photos_mini(db.conn(), {.limit = -1}).size(), 1003u);
  EXPECT_EQ(query_photos_mini(db.conn(), {.limit = -1, .offset = 1000}).size(), 3u);
  // The page query ignores sort, limit and offset.
  EXPECT_EQ(query_photos_page(db.conn(), {.sort = "name_asc", .limit = 3, .offset = 5}, std::nullopt, std::nullopt)
                .items.size(),
            200u);
}

TEST_F(ListingTest, SortKeys) {
  // The photos are added as b, a, c, an order that none of the expected results has, so plain
  // insertion order cannot pass for a sort.
  auto b = db.add_photo({.filename = "b.jpg", .captured_at = "2024-01-02T00:00:00", .imported_at = "2024-03-01"});
  auto a = db.add_photo({.filename = "a.jpg", .imported_at = "2024-01-01"});
  auto c = db.add_photo({.filename = "c.jpg", .captured_at = "2024-01-03T00:00:00", .imported_at = "2024-02-01"});
  auto order = [&](std::optional<std::string> sort) {
    std::vector<std::int64_t> out;
    for (const auto& p : query_photos(db.conn(), {.sort = sort})) out.push_back(p.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(order(std::nullopt), (V{c, b, a}));  // undated last
  EXPECT_EQ(order("captured_desc"), (V{c, b, a}));
  // Sort keys are case-sensitive. An unknown key raises no error and falls back to captured_desc;
  // a match with name_asc would have given a, b, c.
  EXPECT_EQ(order("NAME_ASC"), (V{c, b, a}));
  EXPECT_EQ(order("captured_asc"), (V{a, b, c}));  // undated first
  EXPECT_EQ(order("name_asc"), (V{a, b, c}));
  // The import dates run March, February, January for b, c, a, so this result differs from both
  // the name and the capture orders.
  EXPECT_EQ(order("imported_desc"), (V{b, c, a}));
}

TEST_F(ListingTest, LookupsById) {
  // Lookups by id leave out the default filter of the listings, so trashed and hidden photos are
  // still found.
  auto trashed = db.add_photo({.filename = "t.jpg", .deleted = true});
  auto three = db.add_photo({.filename = "3.jpg", .hidden = true});
  EXPECT_EQ(get_photo(db.conn(), trashed).filename, "t.jpg");
  try {
    get_photo(db.conn(), 999);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: Query returned no rows");
  }
  std::vector<std::string> names;
  // The result follows the list of ids given: a repeated id yields its record twice, and an
  // unknown one is dropped silently, where get_photo throws.
  for (const auto& p : get_photos(db.conn(), {trashed, three, 999, trashed})) names.push_back(p.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"t.jpg", "3.jpg", "t.jpg"}));
  EXPECT_TRUE(get_photos(db.conn(), {}).empty());
}

TEST_F(ListingTest, UnmappableRowsAreSkippedWithoutEndingTheWalk) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(db.add_photo({.captured_at = fmt::format("2024-01-0{}T00:00:00", i + 1)}));
  // A blob where the file name belongs cannot be mapped.
  db.conn().execute("UPDATE photos SET filename = X'00' WHERE id = ?1", ids[4]);
  EXPECT_EQ(query_photos(db.conn(), {}).size(), 5u);
  PhotoPage first = query_photos_page(db.conn(), {}, std::nullopt, 3);
  // Newest first, the page reads ids[5], ids[4] and ids[3], and ids[4] is dropped in mapping. The
  // cursor must depend on the rows read, not on the records kept; otherwise one bad row would look
  // like the end of the library. The walk() helper assumes that all rows map, so its cursor check
  // would not fit here.
  EXPECT_EQ(first.items.size(), 2u);
  ASSERT_TRUE(first.next_cursor);  // three rows were read
  PhotoPage second = query_photos_page(db.conn(), {}, first.next_cursor, 3);
  // The second page continues after ids[3] with ids[2], ids[1] and ids[0], so the skipped row
  // neither shifts nor shortens it.
  ASSERT_EQ(second.items.size(), 3u);
  EXPECT_EQ(second.items.back().id, ids[0]);
}

TEST_F(ListingTest, PageStatementsWalkTheTimelineIndexWithoutSorting) {
  // Every page statement must be a range of the (captured_at DESC, id DESC)
  // index, so a deep page costs what the first one does.
  for (const std::optional<PhotoCursor>& cursor : std::vector<std::optional<PhotoCursor>>{
           std::nullopt, PhotoCursor{std::nullopt, 50}, PhotoCursor{"2024-01-01T00:00:00", 50}}) {
    // One page may be built from several statements, so the plan of each is checked, for no
    // cursor, an undated cursor and a dated one.
    for (const SqlQuery& q : photo_page_sql({.favorite = true}, cursor, std::nullopt)) {
      // The prefixed statement keeps its parameters, so the query's own bind still fits. Column 3
      // of each plan row holds the readable description.
      auto st = db.conn().prepare("EXPLAIN QUERY PLAN " + q.sql);
      q.bind(st);
      std::string plan;
      while (st.step()) plan += st.get_text(3) + "\n";
      EXPECT_NE(plan.find("USING INDEX idx_photos_captured_id"), std::string::npos) << q.sql << "\n" << plan;
      // SQLite names a temporary B-tree in the plan when it has to sort rows itself, which would
      // mean reading the whole range before the first record.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << q.sql << "\n" << plan;
      if (cursor) {
        // SEARCH means that SQLite seeks to the cursor's place in the index. Without a cursor a
        // scan from the index start is acceptable, so this applies only to later pages.
        EXPECT_NE(plan.find("SEARCH p USING INDEX"), std::string::npos) << q.sql << "\n" << plan;
      }
    }
  }
  // A library page walks the library's own timeline index instead.
  for (const SqlQuery& q : photo_page_sql({.library_id = 1}, PhotoCursor{"2024-01-01T00:00:00", 50}, 10)) {
    auto st = db.conn().prepare("EXPLAIN QUERY PLAN " + q.sql);
    q.bind(st);
    std::string plan;
    while (st.step()) plan += st.get_text(3) + "\n";
    EXPECT_NE(plan.find("idx_photos_library_captured"), std::string::npos) << q.sql << "\n" << plan;
  }
}

// Runs the same queries through the read pool and the database handle instead of the plain
// connection, and expects both photos to be visible there too.
TEST_F(ListingTest, ReadPoolAndMainConnectionForms) {
  db.add_photo({.captured_at = "2024-01-01T00:00:00"});
  db.add_photo({});
  db.unlock();
  auto pool = db::build_read_pool(db.path());
  EXPECT_EQ(count_photos(*pool, {}), 2);
  EXPECT_EQ(query_photos_page(*pool, {}, std::nullopt, 1).items.size(), 1u);
  EXPECT_EQ(list_photo_page(db.handle(), {}, std::nullopt, std::nullopt).items.size(), 2u);
  EXPECT_TRUE(get_photos(*pool, {}).empty());
}

}  // namespace
}  // namespace glimmerdeck::queries
