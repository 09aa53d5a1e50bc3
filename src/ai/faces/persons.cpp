/*
 * Reads and edits the persons that group faces, working directly on the persons and faces tables.
 * Edits that settle whom a face belongs to also set its `verified` mark, which store_faces carries
 * over when a photo is detected again. A merged person keeps its row and points to the primary
 * through `merged_into`, while a discarded one is deleted. The split is the one operation that
 * looks at embeddings: it decodes the stored blobs and compares them by dot product to find
 * further faces to move.
 */
#include "ai/faces/persons.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"
#include "util/text.h"

namespace glimmerdeck::ai {

namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::faces"); }

// Reads a nullable column through the given getter and treats a read that throws like NULL, so one
// bad optional value does not cost the whole person.
template <class T>
std::optional<T> or_none(const db::Statement& st, std::optional<T> (db::Statement::*read)(int) const, int col) {
  try {
    return (st.*read)(col);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// The SQL must have a single parameter and an integer id as its first column; the order of the
// rows is kept.
std::vector<std::int64_t> id_column(db::Connection& conn, std::string_view sql, std::int64_t param) {
  auto st = conn.prepare(sql);
  st.bind(1, param);
  std::vector<std::int64_t> ids;
  db::each_readable_row(st, [&] { ids.push_back(st.get_i64(0)); });
  return ids;
}

// Dot product over equal lengths, summed in index order.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  // The loop runs over the length of `a`, so the caller must make sure `b` is as long. For
  // embeddings of length 1 the result is the cosine of the angle between them.
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

// The division drops an incomplete last value: 10 bytes give 2 floats. The bytes are widened to
// unsigned before shifting, because a top byte of 0x80 or more shifted as a signed int would reach
// the sign bit.
std::vector<float> decode_embedding(const std::vector<unsigned char>& blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char* p = blob.data() + i * 4;
    std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<Person> list_persons(db::Connection& conn) {
  // The count is taken live from the faces table, so it needs no upkeep when faces move. A person
  // without faces is still listed, with 0.
  auto st = conn.prepare(
      "SELECT p.id, p.uuid, p.name, p.cover_face_id, "
      "COALESCE((SELECT COUNT(*) FROM faces f WHERE f.person_id = p.id), 0) AS n, p.is_pet, p.is_hidden "
      "FROM persons p WHERE p.merged_into IS NULL ORDER BY n DESC, p.id ASC");
  std::vector<Person> out;
  db::each_readable_row(st, [&] {
    Person p;
    p.id = st.get_i64(0);
    p.uuid = st.get_text(1);
    p.name = or_none<std::string>(st, &db::Statement::opt_text, 2);
    p.cover_face_id = or_none<std::int64_t>(st, &db::Statement::opt_i64, 3);
    p.face_count = st.get_i64(4);
    p.is_pet = st.get_i64(5) != 0;
    p.is_hidden = st.get_i64(6) != 0;
    out.push_back(std::move(p));
  });
  return out;
}

Json persons_json(const std::vector<Person>& persons) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json arr = Json::array();
  for (const auto& p : persons) {
    Json o = Json::object();
    o["id"] = p.id;
    o["uuid"] = p.uuid;
    // A missing name or cover is written as null, so each object has the same keys.
    o["name"] = p.name ? Json(*p.name) : Json(nullptr);
    o["cover_face_id"] = p.cover_face_id ? Json(*p.cover_face_id) : Json(nullptr);
    o["face_count"] = p.face_count;
    o["is_pet"] = p.is_pet;
    o["is_hidden"] = p.is_hidden;
    arr.push_back(std::move(o));
  }
  return arr;
}

void name_person(db::Connection& conn, std::int64_t person_id, const std::string& name) {
  conn.execute("UPDATE persons SET name = ?1 WHERE id = ?2", name, person_id);
  conn.execute("UPDATE faces SET verified = 1 WHERE person_id = ?1", person_id);
}

void merge_persons(db::Connection& conn, std::int64_t primary, std::int64_t secondary) {
  // Merging a person into itself would hide it from the list for good.
  if (primary == secondary) throw AppError::invalid("cannot merge a person into itself");
  // Confirming the moved faces keeps the merge in force when their photos are detected again.
  conn.execute("UPDATE faces SET person_id = ?1, verified = 1 WHERE person_id = ?2", primary, secondary);
  conn.execute("UPDATE persons SET merged_into = ?1 WHERE id = ?2", primary, secondary);
}

void discard_person(db::Connection& conn, std::int64_t person_id) {
  // One transaction: a delete refused by another person's `merged_into`
  // leaves the faces as they were.
  db::Transaction tx(conn, db::Transaction::Mode::Immediate);
  // The faces stay, without a person but verified, which store_faces treats as user work worth
  // keeping.
  conn.execute("UPDATE faces SET person_id = NULL, verified = 1 WHERE person_id = ?1", person_id);
  conn.execute("DELETE FROM persons WHERE id = ?1", person_id);
  tx.commit();
}

void set_cover_face(db::Connection& conn, std::int64_t person_id, std::int64_t face_id) {
  conn.execute("UPDATE persons SET cover_face_id = ?1 WHERE id = ?2", face_id, person_id);
}

std::vector<std::int64_t> faces_of_person(db::Connection& conn, std::int64_t person_id) {
  // The limit is part of the SQL text, so a change to kFacesOfPersonLimit must be repeated here.
  return id_column(conn, "SELECT id FROM faces WHERE person_id = ?1 ORDER BY confidence DESC LIMIT 200", person_id);
}

std::vector<std::int64_t> photos_of_person(db::Connection& conn, std::int64_t person_id) {
  // A photo can hold several faces of one person, hence DISTINCT. The limit repeats
  // kPhotosOfPersonLimit by hand.
  auto ids = id_column(
      conn, "SELECT DISTINCT photo_id FROM faces WHERE person_id = ?1 ORDER BY photo_id DESC LIMIT 5000", person_id);
  log()->info("[photos_of_person] person {} → {} photos", person_id, ids.size());
  return ids;
}

std::int64_t split_faces_to_new_person(db::Connection& conn, const std::vector<std::int64_t>& face_ids) {
  // The code below reads the first element, so an empty list has to leave here; no person is
  // created for it.
  if (face_ids.empty()) return 0;

  // The first given face decides whose other faces are searched. If it has no person or cannot be
  // read, just the given faces move.
  std::optional<std::int64_t> old_person;
  try {
    auto st = conn.prepare_cached("SELECT person_id FROM faces WHERE id = ?1");
    st->bind(1, face_ids.front());
    if (st->step()) old_person = st->opt_i64(0);
  } catch (const AppError&) {
    old_person.reset();
  }

  // Embeddings of the given faces. One without a usable embedding adds no seed but is still moved.
  std::vector<std::vector<float>> seeds;
  for (std::int64_t id : face_ids) {
    try {
      auto st = conn.prepare_cached("SELECT embedding FROM faces WHERE id = ?1 AND embedding IS NOT NULL");
      st->bind(1, id);
      if (!st->step()) continue;
      auto seed = decode_embedding(st->get_blob(0));
      if (!seed.empty()) seeds.push_back(std::move(seed));
    } catch (const AppError&) {
    }
  }

  std::vector<std::int64_t> to_move = face_ids;
  if (old_person) {
    auto st = conn.prepare("SELECT id, embedding FROM faces WHERE person_id = ?1 AND embedding IS NOT NULL");
    st.bind(1, *old_person);
    db::each_readable_row(st, [&] {
      std::int64_t id = st.get_i64(0);
      // Given faces are already in the list, so they are not added twice.
      if (std::find(face_ids.begin(), face_ids.end(), id) != face_ids.end()) return;
      auto emb = decode_embedding(st.get_blob(1));
      if (emb.empty()) return;
      // With no seed of matching length this stays 0, below the threshold, and the face stays
      // where it is.
      float best = 0.0f;
      for (const auto& seed : seeds) {
        if (seed.size() != emb.size()) continue;
        float d = dot(emb, seed);
        if (d > best) best = d;
      }
      // One close seed is enough: dot products of 0.55 and 0.70 give 0.70, which reaches 0.62, so
      // the face moves.
      if (best >= kSplitSimilarity) to_move.push_back(id);
    });
  }

  // The first given face becomes the cover. The new id is read at once, and the updates below do
  // not change it.
  conn.execute("INSERT INTO persons (uuid, cover_face_id) VALUES (?1, ?2)", util::uuid_v4(), face_ids.front());
  std::int64_t new_person = conn.last_insert_rowid();
  for (std::int64_t id : to_move) {
    conn.execute("UPDATE faces SET person_id = ?1, verified = 1 WHERE id = ?2", new_person, id);
  }
  log()->info("[split] explicit={} → with similar={} faces moved to new person {}", face_ids.size(), to_move.size(),
              new_person);
  return new_person;
}

}  // namespace glimmerdeck::ai
