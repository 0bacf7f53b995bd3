#!/usr/bin/env bash
# Fuzz campaign: builds the libFuzzer targets with clang and runs each one in
# turn for SECONDS (default 60) of wall time, starting from its seeds.
#
#   scripts/fuzz.sh [SECONDS]
#
#   BUILD_DIR  build tree for the fuzz build (default: build-fuzz)
#   TARGETS    run only these targets (space-separated names, e.g. fuzz_cobs_frame)
#   NICE       niceness of the fuzzers (default: 19, the machine stays usable)
#
# Inputs that reach new code are merged, minimised, into fuzz/campaign/TARGET
# (committed, replayed by the test suite and used as the start of the next
# run). Inputs that crash land in fuzz/crashes/TARGET; once the fault is fixed,
# move each one to fuzz/corpus/TARGET so the test suite replays it for good.
# A summary line per target (wall time, CPU time, executions, crashes) is
# appended to fuzz/campaign/log.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-60}
case "$SECONDS_EACH" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
BUILD_DIR=${BUILD_DIR:-build-fuzz}
NICE=${NICE:-19}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVT_FUZZ=ON -DVT_TESTS=OFF -DVT_BENCH=OFF >/dev/null
ALL=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
TARGETS=${TARGETS:-$ALL}
# shellcheck disable=SC2086
nice -n "$NICE" cmake --build "$BUILD_DIR" --target $TARGETS

# Targets that go through a scratch file run several times faster on tmpfs.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vt-fuzz-campaign.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p fuzz/campaign
status=0
for t in $TARGETS; do
  bin="$ROOT/$BUILD_DIR/fuzz/$t"
  seeds="$ROOT/fuzz/corpus/$t"
  kept="$ROOT/fuzz/campaign/$t"
  crashes="$ROOT/fuzz/crashes/$t"
  mkdir -p "$kept" "$crashes" "$WORK/$t" "$seeds"
  before=$(find "$crashes" -type f | wc -l)
  echo "=== $t: ${SECONDS_EACH}s"
  start=$(date +%s)
  # New inputs go to the scratch folder (the first corpus argument); the seeds
  # and the kept campaign corpus are read. -fork keeps going past a crash so
  # one finding does not end the whole run.
  TIMEFORMAT="%U %S"
  cpu=$( { time nice -n "$NICE" "$bin" "$WORK/$t" "$kept" "$seeds" \
      -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -artifact_prefix="$crashes/" -print_final_stats=1 \
      >"$WORK/$t.log" 2>&1 || true; } 2>&1 )
  wall=$(( $(date +%s) - start ))
  cpu_s=$(echo "$cpu" | awk '{printf "%d", $1 + $2}')
  # The kept corpus is rebuilt as the smallest set of inputs that covers what
  # it and this run's new inputs cover, so it stays small enough to commit.
  mkdir -p "$WORK/$t.merged"
  if nice -n "$NICE" "$bin" -merge=1 "$WORK/$t.merged" "$kept" "$WORK/$t" -rss_limit_mb=2048 \
      >"$WORK/$t.merge.log" 2>&1 && [ -n "$(ls "$WORK/$t.merged")" ]; then
    find "$kept" -type f -delete
    cp "$WORK/$t.merged"/* "$kept"/
  fi
  # Fork mode reports the running total as "#N: cov: ..." lines.
  execs=$( (grep -o '^#[0-9]*' "$WORK/$t.log" || true) | tail -1 | tr -d '#')
  after=$(find "$crashes" -type f | wc -l)
  found=$((after - before))
  line="$(date -u +%FT%TZ) $t wall=${wall}s cpu=${cpu_s}s execs=${execs:-?} corpus=$(ls "$kept" | wc -l) new_crashes=$found"
  echo "$line" | tee -a fuzz/campaign/log.txt
  if [ "$found" -gt 0 ]; then
    status=1
    grep -E 'ERROR|SUMMARY|runtime error' "$WORK/$t.log" | sort | uniq -c | head -20 || true
  fi
  rmdir "$crashes" 2>/dev/null || true
done
exit $status
