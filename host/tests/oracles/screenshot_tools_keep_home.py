"""Runs screenshot tools twice each under a virtual X server, with a HOME, runtime and temporary folder given, and
fails when a run leaves anything in those folders (the core's files belong in the run's own folders), when a run
fails, or when the second run writes other pictures than the first.

    screenshot_tools_keep_home.py WITH_XVFB TOOL..."""
import os
import subprocess
import sys
import tempfile


def listing(folder):
    """Every path under `folder`, relative to it."""
    found = []
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            found.append(os.path.relpath(os.path.join(parent, name), folder))
    return sorted(found)


def main():
    with_xvfb, tools = sys.argv[1], sys.argv[2:]
    if not tools:
        raise SystemExit("screenshot_tools_keep_home: no tools given")
    failures = []
    with tempfile.TemporaryDirectory(prefix="velmora-keep-home-") as work:
        for tool in tools:
            name = os.path.basename(tool)
            # The same given folders for both runs of a tool, apart from the other tools'.
            given = {}
            for folder in ("home", "runtime", "tmp"):
                given[folder] = os.path.join(work, name + "." + folder)
                os.mkdir(given[folder], 0o700)
            env = dict(os.environ, QT_QPA_PLATFORM="xcb", HOME=given["home"], XDG_RUNTIME_DIR=given["runtime"],
                       TMPDIR=given["tmp"])
            env.pop("DISPLAY", None)
            pictures = []
            for run_number in (1, 2):
                out = os.path.join(work, f"{name}.{run_number}")
                os.mkdir(out)
                run = subprocess.run([sys.executable, with_xvfb, "--screen", "1600x1000x24", tool, out], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
                if run.returncode != 0:
                    failures.append(f"{name} run {run_number}: exit code {run.returncode}: "
                                    f"{run.stderr.decode(errors='replace')[-2000:]}")
                for folder, path in given.items():
                    left = listing(path)
                    if left:
                        failures.append(f"{name} run {run_number} left in the given {folder}: {left[:10]}")
                pictures.append(listing(out))
            if not pictures[0]:
                failures.append(f"{name}: wrote no picture")
            if pictures[0] != pictures[1]:
                failures.append(f"{name}: the second run wrote {pictures[1]}, the first {pictures[0]}")
            print(f"{name}: {len(pictures[0])} pictures, twice", flush=True)
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
