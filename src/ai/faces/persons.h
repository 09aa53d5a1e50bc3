#pragma once
// Person operations: listing, naming, merging, discarding and splitting the
// persons that face clustering made. Every function runs on the main
// connection, which the caller holds locked for all of its statements.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::ai {

struct Person {
  std::int64_t id = 0;
  std::string uuid;
  std::optional<std::string> name;
  std::optional<std::int64_t> cover_face_id;
  std::int64_t face_count = 0;
  bool is_pet = false;
  bool is_hidden = false;
};

// A split pulls an old person's face along when its best dot product with a
// seed embedding reaches this.
inline constexpr float kSplitSimilarity = 0.62f;
inline constexpr int kFacesOfPersonLimit = 200;
inline constexpr int kPhotosOfPersonLimit = 5000;

// Persons not merged away, most faces first, then by id.
std::vector<Person> list_persons(db::Connection& conn);
Json persons_json(const std::vector<Person>& persons);

// Stores the name as given and confirms the person's faces.
void name_person(db::Connection& conn, std::int64_t person_id, const std::string& name);
// Moves the secondary's faces to the primary as confirmed and marks the
// secondary merged. Merging a person into itself is Invalid.
void merge_persons(db::Connection& conn, std::int64_t primary, std::int64_t secondary);
// Releases and confirms the person's faces and deletes the person, in one
// transaction: when the delete fails nothing changes.
void discard_person(db::Connection& conn, std::int64_t person_id);
void set_cover_face(db::Connection& conn, std::int64_t person_id, std::int64_t face_id);
// Face ids, highest confidence first (at most 200).
std::vector<std::int64_t> faces_of_person(db::Connection& conn, std::int64_t person_id);
// Distinct photo ids, highest first (at most 5000).
std::vector<std::int64_t> photos_of_person(db::Connection& conn, std::int64_t person_id);
// Moves the given faces, and the faces of the first face's person similar to
// them, to a new person; answers its id (0 for an empty list).
std::int64_t split_faces_to_new_person(db::Connection& conn, const std::vector<std::int64_t>& face_ids);

// Little-endian 32-bit floats back to back; trailing bytes are ignored.
std::vector<float> decode_embedding(const std::vector<unsigned char>& blob);

}  // namespace glimmerdeck::ai
