#pragma once
// The stdio host: one JSON request per line in, one reply line per request
// out, event lines in between.
//   in:  {"id":N,"cmd":"name","args":{…}}      ("args" may be left out)
//   out: {"id":N,"ok":value} | {"id":N,"err":"text"} | {"event":"name","payload":…}
// A line that is not such a request is answered {"id":…,"err":"invalid request: …"}
// (id null when it could not be read). Synchronous commands answer in order;
// asynchronous ones when they finish.
#include <istream>
#include <string_view>

#include "commands/dispatcher.h"
#include "shell/blocking_pool.h"
#include "shell/output.h"

namespace glimmerdeck::shell {

// Handles one request line (blank lines are skipped).
void handle_request_line(std::string_view line, commands::Dispatcher& dispatcher, LineWriter& out);

// Serves until end of input, then waits until every running asynchronous
// command has answered.
void serve_stdio(std::istream& in, commands::Dispatcher& dispatcher, LineWriter& out, BlockingPool& pool);

}  // namespace glimmerdeck::shell
