#!/usr/bin/env bash
# Runs the fuzz targets of a `make fuzz` build folder, each for FUZZ_SECONDS (default 300), FUZZ_JOBS at a time
# (default 4, never more). A target's seed corpus stays as it is in the tree: what libFuzzer finds goes into
# BUILD/corpus/NAME/, crashes into BUILD/crashes/NAME/, the log into BUILD/fuzz-logs/NAME.log.
#   scripts/run-fuzz.sh BUILD [NAME...]     (no NAME: every target)
# Exit status 1 when a target crashed (its reproducer is named in the summary); copy the reproducer into the
# target's corpus folder once the fault is mended, so that the replay test keeps it mended.
set -euo pipefail

build=${1:?usage: run-fuzz.sh BUILD_DIR [NAME...]}
shift
manifest="$build/fuzz/targets.txt"
[ -f "$manifest" ] || { echo "run-fuzz: no $manifest (configure with make fuzz first)" >&2; exit 2; }
seconds=${FUZZ_SECONDS:-300}
jobs=${FUZZ_JOBS:-4}
if [ "$jobs" -gt 4 ]; then jobs=4; fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi

declare -A wanted=()
for n in "$@"; do wanted[$n]=1; done

names=()
declare -A binary=() seeds=() dict=() max_len=()
while IFS='|' read -r name bin corpus dictionary len; do
  [ -n "$name" ] || continue
  if [ "${#wanted[@]}" -gt 0 ] && [ -z "${wanted[$name]:-}" ]; then continue; fi
  names+=("$name")
  binary[$name]=$bin seeds[$name]=$corpus dict[$name]=$dictionary max_len[$name]=$len
done <"$manifest"
for n in "$@"; do
  [ -n "${binary[$n]:-}" ] || { echo "run-fuzz: no fuzz target $n" >&2; exit 2; }
done
[ "${#names[@]}" -gt 0 ] || { echo "run-fuzz: no fuzz targets in $manifest" >&2; exit 2; }

mkdir -p "$build/corpus" "$build/crashes" "$build/fuzz-logs"

run_one() {
  local name=$1
  local work="$build/corpus/$name" crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$crashes/")
  [ -n "${dict[$name]}" ] && args+=(-dict="${dict[$name]}")
  [ "${max_len[$name]:-0}" != 0 ] && args+=(-max_len="${max_len[$name]}")
  # New inputs go into the first folder; the seeds are read from the second.
  local rc=0
  "${binary[$name]}" "${args[@]}" "$work" "${seeds[$name]}" >"$build/fuzz-logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$build/fuzz-logs/$name.status"
}

echo "run-fuzz: ${#names[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for name in "${names[@]}"; do
  rm -f "$build/fuzz-logs/$name.status"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

declare -A status=()
for name in "${names[@]}"; do
  status[$name]=$(cat "$build/fuzz-logs/$name.status" 2>/dev/null || echo "unknown")
done

failed=0
for name in "${names[@]}"; do
  log="$build/fuzz-logs/$name.log"
  figures=$(grep -E '^#[0-9]+[[:space:]].*cov: ' "$log" | tail -n 1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/runs=\1 /' || true)
  corpus_size=$(find "$build/corpus/$name" "${seeds[$name]}" -type f | wc -l)
  if [ "${status[$name]}" = 0 ]; then
    echo "ok    $name: $figures (corpus files: $corpus_size)"
  else
    failed=1
    artifact=$(grep -Eo 'Test unit written to [^ ]+' "$log" | tail -n 1 | sed 's/Test unit written to //' || true)
    echo "CRASH $name: exit ${status[$name]}, ${artifact:-no reproducer written}, log $log"
  fi
done
exit "$failed"
