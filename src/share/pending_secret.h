#pragma once
// Salted Argon2id secret hashing in PHC string form. The declarations match
// the privacy feature's secret module; until that module is part of the tree
// pending_secret.cpp defines them, and it goes when the module arrives.
#include <string>
#include <string_view>

namespace glimmerdeck::privacy {

// A PHC string "$argon2id$v=19$m=…,t=…,p=…$<salt>$<hash>" with a random salt.
// Throws AppError Other when hashing fails.
std::string hash_secret(std::string_view secret);
// Whether `secret` matches `phc`; false for a malformed string.
bool verify_secret(std::string_view secret, std::string_view phc);

}  // namespace glimmerdeck::privacy
