#!/usr/bin/env bash
# Renders the main screens to PNG files under a virtual X server, for review.
set -euo pipefail
build=$1
out="$build/screenshots"
mkdir -p "$out"
shopt -s nullglob
tools=("$build"/bin/*-screenshots)
if [ "${#tools[@]}" -eq 0 ]; then
  echo "screenshots: no screens register a screenshot tool yet" >&2
  exit 0
fi
for tool in "${tools[@]}"; do
  xvfb-run -a -s "-screen 0 1600x1000x24" "$tool" "$out"
done
echo "screenshots written to $out"
