/*
 * Tests the generated photo memories and the pinned ones against a scratch library. A test fills
 * the database through the fixture's helpers, asks for the memories of a fixed "today", usually
 * narrows the list to one kind, and compares texts, photo ids and order. Several limits are probed
 * from both sides, first with too few photos and then with just enough. The last two tests cover
 * the JSON replies and the pinning, listing and unpinning of rows in memories_pinned.
 */
#include "memories/memories.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <list>
#include <map>
#include <set>

#include "support/library_db.h"

namespace glimmerdeck::memories {
namespace {

using testkit::LibraryDb;
using testkit::LibraryPhoto;

class MemoriesTest : public ::testing::Test {
 protected:
  // Adds one photo and returns its row id. The counter n_ gives each file a different name, so
  // tests only state what matters to the rule under test: capture time and the three flags.
  std::int64_t photo(const std::string& captured_at, bool hidden = false, bool deleted = false,
                     bool is_virtual = false) {
    LibraryPhoto p;
    p.filename = fmt::format("p{}.jpg", ++n_);
    p.captured_at = captured_at;
    p.hidden = hidden;
    p.deleted = deleted;
    p.is_virtual = is_virtual;
    return db_.add_photo(p);
  }
  // A null name is stored as SQL NULL, which is how a test makes a nameless person. The uuid draws
  // on the same counter as the file names, so two persons never share one.
  std::int64_t person(const char* name, bool hidden = false) {
    db_.conn().execute("INSERT INTO persons (uuid, name, is_hidden) VALUES (?1, ?2, ?3)", fmt::format("person-{}", ++n_),
                       name ? std::optional<std::string>(name) : std::nullopt, hidden ? 1 : 0);
    return db_.conn().last_insert_rowid();
  }
  void face(std::int64_t photo_id, std::int64_t person_id) {
    db_.conn().execute("INSERT INTO faces (photo_id, person_id, bbox, confidence) VALUES (?1, ?2, '[0,0,1,1]', 0.9)",
                       photo_id, person_id);
  }
  std::vector<Memory> generate(const Day& today) { return get_memories(db_.conn(), today); }
  // Keeps each generated list alive for the test's run, so the pointers it
  // hands out stay valid even when the list was a temporary.
  std::vector<const Memory*> of_kind(std::vector<Memory> all, std::string_view kind) {
    // The list is moved into kept_ before any address is taken; pointers into the parameter itself
    // would dangle on return.
    kept_.push_back(std::move(all));
    std::vector<const Memory*> out;
    for (const auto& m : kept_.back())
      if (m.kind == kind) out.push_back(&m);
    return out;
  }

  LibraryDb db_;
  int n_ = 0;
  // Grows by one entry per of_kind call. A std::list does not relocate its elements when it grows,
  // so results of earlier calls can be compared with later ones.
  std::list<std::vector<Memory>> kept_;
};

TEST_F(MemoriesTest, EmptyLibraryGivesNothing) {
  EXPECT_TRUE(generate({2025, 3, 5}).empty());
}

// The older photo is added first, so the expected order cannot come from insertion order. 23:59:59
// still belongs to March 5, while midnight of March 6 and the hidden photo are left out.
TEST_F(MemoriesTest, OnThisDayNearestYearFirstWithExactTexts) {
  const auto three = photo("2022-03-05T10:00:00");
  const auto one = photo("2024-03-05T23:59:59");
  photo("2024-03-05T10:00:00", /*hidden=*/true);
  photo("2024-03-06T00:00:00");
  const auto all = generate({2025, 3, 5});
  const auto days = of_kind(all, "on-this-day");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0]->title, "1 year ago today");
  EXPECT_EQ(days[0]->subtitle, "March 05, 2024");
  EXPECT_EQ(days[0]->date, "2024-03-05");
  EXPECT_EQ(days[0]->photo_ids, std::vector<std::int64_t>{one});
  EXPECT_EQ(days[0]->cover_photo_id, one);
  EXPECT_EQ(days[1]->title, "3 years ago today");
  EXPECT_EQ(days[1]->photo_ids, std::vector<std::int64_t>{three});
  EXPECT_EQ(days[0]->id.size(), 36u);
  // Ids are made afresh on each run: the same day over the same library gives the same memory a
  // different id, so an id cannot be used to recognise a memory later.
  EXPECT_NE(days[0]->id, generate({2025, 3, 5})[0].id);
}

