// The filter's SQL text and the photos each field selects.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "queries/file_lock.h"
#include "queries/filter.h"
#include "queries/listing.h"

namespace glimmerdeck::queries {
namespace {

using testkit::PhotoRow;

TEST(FilterSql, TextAndValues) {
  // Records are read with their file's lock.
  const std::string select = "SELECT " + photo_select_sql("p") + " FROM photos p WHERE 1=1";
  // The second argument chooses between the rows (false) and their count (true). An empty filter
  // still leaves out trashed and hidden photos, with literal conditions that need no bound values.
  SqlQuery empty = build_photo_filter_sql({}, false);
  EXPECT_EQ(empty.sql, select + " AND p.deleted_at IS NULL AND p.hidden = 0");
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(build_photo_filter_sql({}, true).sql,
            "SELECT COUNT(*) FROM photos p WHERE 1=1 AND p.deleted_at IS NULL AND p.hidden = 0");

  PhotoFilter f;
  f.library_id = 3;
  f.favorite = true;
  f.search = "cat";
  SqlQuery q = build_photo_filter_sql(f, false);
  // Flags are written into the SQL as 0 or 1 and take no placeholder. Only the library id and the
  // search text are bound, so the search is ?2 although it is the third field set.
  EXPECT_EQ(q.sql,
            select + " AND p.deleted_at IS NULL AND p.hidden = 0"
            " AND p.library_id = ?1 AND p.favorite = 1 AND p.filename LIKE ?2");
  EXPECT_EQ(q.values, (std::vector<SqlValue>{std::int64_t{3}, std::string("%cat%")}));

  // With every field set, this pins the order of the conditions. The numbering ?1 to ?6 has to
  // follow the order in which values are appended, or a value would be bound to the wrong column.
  PhotoFilter all;
  all.library_id = 1;
  all.album_id = 2;
  all.tag_id = 3;
  all.favorite = false;
  all.hidden = true;
  all.deleted = true;
  all.is_video = false;
  all.is_raw = true;
  all.captured_from = "a";
  all.captured_to = "b";
  all.search = " cat ";
  SqlQuery full = build_photo_filter_sql(all, false);
  EXPECT_EQ(full.sql,
            select + " AND p.deleted_at IS NOT NULL AND p.hidden = 1"
            " AND p.library_id = ?1 AND p.favorite = 0 AND p.is_video = 0 AND p.is_raw = 1"
            " AND p.id IN (SELECT photo_id FROM album_photos WHERE album_id = ?2)"
            " AND p.id IN (SELECT photo_id FROM photo_tags WHERE tag_id = ?3)"
            " AND p.captured_at >= ?4 AND p.captured_at <= ?5 AND p.filename LIKE ?6");
  EXPECT_EQ(full.values.back(), SqlValue(std::string("% cat %")));

  PhotoFilter blank;
  blank.search = "   ";
  EXPECT_TRUE(build_photo_filter_sql(blank, false).values.empty());

  // A missing sort, an unknown one and one in the wrong case all fall back to newest capture
  // first. The fallback also means that caller text never becomes part of the SQL here.
  EXPECT_EQ(sort_order_sql(std::nullopt), " ORDER BY p.captured_at DESC NULLS LAST");
  EXPECT_EQ(sort_order_sql("NAME_ASC"), " ORDER BY p.captured_at DESC NULLS LAST");
  EXPECT_EQ(sort_order_sql("name_asc"), " ORDER BY p.filename ASC");
  EXPECT_EQ(sort_order_sql("captured_asc"), " ORDER BY p.captured_at ASC");
  EXPECT_EQ(sort_order_sql("imported_desc"), " ORDER BY p.imported_at DESC");
}

class FilterSelection : public ::testing::Test {
 protected:
  testkit::QueryDb db;
  // Set by SetUp, which googletest runs anew for each test on a fresh fixture object.
  std::int64_t plain, fav, hidden, trashed, hidden_trashed, video, raw, day_end, other_lib, tagged_album;
  std::int64_t album, tag, tag2;

