// Burst detection and the burst commands on migrated libraries, with
// capture times in both written forms, exif models and edit rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bursts/bursts.h"
#include "core/error.h"
#include "support/library_db.h"

namespace glimmerdeck::bursts {
namespace {

using testkit::LibraryDb;
using testkit::LibraryPhoto;

TEST(CaptureTime, WholeTextInEitherForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Two of the refused texts, "2024-5-01T10:00:000" and "+024-05-01T10:00:00", are 19 characters
  // long like a good one, so a length check alone would let them in. The dates cover the calendar
  // as well: February 29 passes in 2024 and fails in 2023.
  const Case cases[] = {
      {"2024-05-01T10:00:00", true},  {"2024-05-01 10:00:01", true},  {"2024-02-29T00:00:00", true},
      {"2023-02-29T00:00:00", false}, {"2024-04-31T00:00:00", false}, {"2024-05-01T10:00", false},
      {"2024-05-01T10:00:00Z", false}, {"2024-05-01T10:00:00.5", false}, {"2024-05-01", false},
      {"2024-05-01t10:00:00", false}, {"2024-5-01T10:00:000", false}, {"+024-05-01T10:00:00", false},
      {"2024-13-01T10:00:00", false}, {"2024-05-01T24:00:00", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_capture_time(c.text).has_value(), c.ok) << c.text;
  // Both texts are among the accepted ones above, so the dereferences hold a value. The difference
  // of 1 shows that times count in seconds and that the separator does not shift them.
  EXPECT_EQ(*parse_capture_time("2024-05-01 10:00:01") - *parse_capture_time("2024-05-01T10:00:00"), 1);
}

class Bursts : public ::testing::Test {
 public:
  LibraryDb lib;
  // A reference into lib, so lib has to stay declared above it: members are initialised in
  // declaration order.
  db::Connection& c = lib.conn();

  // A photo at `second` seconds after 10:00:00 on one day.
  std::int64_t shot(int second, std::optional<std::string> model = "M", std::optional<std::int64_t> width = 4000,
                    char sep = 'T') {
    LibraryPhoto p;
    // Seconds carry into minutes: 75 gives 10:01:15. Values from 0 to 3599 stay within the hour.
    p.captured_at = fmt::format("2024-05-01{}10:{:02}:{:02}", sep, second / 60, second % 60);
    p.width = width;
    std::int64_t id = lib.add_photo(p);
    // Without a model the photo gets no exif row at all, instead of a row with an empty model.
    if (model) lib.add_exif(id, "Make", *model);
    return id;
  }
  // What a detection leaves on one photo: its burst number, none when it is in no burst, and 1 or
  // 0 for being the pick.
  struct Mark {
    std::optional<std::int64_t> burst;
    std::int64_t pick;
    bool operator==(const Mark&) const = default;
  };
  // The id must belong to an existing photo, since the first result row is read without a check.
  Mark mark(std::int64_t id) {
    auto st = c.prepare("SELECT burst_id, burst_pick FROM photos WHERE id = ?1");
    st.bind(1, id);
    st.step();
    return {st.opt_i64(0), st.get_i64(1)};
  }
  // Trashed photos are counted too, as the query does not look at deleted_at.
  std::int64_t in_bursts() { return c.query_i64("SELECT COUNT(*) FROM photos WHERE burst_id IS NOT NULL"); }
};

TEST_F(Bursts, RunsFormByGapModelAndWidth) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and get the fixture as an argument, so they can call shot and
    // reach lib.
    std::function<void(Bursts&)> make;
    std::int64_t bursts;
    std::int64_t members;
  };
  // A gap is measured from the previous photo, not from the first: 0, 2, 4, 6 spans six seconds
  // and is still one burst of 4. In 0, 2, 5 the last gap is 3 s, which leaves 0 and 2 together,
  // and two photos are too few for a burst.
  const std::vector<Case> cases = {
      {"empty", [](Bursts&) {}, 0, 0},
      {"undated", [](Bursts& t) { for (int i = 0; i < 3; ++i) t.lib.add_photo({}); }, 0, 0},
      {"2 s apart", [](Bursts& t) { t.shot(0), t.shot(2), t.shot(4); }, 1, 3},
      {"a 3 s gap", [](Bursts& t) { t.shot(0), t.shot(2), t.shot(5); }, 0, 0},
      {"chain of gaps", [](Bursts& t) { t.shot(0), t.shot(2), t.shot(4), t.shot(6); }, 1, 4},
      {"two photos", [](Bursts& t) { t.shot(0), t.shot(1); }, 0, 0},
      {"models A B A", [](Bursts& t) { t.shot(0, "A"), t.shot(1, "B"), t.shot(2, "A"); }, 0, 0},
      {"no model joins no model", [](Bursts& t) { t.shot(0, std::nullopt), t.shot(1, std::nullopt), t.shot(2, std::nullopt); }, 1, 3},
      {"no model never joins a model", [](Bursts& t) { t.shot(0), t.shot(1, std::nullopt), t.shot(2); }, 0, 0},
      {"width differs", [](Bursts& t) { t.shot(0), t.shot(1, "M", 3000), t.shot(2); }, 0, 0},
      {"widths both none", [](Bursts& t) { t.shot(0, "M", std::nullopt), t.shot(1, "M", std::nullopt), t.shot(2, "M", std::nullopt); }, 1, 3},
      {"passed-over photos do not break a run",
       [](Bursts& t) {
         // Between the shots at 0 and 2 come a photo whose time does not parse, a trashed one and
         // a virtual one. The run must still join 0, 2 and 4, and the count of 3 members shows
         // that none of the three was marked.
         t.shot(0);
         t.lib.add_photo({.captured_at = "2024-05-01T10:00:01.000"});
         t.lib.add_photo({.width = 4000, .captured_at = "2024-05-01T10:00:01", .deleted = true});
         t.lib.add_photo({.width = 1, .captured_at = "2024-05-01T10:00:01", .is_virtual = true});
         t.shot(2), t.shot(4);
       },
       1, 3},
      // Both written forms; as text every "10:00:0x" with a space sorts first.
      {"mixed forms by parsed time", [](Bursts& t) { t.shot(0), t.shot(1), t.shot(2, "M", 4000, ' '), t.shot(30, "M", 4000, ' '); }, 1, 3},
      {"two bursts", [](Bursts& t) { t.shot(0), t.shot(1), t.shot(2), t.shot(10), t.shot(11), t.shot(12); }, 2, 6},
  };
  for (const auto& cs : cases) {
    // Each case counts over the whole table, so photos of the case before must be gone.
    c.execute("DELETE FROM photos");
    cs.make(*this);
    // The returned number, the marks in the rows and the listing are checked separately, so a
    // count that disagrees with what was stored is caught.
    EXPECT_EQ(detect_bursts(c), cs.bursts) << cs.name;
    EXPECT_EQ(in_bursts(), cs.members) << cs.name;
    EXPECT_EQ(static_cast<std::int64_t>(list_bursts(c).size()), cs.bursts) << cs.name;
  }
}

TEST_F(Bursts, NumbersPicksAndRepeatability) {
  // Shots at 0, 1, 2 and at 20 to 23 are split by an 18 s gap, giving burst 1 with three members
  // and burst 2 with four.
  std::int64_t a1 = shot(0), a2 = shot(1), a3 = shot(2);
  std::int64_t b1 = shot(20), b2 = shot(21);
  shot(22);  // a member without edits
  std::int64_t b4 = shot(23);
  lib.add_edits(b1, 2);
  lib.add_edits(b2, 1);
  lib.add_edits(b4, 1);
  EXPECT_EQ(detect_bursts(c), 2);
  EXPECT_EQ(mark(a1), (Mark{1, 0}));
  EXPECT_EQ(mark(a2), (Mark{1, 0}));
  EXPECT_EQ(mark(a3), (Mark{1, 1}));  // no edits: the last member
  EXPECT_EQ(mark(b1), (Mark{2, 1}));  // two edit rows win
  EXPECT_EQ(mark(b4), (Mark{2, 0}));
  EXPECT_EQ(list_bursts(c), (std::vector<std::int64_t>{1, 2}));

  pick_burst(c, 1, a1);
  EXPECT_EQ(mark(a1), (Mark{1, 1}));
  EXPECT_EQ(mark(a3), (Mark{1, 0}));
  // A photo outside the burst is refused and nothing moves.
  for (std::int64_t outsider : {b2, std::int64_t{9999}}) {
    try {
      pick_burst(c, 1, outsider);
      ADD_FAILURE() << "picked " << outsider;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Invalid);
    }
  }
  // The refused calls must leave the pick set by hand in burst 1 and the marks of burst 2 as they
  // were.
  EXPECT_EQ(mark(a1), (Mark{1, 1}));
  EXPECT_EQ(mark(b1), (Mark{2, 1}));
  EXPECT_EQ(mark(b2), (Mark{2, 0}));
  EXPECT_THROW(pick_burst(c, 77, a1), AppError);