// Two limits apply together. For 2005 the 1989 photo is only 16 years back but lies before 1990,
// so just the 1990 one counts. For 2030 the 2009 photo is 21 years back and drops out, and for
// 2029 it is exactly 20 and stays.
TEST_F(MemoriesTest, OnThisDayLooksBackTwentyYearsButNotBefore1990) {
  photo("1989-06-01T12:00:00");
  photo("1990-06-01T12:00:00");
  photo("2009-06-01T12:00:00");
  EXPECT_EQ(of_kind(generate({2005, 6, 1}), "on-this-day").size(), 1u);  // 1990 only
  const auto later = of_kind(generate({2030, 6, 1}), "on-this-day");  // 2029 … 2010
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(of_kind(generate({2029, 6, 1}), "on-this-day").size(), 1u);  // 2009 = 20 years back
}

TEST_F(MemoriesTest, LeapDayHasNoOnThisDayInCommonYearsNorSameWeekLastYear) {
  // The days run 26, 27, 28 and 26 again, which puts four photos in the last week of February
  // 2023.
  for (int i = 0; i < 4; ++i) photo(fmt::format("2023-02-2{}T12:00:00", 6 + (i % 3)));
  photo("2020-02-29T08:00:00");
  const auto all = generate({2024, 2, 29});
  const auto days = of_kind(all, "on-this-day");
  // Only 2020 has a February 29 with a photo. The 2023 photos must not be pulled in by rounding
  // the missing day to February 28 or March 1.
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0]->title, "4 years ago today");
  EXPECT_TRUE(of_kind(all, "same-week-last-year").empty());
  EXPECT_EQ(of_kind(generate({2024, 3, 1}), "same-week-last-year").size(), 1u);  // Feb 26 … Mar 5, 2023
}

// Four photos from December 10 to 13 are one short of the minimum. Of the two added on January 1
// only the one at midnight counts, giving 4 + 1 = 5; counting both would print "6 photos" and
// counting neither would give no memory.
TEST_F(MemoriesTest, ThisMonthNeedsFivePhotosAndDecemberRunsToJanuaryFirst) {
  for (int i = 0; i < 4; ++i) photo(fmt::format("2023-12-1{}T09:00:00", i));
  EXPECT_TRUE(of_kind(generate({2024, 12, 20}), "this-month").empty());
  photo("2024-01-01T00:00:00");  // exactly the end bound
  photo("2024-01-01T00:00:01");  // past it
  const auto month = of_kind(generate({2024, 12, 20}), "this-month");
  ASSERT_EQ(month.size(), 1u);
  EXPECT_EQ(month[0]->title, "December last year");
  EXPECT_EQ(month[0]->subtitle, "5 photos");
  EXPECT_EQ(month[0]->date, "2023-12-01");
}

