#!/usr/bin/env bash
# Runs every benchmark executable the build produced; each prints its ratios against its in-run reference.
set -euo pipefail
dir=$1
shopt -s nullglob
ran=0
for bench in "$dir"/*; do
  [ -x "$bench" ] && [ -f "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "run-benchmarks: no benchmarks were built in $dir" >&2
  exit 1
fi
