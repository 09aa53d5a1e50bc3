#pragma once
// Share links: a set of photos served to browsers on the LAN as a gallery
// page, optionally behind a password. Shares live in memory for the life of
// the process; a `lan_shares` row records each one for listing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "lan/lan_http.h"
#include "util/json.h"

namespace glimmerdeck::share {

struct ShareInfo {
  std::string token;
  std::string url;
  std::string local_ip;
  std::uint16_t port = 0;
};
// {"token","url","local_ip","port"} in that order.
Json share_info_json(const ShareInfo& info);

// Starts the LAN server if needed, records the share and makes it active.
// Locked photos and ids without a photo are left out of the share; the row
// keeps the ids as requested. The row is written before the share becomes
// active, so a failed write leaves nothing served. Locks `db` itself.
// Throws AppError (Other "share server bind: …", Db).
ShareInfo create_share(const db::DbHandle& db, const std::vector<std::int64_t>& photo_ids,
                       const std::optional<std::string>& password);
// Ends the share (a token that is not active is no error) and deletes its
// row. The caller holds the connection's lock. Throws Db.
void revoke_share(db::Connection& conn, std::string_view token);
// [token, photo_ids text] of every recorded share, newest first. The caller
// holds the connection's lock. Throws Db.
std::vector<std::pair<std::string, std::string>> list_shares(db::Connection& conn);
Json share_list_json(const std::vector<std::pair<std::string, std::string>>& rows);

// The routes under /share (`segs` are the path segments, the first "share").
// They answer GET and HEAD (405 with "Allow: GET, HEAD" otherwise). A share
// with a password takes the gallery's access key (`k`) or the password
// (`pw`): a wrong one is 401 with "Wrong password"; an address past its
// wrong-password limit (5 a minute), or a check that found no turn at
// hashing within a few seconds (password_turns.h), is 429 with Retry-After
// and a page that says when to try again.
lan::LanReply handle_share_request(lan::LanRequest& req, const std::vector<std::string_view>& segs);

// Number of shares being served.
std::size_t active_share_count();

// The value of the first query parameter whose form-decoded name is `name`,
// in the query after the target's first "?"; the value form-decoded ("+" is
// a space) and read as UTF-8 with invalid bytes replaced. A parameter
// without "=" gives "", a missing one none.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

#if GLIMMERDECK_TEST_HOOKS
namespace testing {
// Called in each password check's turn at hashing, before it hashes.
void set_hashing_hook(std::function<void()> hook);
// Password checks waiting for a turn now.
std::size_t password_checks_waiting();
}  // namespace testing
#endif

}  // namespace glimmerdeck::share