// A day is busy from five photos on, and a trip needs at least four busy days in a row. A day with
// four photos breaks a run just as an empty one does.
TEST_F(MemoriesTest, TripsAreRunsOfFourOrMoreBusyDays) {
  struct Case {
    std::vector<int> per_day;  // photos on consecutive days from 2020-07-01
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {{5, 5, 5, 5}, {"Trip · 4 days"}},
      {{5, 5, 5}, {}},
      {{5, 5, 4, 5, 5}, {}},          // a quiet day splits the run
      {{5, 5, 0, 5, 5, 5, 5}, {"Trip · 4 days"}},
      {{6, 5, 5, 5, 5, 0, 5, 5, 5, 5}, {"Trip · 5 days", "Trip · 4 days"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty photos table, since busy days left by the previous case would
    // lengthen or join its runs.
    db_.conn().execute("DELETE FROM photos");
    for (std::size_t d = 0; d < c.per_day.size(); ++d)
      for (int i = 0; i < c.per_day[d]; ++i) photo(fmt::format("2020-07-{:02}T{:02}:00:00", d + 1, 10 + i));
    std::vector<std::string> titles;
    for (const auto* m : of_kind(generate({2025, 1, 15}), "trip")) titles.push_back(m->title);
    EXPECT_EQ(titles, c.titles) << testing::PrintToString(c.per_day);
  }
}

// Four days of 25 photos make 100, of which 80 are kept: three full days and the first five photos
// of May 4. The subtitle therefore still ends on the fourth day, and it counts the kept photos,
// not the 100 taken.
TEST_F(MemoriesTest, TripKeepsItsEightyEarliestPhotosAndSubtitle) {
  std::int64_t first = 0;
  for (int d = 1; d <= 4; ++d)
    for (int i = 0; i < 25; ++i) {
      auto id = photo(fmt::format("2021-05-{:02}T{:02}:{:02}:00", d, 8 + i / 60, i % 60));
      if (!first) first = id;
    }
  const auto trips = of_kind(generate({2025, 1, 15}), "trip");
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0]->photo_ids.size(), 80u);
  EXPECT_EQ(trips[0]->cover_photo_id, first);
  EXPECT_EQ(trips[0]->subtitle, "2021-05-01 → 2021-05-04 · 80 photos");
  EXPECT_EQ(trips[0]->date, "2021-05-01");
}

// The kinds count different photos. With five photos, one of them hidden, this-week shows four,
// while last-30 needs five visible ones and recently-added needs more than five in total.
TEST_F(MemoriesTest, RecentKindsAndTheirRules) {
  for (int i = 0; i < 5; ++i) photo(fmt::format("2025-03-0{}T12:00:00", i + 1), /*hidden=*/i == 0);
  auto all = generate({2025, 3, 5});
  EXPECT_TRUE(of_kind(all, "recently-added").empty());  // five photos
  const auto week = of_kind(all, "this-week");
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0]->subtitle, "4 photos · last 7 days");  // the hidden one is left out
  EXPECT_TRUE(of_kind(all, "last-30").empty());            // four visible photos
  photo("2025-02-03T00:00:00");                            // today − 30 days: inside
  photo("2025-02-02T23:59:59", false, false, /*is_virtual=*/true);  // outside
  all = generate({2025, 3, 5});
  // The four visible March photos and the one at midnight of February 3 make five. The photo one
  // second before that midnight falls outside the window.
  ASSERT_EQ(of_kind(all, "last-30").size(), 1u);
  EXPECT_EQ(of_kind(all, "last-30")[0]->subtitle, "5 photos");
  // The five March photos and the February 3 one make six. The virtual photo would have made it
  // seven.
  const auto added = of_kind(all, "recently-added");  // six non-virtual photos, the hidden one among them
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->subtitle, "6 new photos");
}

TEST_F(MemoriesTest, BestOfYearOrdersByScoreWithMissingScoresLast) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(photo(fmt::format("2025-0{}-01T12:00:00", i + 1)));
  // Only the fifth and third photos get a score, 0.9 and 0.5, so they lead in that order. The four
  // unscored ones follow from oldest to newest, which here is also id order.
  db_.conn().execute("INSERT INTO quality_scores (photo_id, composite) VALUES (?1, 0.9), (?2, 0.5)", ids[4], ids[2]);
  const auto best = of_kind(generate({2025, 7, 1}), "best-of-year");
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0]->photo_ids, (std::vector<std::int64_t>{ids[4], ids[2], ids[0], ids[1], ids[3], ids[5]}));
  EXPECT_EQ(best[0]->title, "Best of 2025");
  EXPECT_EQ(best[0]->subtitle, "6 top picks");
  // The date is the last day of the year even though "today" is July 1.
  EXPECT_EQ(best[0]->date, "2025-12-31");
}