  // Photos given no captured_at have NULL there, and a comparison with NULL is never true in SQL,
  // so any date bound drops them. "Cat_fav.jpg" has a capital letter so that the search for "cat"
  // also tests case.
  void SetUp() override {
    plain = db.add_photo({.filename = "plain.jpg", .captured_at = "2024-06-01T10:00:00"});
    fav = db.add_photo({.filename = "Cat_fav.jpg", .captured_at = "2024-06-02T10:00:00", .favorite = true});
    hidden = db.add_photo({.filename = "hidden.jpg", .hidden = true});
    trashed = db.add_photo({.filename = "trashed.jpg", .deleted = true});
    hidden_trashed = db.add_photo({.filename = "ht.jpg", .hidden = true, .deleted = true});
    video = db.add_photo({.filename = "clip.mp4", .captured_at = "2023-01-01T00:00:00", .is_video = true});
    raw = db.add_photo({.filename = "shot.cr2", .is_raw = true});
    day_end = db.add_photo({.filename = "late.jpg", .captured_at = "2024-12-31T10:00:00"});
    std::int64_t lib2 = db.add_library("Other");
    other_lib = db.add_photo({.filename = "elsewhere.jpg", .library_id = lib2});
    tagged_album = db.add_photo({.filename = "both.jpg"});
    album = db.add_album("A");
    tag = db.add_tag("t");
    tag2 = db.add_tag("t2");
    db.add_to_album(album, tagged_album);
    db.add_to_album(album, plain);
    db.tag(tagged_album, tag);
    db.tag(fav, tag);
  }

  // Runs the filter as a list and as a count and requires both to agree, so each expectation below
  // checks the two forms of the SQL. The ids come back ascending, hence the expected lists name
  // photos in the order SetUp adds them.
  std::vector<std::int64_t> ids(const PhotoFilter& f) {
    std::vector<std::int64_t> out;
    for (const auto& p : query_photos(db.conn(), f)) out.push_back(p.id);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(count_photos(db.conn(), f), static_cast<std::int64_t>(out.size()));
    return out;
  }
  using V = std::vector<std::int64_t>;
};

TEST_F(FilterSelection, EveryFieldSelects) {
  // Seven of the ten photos: the hidden one, the trashed one and the one that is both are left
  // out.
  V visible{plain, fav, video, raw, day_end, other_lib, tagged_album};
  std::sort(visible.begin(), visible.end());
  EXPECT_EQ(ids({}), visible);
  EXPECT_EQ(ids({.library_id = db.library_id()}).size(), visible.size() - 1);
  // The parentheses around the expected list are needed, because the macro would take the comma
  // inside the braces as the start of another argument.
  EXPECT_EQ(ids({.album_id = album}), (V{plain, tagged_album}));
  EXPECT_EQ(ids({.tag_id = tag}), (V{fav, tagged_album}));
  // Conditions are joined with AND: plain is only in the album and fav only has the tag, so just
  // the photo with both remains.
  EXPECT_EQ(ids({.album_id = album, .tag_id = tag}), (V{tagged_album}));
  // An album that doesn't exist and, below, a tag without photos give an empty list, not an error.
  EXPECT_EQ(ids({.album_id = 999}), V{});
  EXPECT_EQ(ids({.tag_id = tag2}), V{});
  EXPECT_EQ(ids({.favorite = true}), (V{fav}));
  EXPECT_EQ(ids({.favorite = false}).size(), visible.size() - 1);
  EXPECT_EQ(ids({.hidden = true}), (V{hidden}));
  EXPECT_EQ(ids({.deleted = true}), (V{trashed}));  // the hidden trashed one stays out
  EXPECT_EQ(ids({.hidden = true, .deleted = true}), (V{hidden_trashed}));
  EXPECT_EQ(ids({.is_video = true}), (V{video}));
  EXPECT_EQ(ids({.is_video = false}).size(), visible.size() - 1);
  EXPECT_EQ(ids({.is_raw = true}), (V{raw}));
  EXPECT_EQ(ids({.is_raw = false}).size(), visible.size() - 1);
  // Dates are compared as text. "2024-06-02T10:00:00" is longer than the bound it starts with and
  // so sorts after it, which keeps fav in, while plain from the day before drops out.
  EXPECT_EQ(ids({.captured_from = "2024-06-02"}), (V{fav, day_end}));
  // The date alone sorts before any time of that day.
  EXPECT_EQ(ids({.captured_from = "2024-01-01", .captured_to = "2024-12-31"}), (V{plain, fav}));
  EXPECT_EQ(ids({.search = "cat"}), (V{fav}));      // LIKE ignores ASCII case
  EXPECT_EQ(ids({.search = "c_t"}), (V{fav}));      // "_" keeps its pattern meaning
  EXPECT_EQ(ids({.search = " cat"}), V{});          // the spaces are kept in the pattern
  EXPECT_EQ(ids({.search = "  "}), visible);        // blank search imposes nothing
}

}  // namespace
}  // namespace glimmerdeck::queries
