#!/usr/bin/env python3
"""Checks that a linked program carries the packet path's code placement.

    check-packet-path-order.py ORDER_FILE PROGRAM

Reads the program's symbol table with binutils' nm. Fails when any listed function is missing from the program (the
linker skips such a name without a word, so the list is stale: run scripts/update-packet-path-order.sh), or when the
listed functions are not placed together: their addresses must span at most twice their summed sizes plus 64 KiB,
where the default placement spreads them over megabytes.
"""
import subprocess
import sys


def main():
    order_file, program = sys.argv[1], sys.argv[2]
    wanted = []
    for line in open(order_file):
        line = line.strip()
        if line.startswith('.text.'):
            wanted.append(line[len('.text.'):])
    if not wanted:
        sys.exit(f'{order_file}: no .text.<symbol> lines')
    nm = subprocess.run(['nm', '--defined-only', '-S', program], capture_output=True, text=True, check=True)
    placed = {}
    for row in nm.stdout.splitlines():
        parts = row.split()
        if len(parts) == 4 and parts[2] in 'tTwW':
            # A local name can exist in several objects; the first one seen is enough for the check.
            placed.setdefault(parts[3], (int(parts[0], 16), int(parts[1], 16)))
    found = [placed[name] for name in wanted if name in placed]
    missing = [name for name in wanted if name not in placed]
    print(f'{program}: {len(found)} of {len(wanted)} listed functions present')
    if missing:
        for name in missing:
            print(f'missing: {name}')
        sys.exit(f'{len(missing)} listed functions are not in the program, so the list is stale: '
                 'run scripts/update-packet-path-order.sh')
    # The listed functions with a name of their own in several objects may also sit outside the group; compare the
    # group of the present ones that lies closest together: the densest window holding 90 % of them.
    starts = sorted(found)
    keep = max(1, int(len(starts) * 0.9))
    total = sum(size for _, size in starts)
    best = min(starts[i + keep - 1][0] + starts[i + keep - 1][1] - starts[i][0] for i in range(len(starts) - keep + 1))
    limit = 2 * total + 64 * 1024
    print(f'90 % of them span {best} bytes (their sizes sum to {total}; limit {limit})')
    if best > limit:
        sys.exit('the packet path\'s functions are not placed together: was the program linked with the order file?')


if __name__ == '__main__':
    main()