// Photos with the same capture or import time come in id order.
TEST_F(MemoriesTest, EqualTimesComeInIdOrder) {
  const auto a = photo("2024-03-05T10:00:00");
  const auto b = photo("2024-03-05T09:00:00");
  const auto c = photo("2024-03-05T10:00:00");
  const auto d = photo("2024-03-05T09:00:00");
  std::vector<std::int64_t> all = {a, b, c, d};
  // With these 26 the library holds 30 photos, more than the 24 that recently-added keeps, so the
  // test also shows which ones are cut.
  for (int i = 0; i < 26; ++i) all.push_back(photo("2020-01-01T00:00:00"));
  // One shared import time turns the whole recently-added list into a tie that only the id can
  // settle. The capture times do not matter there: a at 10:00 precedes b at 09:00.
  db_.conn().execute("UPDATE photos SET imported_at = '2025-01-01 00:00:00'");
  const auto generated = generate({2025, 3, 5});
  const auto day = of_kind(generated, "on-this-day");
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0]->photo_ids, (std::vector<std::int64_t>{b, d, a, c}));
  const auto added = of_kind(generated, "recently-added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->photo_ids, std::vector<std::int64_t>(all.begin(), all.begin() + 24));
}

// Photos alternate between 2019 and 2020. Ann, the nameless and the hidden person are on the ten
// original photos, Bob on the first five. Deleting the first leaves Ann nine and the pair four,
// each one below its minimum.
TEST_F(MemoriesTest, PersonAndTogetherUseOnlyNamedVisiblePersons) {
  const auto ann = person("Ann");
  const auto bob = person("Bob");
  const auto nameless = person(nullptr);
  const auto hidden = person("Hid", true);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(photo(fmt::format("{}-04-0{}T12:00:00", 2019 + (i % 2), i % 9 + 1)));
    face(ids.back(), ann);
    face(ids.back(), nameless);
    face(ids.back(), hidden);
  }
  for (int i = 0; i < 5; ++i) face(ids[static_cast<std::size_t>(i)], bob);
  db_.conn().execute("UPDATE photos SET deleted_at = '2024-01-01 00:00:00' WHERE id = ?1", ids[0]);
  const auto all = generate({2025, 8, 10});
  // Ann spans two years but has only nine undeleted photos left.
  EXPECT_TRUE(of_kind(all, "person").empty());
  // Ann & Bob appear on five photos, one of them deleted: listed as a pair, but four remain.
  EXPECT_TRUE(of_kind(all, "together").empty());

  // One more photo brings Ann to ten, and Bob's face on the sixth photo brings the pair to five.
  face(photo("2021-01-01T00:00:00"), ann);
  face(ids[5], bob);
  const auto again = generate({2025, 8, 10});
  const auto persons = of_kind(again, "person");
  ASSERT_EQ(persons.size(), 1u);
  EXPECT_EQ(persons[0]->title, "Through the years with Ann");
  EXPECT_EQ(persons[0]->subtitle, "10 photos");
  const auto together = of_kind(again, "together");
  // The nameless and the hidden person each share nine photos with Ann, well over five, so a
  // single pair shows that neither of them is matched with anyone.
  ASSERT_EQ(together.size(), 1u);
  EXPECT_EQ(together[0]->title, "Ann & Bob");
  EXPECT_EQ(together[0]->subtitle, "5 photos together");
}

TEST_F(MemoriesTest, OutputOrderFollowsTheKinds) {
  for (int i = 0; i < 6; ++i) photo(fmt::format("2025-03-0{}T12:00:00", i + 1));
  // Three photos taken exactly one year earlier feed both on-this-day and same-week-last-year, the
  // first and last kinds in the expected order.
  for (int i = 0; i < 3; ++i) photo(fmt::format("2024-03-06T1{}:00:00", i));
  std::vector<std::string> kinds;
  for (const auto& m : generate({2025, 3, 6})) kinds.push_back(m.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"on-this-day", "this-week", "last-30", "recently-added", "best-of-year",
                                             "same-week-last-year"}));
}

