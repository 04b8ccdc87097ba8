#!/usr/bin/env bash
# Fails when C++ code outside libs/async/ uses Asio's timers or awaitable operators directly. Time belongs to the
# runtime: code takes a velmora::async::Clock and uses its sleep, timeout, select and join, so that a ManualClock
# drives it in tests. Lists every file:line that breaks the rule and exits 1; exits 0 when there is none.
#
# Usage: scripts/check-raw-timers.sh [source-dir]   (default: the repository this script is in)
set -euo pipefail

root=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"}
cd "$root"

pattern='\b(steady_timer|system_timer|deadline_timer|high_resolution_timer|basic_waitable_timer|awaitable_operators)\b'
cpp_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.cxx' '*.hxx' '*.ipp' '*.inl'
  else
    # A source tree without git (an unpacked archive): every C++ file below the root, build folders aside.
    find . \( -path ./build -o -path './build-*' -o -path ./.git \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' -o -name '*.cxx' -o -name '*.hxx' \
      -o -name '*.ipp' -o -name '*.inl' \) -print0 | sed -z 's|^\./||'
  fi
}

found=$(cpp_files | grep -zv '^libs/async/' | xargs -0 -r grep -nHE "$pattern" || true)
if [ -n "$found" ]; then
  echo "check-raw-timers: Asio timers or awaitable operators outside libs/async (use velmora::async's Clock," >&2
  echo "sleep, timeout, select or join instead):" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-raw-timers: no raw timers outside libs/async"
