# Prints a JSON record of a directory tree as Python's os.walk sees it: every directory (relative, "." for the top)
# and every file with its size and SHA-256 (hashlib). Links are listed as links and not followed.
import hashlib
import json
import os
import sys

root = sys.argv[1]
dirs, files, links = [], {}, []
for top, subdirs, names in os.walk(root):
    subdirs.sort()
    rel = os.path.relpath(top, root)
    dirs.append(rel)
    for name in sorted(names):
        path = os.path.join(top, name)
        key = os.path.normpath(os.path.join(rel, name))
        if os.path.islink(path):
            links.append(key)
            continue
        with open(path, "rb") as f:
            files[key] = [os.path.getsize(path), hashlib.sha256(f.read()).hexdigest()]
print(json.dumps({"dirs": sorted(dirs), "files": files, "links": sorted(links)}, sort_keys=True))
