"""For each line of standard input: the 16 bytes of the UUID in hex, or "invalid" when the line is not a UUID in its
canonical 8-4-4-4-12 form (either case)."""
import sys
import uuid

for line in sys.stdin.read().splitlines():
    try:
        parsed = uuid.UUID(line)
        print(parsed.bytes.hex() if str(parsed) == line.lower() else "invalid")
    except ValueError:
        print("invalid")
