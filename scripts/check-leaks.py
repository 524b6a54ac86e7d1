#!/usr/bin/env python3
"""Reads the sanitizer reports of a run and fails on any memory error, and on any leak allocated from our own code.

The toolkit and the font stack keep caches they never free; those leaks have only library frames below the event
loop, or they are made on the first call that needs them, whoever makes it: those are the process-wide singletons
below. A leak with one of our functions on its allocation stack (other than the loop driver itself) and no such
singleton on it is ours."""

import glob
import os
import re
import sys

DRIVERS = {"kova::framework::Application::run()"}
# Made once per process and kept until it ends: GIO's virtual file system with its modules, type classes, quarks.
SINGLETONS = {"g_vfs_get_default", "g_io_modules_scan_all_in_directory_with_scope", "g_type_class_ref",
              "g_quark_from_string", "g_quark_from_static_string"}


def our_leaks(text):
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak)", text):
        if not re.match(r"(Direct|Indirect) leak", block):
            continue
        frames = re.findall(r"#\d+ 0x[0-9a-f]+ in (\S+)", block)
        if any(f in SINGLETONS for f in frames):
            continue
        if any(f.startswith("kova::") and f not in DRIVERS for f in frames):
            yield block


# The run ends with status 0 whatever the sanitizer found, so its reports are the only word on a use after free.
MEMORY_ERROR = re.compile(r"^=+\d+=+ERROR: AddressSanitizer: .*$", re.M)


def main(folder):
    reports = glob.glob(os.path.join(folder, "report*"))
    if not reports:
        print(f"no leak report in {folder}: did the run start?")
        return 1
    texts = [open(path, errors="replace").read() for path in reports]
    errors = [error for text in texts for error in MEMORY_ERROR.findall(text)]
    for error in errors[:10]:
        print(error)
    found = [leak for text in texts for leak in our_leaks(text)]
    for leak in found[:10]:
        print(leak.strip() + "\n")
    print(f"{len(errors)} memory error(s) and {len(found)} leak(s) from our code in {len(reports)} report(s)")
    return 1 if errors or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
