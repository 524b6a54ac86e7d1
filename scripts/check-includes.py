#!/usr/bin/env python3
"""Checks that every #include in src/ (and plugins/) names only headers of targets its own target links.

Each folder's CMakeLists.txt says `kova_library(<target> <folder>)` and `target_link_libraries(<target> ...)`; a
header "x/…" belongs to the target of folder x. A target sees itself and, through PUBLIC links, what its links see.
The toolkit and the webview engine are private to the framework, so no other folder may include them."""

import os
import re
import sys

TOOLKIT = re.compile(r'#include\s*<(gtk|gdk|webkit2|jsc|libsoup)/')
LOCAL = re.compile(r'#include\s*"([A-Za-z0-9_\-]+)/[^"]+"')


def targets(root):
    """folder name -> (target, set of linked kova targets), and target -> folder name."""
    by_folder, folder_of = {}, {}
    for base in ("src", "plugins"):
        top = os.path.join(root, base)
        if not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            cmake = os.path.join(top, name, "CMakeLists.txt")
            if not os.path.isfile(cmake):
                continue
            text = open(cmake).read()
            # The folder's own target is kova_<folder>; a folder may build helper objects beside it.
            target = "kova_" + name.replace("-", "_")
            if not re.search(r'(kova_library|add_library)\(' + target + r'\b', text):
                continue
            links = set()
            for block in re.findall(r'target_link_libraries\(' + target + r'\b([^)]*)\)', text, re.S):
                public = re.split(r'\bPRIVATE\b', block)[0] if 'PUBLIC' in block else block
                links |= set(re.findall(r'\b(kova_\w+)\b', public))
            by_folder[name] = (target, links, os.path.join(top, name))
            folder_of[target] = name
    return by_folder, folder_of


def closure(start, by_folder, folder_of):
    seen, todo = set(), [start]
    while todo:
        folder = todo.pop()
        if folder in seen or folder not in by_folder:
            continue
        seen.add(folder)
        for target in by_folder[folder][1]:
            if target in folder_of:
                todo.append(folder_of[target])
    return seen


def main(root):
    by_folder, folder_of = targets(root)
    problems = []
    for folder, (target, _, path) in sorted(by_folder.items()):
        visible = closure(folder, by_folder, folder_of)
        for name in sorted(os.listdir(path)):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            file = os.path.join(path, name)
            for number, line in enumerate(open(file, errors="replace"), 1):
                where = f"{os.path.relpath(file, root)}:{number}"
                if TOOLKIT.search(line) and folder != "framework":
                    problems.append(f"{where}: {target} includes the toolkit, which only the framework may use")
                match = LOCAL.search(line)
                if match and match.group(1) in by_folder and match.group(1) not in visible:
                    problems.append(f"{where}: {target} includes {match.group(1)}/ but does not link "
                                    f"{by_folder[match.group(1)][0]}")
    for problem in problems:
        print(problem)
    print(f"{len(by_folder)} targets checked, {len(problems)} include(s) across the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
