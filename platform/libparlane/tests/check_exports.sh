#!/bin/bash
# The stand-in core exports its C interface and test backdoor only: binutils' nm lists the dynamic symbols, and any
# C++ symbol (a mangled _Z name) among them fails the check.
set -euo pipefail
library="$1"
[ -f "$library" ] || { echo "no core library at $library" >&2; exit 1; }
symbols=$(nm -D --defined-only "$library" | awk '{print $3}')
[ -n "$symbols" ] || { echo "nm listed no symbols of $library" >&2; exit 1; }
grep -q '^wire_session_start$' <<<"$symbols" || { echo "wire_session_start is not exported" >&2; exit 1; }
leaked=$(grep '^_Z' <<<"$symbols" || true)
if [ -n "$leaked" ]; then
  echo "C++ symbols exported by $library:" >&2
  echo "$leaked" | head -20 >&2
  exit 1
fi
unexpected=$(grep -vE '^(wire_|parlane_test_|new_|free_WireSyncReturn$|store_ui_post_cobject$|session_get_rgba$|handle_applicationShouldOpenUntitledFile$|parlane_core_main$)' <<<"$symbols" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports: $unexpected" >&2
  exit 1
fi
echo "$(wc -l <<<"$symbols") exports, all of the core's interface"
