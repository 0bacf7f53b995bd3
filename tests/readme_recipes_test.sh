#!/usr/bin/env bash
# Runs the README's recipes as pasted, so that what it says cannot drift from
# the programs. A recipe is a ```sh block right after a comment that names it:
#
#   <!-- recipe-test: NAME
#   status: N                 exit status of the block (default 0)
#   stdout: json              standard output is one JSON document, nothing else
#   stdout has: TEXT          standard output holds TEXT (any number of these)
#   -->
#
# Each block runs with bash -e in one scratch folder, where build/ is the
# build tree, in README order (a later block may use files an earlier one
# made, as in a reader's shell), with HOME in the folder so that the updater's
# store is a fresh one, and bounded in time. The recipes reach the simulated
# devices and the bundled server only inside device-sim's network namespaces.
#   readme_recipes_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) when network namespaces cannot be made here.
set -euo pipefail
SOURCE=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
unshare -n true 2>/dev/null || { echo "SKIP: no network namespace (device-sim needs one)"; exit 77; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/run" "$WORK/home" "$WORK/recipes"
ln -s "$BUILD" "$WORK/run/build"

# Splits the README into recipes/NN-NAME.sh and their checks NN-NAME.checks.
awk -v dir="$WORK/recipes" '
  function fail(why) { print "README.md:" NR ": " why > "/dev/stderr"; bad = 1; exit 1 }
  state == 0 && /^<!-- recipe-test: / {
    name = $3; sub(/-->$/, "", name); n++
    base = sprintf("%s/%02d-%s", dir, n, name)
    printf "" > (base ".checks")
    state = ($0 ~ /-->$/) ? 2 : 1
    next
  }
  state == 1 { if ($0 ~ /^-->$/) { state = 2; next } print > (base ".checks"); next }
  state == 2 { if ($0 != "```sh") fail("a recipe-test comment must be followed by a ```sh block"); state = 3; printf "" > (base ".sh"); next }
  state == 3 { if ($0 == "```") { state = 0; next } print > (base ".sh"); next }
  END { if (!bad && state != 0) fail("unfinished recipe " name) }
' "$SOURCE/README.md"
ls "$WORK"/recipes/*.sh >/dev/null 2>&1 || { echo "FAIL: no recipes marked in README.md"; exit 1; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for script in "$WORK"/recipes/*.sh; do
  name=$(basename "$script" .sh)
  name=${name#*-}
  checks=${script%.sh}.checks
  want_status=0
  if grep -q '^status: ' "$checks"; then want_status=$(sed -n 's/^status: //p' "$checks"); fi
  status=0
  (cd "$WORK/run" && HOME="$WORK/home" timeout --kill-after=10 300 bash -e "$script" \
     >"$WORK/$name.out" 2>"$WORK/$name.err") || status=$?
  details="--- stdout:
$(cat "$WORK/$name.out")
--- stderr:
$(tail -n 40 "$WORK/$name.err")"
  [ "$status" -eq "$want_status" ] || { fail "$name: exit status $status, not $want_status
$details"; continue; }
  if grep -q '^stdout: json$' "$checks"; then
    python3 -c 'import json, sys; json.load(sys.stdin)' <"$WORK/$name.out" 2>/dev/null ||
      fail "$name: standard output is not one JSON document
$details"
  fi
  while IFS= read -r want; do
    grep -qF -- "$want" "$WORK/$name.out" || fail "$name: standard output lacks '$want'
$details"
  done < <(sed -n 's/^stdout has: //p' "$checks")
  echo "recipe $name: ok"
done
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
