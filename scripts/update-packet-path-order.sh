#!/bin/bash
# Rewrites node/tarnwick/packet_path_order.txt: the functions a ping runs on the mesh benchmark's two node threads,
# most instructions first, as the section names the linker orders (see cmake/VelmoraCodeOrder.cmake).
#
#   scripts/update-packet-path-order.sh [BUILD_DIR]   (default build; needs valgrind, root for the namespaces)
#
# The benchmark runs under callgrind with instrumentation off; it is switched on while the first ping the benchmark
# starts is alive, so start-up, iperf3 and teardown are not counted.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
bench="$(realpath -m "$build/bench/tarnwick_mesh_throughput_bench")"
out="$root/node/tarnwick/packet_path_order.txt"
[ -x "$bench" ] || { echo "no benchmark at $bench (build the target tarnwick_mesh_throughput_bench)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --demangle=no \
  --callgrind-out-file="$work/cg.%p" "$bench" --benchmark_filter=MeshUdpTunnel > "$work/bench.log" 2>&1 &
vpid=$!
# A ping of this benchmark: a descendant of the process under callgrind.
own_ping() {
  local p q
  for p in $(pgrep -x ping || true); do
    q=$p
    while [ "$q" -gt 1 ]; do
      [ "$q" = "$vpid" ] && { echo "$p"; return; }
      q=$(awk '/^PPid/{print $2}' "/proc/$q/status" 2>/dev/null || echo 1)
    done
  done
}
deadline=$((SECONDS + 600))
until [ -n "$(own_ping)" ]; do
  kill -0 "$vpid" 2>/dev/null || { cat "$work/bench.log" >&2; echo "the benchmark ended before a ping" >&2; exit 1; }
  [ $SECONDS -lt $deadline ] || { echo "no ping within 600 s" >&2; exit 1; }
  sleep 0.2
done
callgrind_control -i on "$vpid" > /dev/null
while [ -n "$(own_ping)" ]; do sleep 0.2; done
callgrind_control -d "$vpid" > /dev/null
callgrind_control -i off "$vpid" > /dev/null
wait "$vpid"

# Thread 1 is the benchmark's main thread (its ping output parsing); the node threads run the packet path.
python3 - "$bench" "$out" $(ls "$work"/cg.*.1-* | grep -v -- '-01$') <<'EOF'
import collections, re, sys
bench, out, files = sys.argv[1], sys.argv[2], sys.argv[3:]
# Per thread: the benchmark binary's functions with their own instruction counts.
threads = []
for path in files:
    names, ob, fn, skip = {}, None, None, False
    cost = collections.Counter()
    def name(kind, text):
        m = re.match(r'\((\d+)\)\s*(.*)', text.strip())
        if not m:
            return text.strip()
        if m.group(2):
            names[(kind, m.group(1))] = m.group(2)
        return names.get((kind, m.group(1)))
    for line in open(path):
        if line.startswith('ob='): ob = name('ob', line[3:])
        elif line.startswith('cob='): name('ob', line[4:])
        elif line.startswith('fn='): fn = name('fn', line[3:])
        elif line.startswith('cfn='): name('fn', line[4:])
        elif line.startswith('calls='): skip = True
        elif line[:1].isdigit() or line[:1] in '+-*':
            if skip:  # the inclusive cost of a call, not this function's own
                skip = False
                continue
            parts = line.split()
            if len(parts) > 1 and ob == bench:
                cost[fn] += int(parts[1])
    threads.append(cost)
total = collections.Counter()
for t in threads:
    total.update(t)
with open(out, 'w') as f:
    for fn, _ in sorted(total.items(), key=lambda kv: (-kv[1], kv[0])):
        # A split-off cold part stays where the compiler put it.
        if fn.endswith('.cold'):
            continue
        f.write('.text.%s\n' % fn)
        # A complete-object constructor or destructor is an alias of the base-object one, whose name the section
        # carries.
        base = re.sub(r'([CD])1E', r'\g<1>2E', fn, count=1)
        if base != fn and base not in total:
            f.write('.text.%s\n' % base)
print('%s: %d functions' % (out, sum(1 for fn in total if not fn.endswith('.cold'))))
EOF
