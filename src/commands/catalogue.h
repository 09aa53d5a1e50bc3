#pragma once
// The command catalogue: every front-end command, its shape, the parameters
// the shell injects, and its argument keys in read order with their types,
// built from the rows of catalogue_rows.h. The dispatcher validates each call
// against its row, and checks its path arguments, before the handler runs.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::commands {

enum class Shape { Sync, Async, Inline };

enum class ArgType {
  I64,       // integer (signed 64-bit)
  I32,       // 32-bit integer
  U32,       // unsigned 32-bit integer
  U64,       // unsigned integer (64-bit)
  F64,       // number
  Text,      // text
  Bool,      // boolean
  I64List,   // array of integers
  TextList,  // array of texts
  Record,    // record object (object or positional array)
};

// What a text argument names, when it names a file (see catalogue_rows.h).
enum class PathKind {
  None,    // not a path
  Path,    // a file or folder, read absolute and lexically normal
  Root,    // as Path, and never empty
  Output,  // a file the command writes: the destination guard applies
  Input,   // a file (or, as a list, files) the command reads: opened and checked
};

struct ArgEntry {
  std::string key;          // camelCase key of the payload
  ArgType type;
  bool optional = false;    // absent or null allowed
  std::string record;       // record name when type == Record
  std::string default_text; // the default the command uses when absent ("" when none)
  PathKind path = PathKind::None;
  std::string input_noun;   // Input: how messages name the file ("video" → "the video")
  bool record_has_files = false;  // Record: its reader declares files
};

struct CommandEntry {
  std::string name;
  Shape shape;
  std::vector<std::string> injected;  // "state", "app", "window" in declaration order
  std::vector<ArgEntry> args;          // in read order
};

// Every command, sorted by name.
std::span<const CommandEntry> catalogue();
// The row of a name (exact, case-sensitive match), or nullptr.
const CommandEntry* find_command(std::string_view name);

// "sync", "async", "inline".
std::string_view shape_name(Shape s);
// The type as the catalogue writes it ("integer", "array of texts", "PhotoFilter object").
std::string arg_type_text(const ArgEntry& a);
// One line per command: name, shape, injected ("-" when none), arguments
// ("none" when none), separated by tabs.
std::string catalogue_line(const CommandEntry& c);

}  // namespace glimmerdeck::commands
