#!/usr/bin/env bash
# The source check for by-name opens: on a copy of a small tree whose reader
# opens by name it lists each such call and fails; an allow-list entry
# excuses a call, a stale entry fails the check; the real tree passes.
# Usage: check_opens_test.sh SOURCE_DIR
set -euo pipefail
src="${1:?source directory}"
check="$src/scripts/check-opens"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cp -r "$src/tests/fixtures/check_opens" "$work/tree"
tree="$work/tree"

# Every by-name open of the reader is listed, by file and line; the reads
# through a checked descriptor and the opener's own open are not.
set +e
out="$(/usr/bin/python3 "$check" "$tree" 2>&1)"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "a by-name open must fail the check (exit $rc): $out"
expected="$(grep -n '// OPEN-' "$tree/src/reader/reader.cpp" | cut -d: -f1)"
[ "$(echo "$expected" | wc -l)" -eq 8 ] || fail "the fixture should mark 8 opens"
for line in $expected; do
  echo "$out" | grep -q "src/reader/reader.cpp:$line: " || fail "reader.cpp:$line is not listed: $out"
done
listed="$(echo "$out" | grep -c '^  src/' || true)"
[ "$listed" -eq 8 ] || fail "exactly the 8 opens must be listed, not $listed: $out"

# Listed with reasons, the opens pass; one entry per snippet, lines not needed.
cat > "$tree/scripts.allow" <<'LIST'
# reasons for the fixture
src/reader/reader.cpp | std::ifstream in(path | a sidecar
src/reader/reader.cpp | ::open(name.c_str(), | a photo
src/reader/reader.cpp | vips_jpegload(file | a photo
src/reader/reader.cpp | fopen(file, "rb") | a photo
src/reader/reader.cpp | ImageFactory::open( | a photo
src/reader/reader.cpp | "-i", file | a video
src/reader/reader.cpp | read_whole_file(file) | a photo
src/reader/reader.cpp | sqlite3_open_v2(file | a catalogue
LIST
/usr/bin/python3 "$check" "$tree" --allow "$tree/scripts.allow" || fail "every open is listed, the check must pass"

# An entry that matches nothing any more fails, as does one without a reason.
echo 'src/reader/reader.cpp | std::ifstream gone(path | was moved to the opener' >> "$tree/scripts.allow"
set +e
out="$(/usr/bin/python3 "$check" "$tree" --allow "$tree/scripts.allow" 2>&1)"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "a stale entry must fail the check"
echo "$out" | grep -q 'matches no by-name open: src/reader/reader.cpp | std::ifstream gone(path' || fail "$out"

# A new open in another file is not excused by the first file's entries.
sed -i '$d' "$tree/scripts.allow"
cp "$tree/src/reader/reader.cpp" "$tree/src/reader/copy.cpp"
set +e
out="$(/usr/bin/python3 "$check" "$tree" --allow "$tree/scripts.allow" 2>&1)"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "opens in an unlisted file must fail the check"
echo "$out" | grep -q 'src/reader/copy.cpp:8: std::ifstream' || fail "$out"

# The product's own tree passes with its allow-list.
/usr/bin/python3 "$check" "$src" || fail "the source tree must pass its own check"
echo "check-opens: all cases passed"