  // A second detection repeats the numbers and the rule's picks.
  EXPECT_EQ(detect_bursts(c), 2);
  // Detection does not keep a pick made by hand: a1 was chosen above, and the pick goes back to
  // a3, the last member.
  EXPECT_EQ(mark(a1), (Mark{1, 0}));
  EXPECT_EQ(mark(a3), (Mark{1, 1}));
  EXPECT_EQ(mark(b1), (Mark{2, 1}));

  // Ungrouping a number that no burst has changes nothing and does not throw: 3 + 4 = 7 photos
  // stay marked.
  ungroup_burst(c, 77);
  EXPECT_EQ(in_bursts(), 7);
  ungroup_burst(c, 1);
  EXPECT_EQ(mark(a3), (Mark{std::nullopt, 0}));
  // The remaining burst keeps the number 2; ungrouping does not renumber.
  EXPECT_EQ(list_bursts(c), (std::vector<std::int64_t>{2}));
}

TEST_F(Bursts, ListingsLeaveOutTheTrashAndFollowParsedTime) {
  // p2 is written with a space. A space sorts before "T", so ordering by text would put p2 ahead
  // of p0.
  std::int64_t p0 = shot(0), p1 = shot(1), p2 = shot(2, "M", 4000, ' '), p3 = shot(3);
  ASSERT_EQ(detect_bursts(c), 1);
  EXPECT_EQ(mark(p2), (Mark{1, 0}));
  // With no edits the last member by parsed time wins, which is p3.
  EXPECT_EQ(mark(p3), (Mark{1, 1}));
  std::vector<std::int64_t> ids;
  for (const auto& p : list_burst_photos(c, 1)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{p0, p1, p2, p3}));

  // Leaves p1 as the only photo outside the trash. The burst stays listed with that single photo,
  // because the minimum size is applied at detection and not in the listings.
  c.execute("UPDATE photos SET deleted_at = '2024-06-01T00:00:00' WHERE burst_id = 1 AND id <> ?1", p1);
  EXPECT_EQ(list_burst_photos(c, 1).size(), 1u);
  EXPECT_EQ(list_bursts(c), (std::vector<std::int64_t>{1}));
  c.execute("UPDATE photos SET deleted_at = '2024-06-01T00:00:00' WHERE id = ?1", p1);
  // The rows still carry burst 1 here; the listings are empty only because every member is in the
  // trash.
  EXPECT_TRUE(list_bursts(c).empty());
  EXPECT_TRUE(list_burst_photos(c, 1).empty());
  // The next detection clears every mark, trashed photos included.
  EXPECT_EQ(detect_bursts(c), 0);
  EXPECT_EQ(in_bursts(), 0);
}

}  // namespace
}  // namespace glimmerdeck::bursts
