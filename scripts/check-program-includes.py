#!/usr/bin/env python3
"""Fails when C++ code includes a header of a program whose folder it is not in.

Each program's public headers sit under an include root of its own; a file outside that program's folder names
such a header only where an allowance below says so. What two programs share lives in libs/, and libs/ stands
below every program: it includes no program's headers and none of the platform stand-ins'.

    header prefix       home folder   also allowed in
    tarnwick/           node/         (nowhere else)
    service/            service/      platform/libparlane/: the configuration store (service/config/), which the
                                      stand-in core keeps its options in, and the service's IPC channel
                                      (service/ipc/, service/platform_macos/main_channel_platform.hpp), which the
                                      core's agent and helper modes serve and call; the permission probes
                                      (service/platform_macos/permission_probes.hpp), whose grants the core's
                                      readiness keys report; the device-authorisation
                                      records (service/device_auth/, service/pairing/, service/file_progress/,
                                      service/history/), one copy per process, which the core's agent fills;
                                      the switch-grant registration (service/rvks_http/switch_grant.hpp), which
                                      the agent starts for each side-switch code it hands out
    velmora/host/       host/         (nowhere else)
    velmora/ui/         ui/           host/ and platform/ui_engine/: the UI's floor, velmora/ui/runtime/ (method
                                      channels, observables, schedulers); host/ also: the names both sides agree on
                                      (velmora/ui/consts/) and the App library's entry point
                                      (velmora/ui/app_entry.hpp), through which the host loads the user interface;
                                      platform/libparlane/tests/: the bridge's test fixtures (velmora/ui/bridge/) and
                                      the manual scheduler, since the core is tested through the binding the UI uses
    velmora/platform/   platform/     not in libs/ (elsewhere the stand-ins are what programs stand on)

Relative includes ("../x.hpp") are resolved against the including file and must stay inside its top folder.
Lists every file:line that breaks a rule and exits 1; exits 0 when there is none.

Usage: scripts/check-program-includes.py [source-dir]   (default: the repository this script is in)
"""

import os
import re
import subprocess
import sys

SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".cxx", ".hxx", ".ipp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# (header prefix, home folder, [(folder of the including file, allowed header prefix), ...])
RULES = [
    ("tarnwick/", "node/", []),
    ("service/", "service/", [
        ("platform/libparlane/", "service/config/"),
        ("platform/libparlane/", "service/ipc/"),
        ("platform/libparlane/", "service/platform_macos/main_channel_platform.hpp"),
        ("platform/libparlane/", "service/platform_macos/permission_probes.hpp"),
        ("platform/libparlane/", "service/device_auth/"),
        ("platform/libparlane/", "service/pairing/"),
        ("platform/libparlane/", "service/file_progress/"),
        ("platform/libparlane/", "service/history/"),
        ("platform/libparlane/", "service/rvks_http/switch_grant.hpp"),
    ]),
    ("velmora/host/", "host/", []),
    ("velmora/ui/", "ui/", [
        ("host/", "velmora/ui/runtime/"),
        ("host/", "velmora/ui/consts/"),
        ("host/", "velmora/ui/app_entry.hpp"),
        ("platform/ui_engine/", "velmora/ui/runtime/"),
        ("platform/libparlane/tests/", "velmora/ui/bridge/"),
        ("platform/libparlane/tests/", "velmora/ui/runtime/manual_scheduler.hpp"),
    ]),
]
# libs/ includes none of these, whatever the rules above allow elsewhere.
LIBS_FORBIDDEN = ("tarnwick/", "service/", "velmora/host/", "velmora/ui/", "velmora/platform/")


def cpp_files(root):
    try:
        # Tracked files and new ones not yet added (ignored ones, such as build folders, aside).
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             check=True, capture_output=True).stdout
        names = [n for n in out.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        # A source tree without git (an unpacked archive): every file below the root, build folders aside.
        names = []
        for top, dirs, files in os.walk(root):
            rel_top = os.path.relpath(top, root)
            dirs[:] = [d for d in dirs if not (rel_top == "." and (d == ".git" or d == "build" or
                                                                    d.startswith("build-")))]
            names.extend(os.path.normpath(os.path.join(rel_top, f)) for f in files)
    return sorted(n for n in names if n.endswith(SUFFIXES))


def violation(path, header):
    """The rule `header`, included by the file `path` (relative to the root), breaks; None when it breaks none."""
    if path.startswith("libs/"):
        for prefix in LIBS_FORBIDDEN:
            if header.startswith(prefix):
                return f"libs/ includes a program's or stand-in's header ({prefix})"
        return None
    for prefix, home, allowed in RULES:
        if not header.startswith(prefix) or path.startswith(home):
            continue
        if any(path.startswith(folder) and header.startswith(allowed_prefix) for folder, allowed_prefix in allowed):
            return None
        return f"{prefix} headers belong to {home}"
    return None


def relative_violation(path, header):
    """A relative include that leaves the including file's top folder."""
    if not header.startswith("../"):
        return None
    target = os.path.normpath(os.path.join(os.path.dirname(path), header))
    top = path.split("/", 1)[0]
    if target.startswith("../") or target.split("/", 1)[0] != top:
        return f"relative include leaves {top}/ (reaches {target})"
    return None


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = []
    for path in cpp_files(root):
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError as e:
            found.append(f"{path}: cannot read: {e}")
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header = m.group(2).strip()
            reason = relative_violation(path, header) or violation(path, header)
            if reason:
                found.append(f"{path}:{number}: {line.strip()}  [{reason}]")
    if found:
        print("check-program-includes: includes that cross from one program into another's folder (what two "
              "programs share goes to libs/):", file=sys.stderr)
        for entry in found:
            print(entry, file=sys.stderr)
        return 1
    print("check-program-includes: no include crosses between programs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