// The exact bytes of both memory records in a reply.
TEST_F(MemoriesTest, ReplyBytesArePinned) {
  const Memory m{"trip-2024-01-01", "trip", "Trip \xC2\xB7 4 days", "", "2024-01-01", {12, 7}, 12};
  // A default Memory writes its missing cover as 0, whereas a pinned row without a cover writes
  // null. The middle dot sits in an ordinary literal because raw strings do not interpret escapes.
  EXPECT_EQ(dump_json(memories_json({m, Memory{}})),
            R"([{"id":"trip-2024-01-01","kind":"trip","title":"Trip )" "\xC2\xB7"
            R"( 4 days","subtitle":"","date":"2024-01-01","photo_ids":[12,7],"cover_photo_id":12},{"id":"","kin)"
            R"(d":"","title":"","subtitle":"","date":"","photo_ids":[],"cover_photo_id":0}])");
  // The cast plants the byte FF, which is not valid UTF-8, in a title; the reply carries U+FFFD in
  // its place instead of failing. In the second row one non-number among the photo ids empties the
  // whole list, so the valid 1 is dropped too.
  db_.conn().execute("INSERT INTO memories_pinned (id, uuid, title, subtitle, kind, photo_ids, cover_id, pinned_at)"
                     " VALUES (1, 'u-1', CAST(X'54FF' AS TEXT), 'sub', 'trip', '[12,7]', 12, '2024-01-02 03:04:05'),"
                     " (2, 'u-2', 't', NULL, 'k', '[1,\"x\"]', NULL, '2024-01-01 00:00:00')");
  EXPECT_EQ(dump_json(pinned_memories_json(list_pinned_memories(db_.conn()))),
            R"([{"id":1,"uuid":"u-1","title":"T)" "\xEF\xBF\xBD"
            R"(","subtitle":"sub","kind":"trip","photo_ids":[12,7],"cover_id":12,"pinned_at":"2024-01-02 03:04:)"
            R"(05"},{"id":2,"uuid":"u-2","title":"t","subtitle":null,"kind":"k","photo_ids":[],"cover_id":null,)"
            R"("pinned_at":"2024-01-01 00:00:00"}])");
}

TEST_F(MemoriesTest, PinnedMemoriesRoundTrip) {
  Memory m{"x", "trip", "Trip · 4 days", "sub", "2024-01-01", {12, 7, 40}, 12};
  const auto a = pin_memory(db_.conn(), m);
  // Pinning the same memory twice makes two rows with their own ids and uuids; nothing merges
  // them.
  const auto b = pin_memory(db_.conn(), m);
  EXPECT_NE(a, b);
  // A row whose photo_ids is not JSON is still listed, with no photos, so one damaged row does not
  // hide the others.
  db_.conn().execute("INSERT INTO memories_pinned (uuid, title, kind, photo_ids, pinned_at) "
                     "VALUES ('u', 't', 'k', 'not json', '2000-01-01 00:00:00')");
  auto list = list_pinned_memories(db_.conn());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].photo_ids, (std::vector<std::int64_t>{12, 7, 40}));
  EXPECT_EQ(list[0].cover_id, 12);
  EXPECT_EQ(list[0].uuid.size(), 36u);
  EXPECT_NE(list[0].uuid, list[1].uuid);
  EXPECT_TRUE(list[2].photo_ids.empty());
  EXPECT_EQ(list[2].subtitle, std::nullopt);
  EXPECT_EQ(pinned_memories_json(list)[2].dump(),
            R"({"id":3,"uuid":"u","title":"t","subtitle":null,"kind":"k","photo_ids":[],"cover_id":null,)"
            R"("pinned_at":"2000-01-01 00:00:00"})");
  unpin_memory(db_.conn(), a);
  // Unpinning an id that does not exist is no error and removes nothing: three rows less the one
  // pinned as a leaves two.
  unpin_memory(db_.conn(), 999);
  EXPECT_EQ(list_pinned_memories(db_.conn()).size(), 2u);
}

}  // namespace
}  // namespace glimmerdeck::memories
