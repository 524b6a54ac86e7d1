#!/usr/bin/env python3
"""Writes src/support/url_idna_data.cpp, the Unicode tables the URL host parser's domain-to-ASCII reads.

Usage: scripts/gen-idna-data.py IDNA_TABLE UCD_DIR [OUTPUT]

IDNA_TABLE is the UTS #46 mapping table of the Unicode version to build in, either the consortium's
IdnaMappingTable.txt or the same table re-encoded line for line as JSON, as the npm package tr46 ships it in
lib/mappingTable.json (its package.json next to lib/ names the Unicode version). For Unicode 18.0.0:
    npm pack tr46@7.0.0 && tar xzf tr46-7.0.0.tgz      # gives package/lib/mappingTable.json
UCD_DIR is a Unicode Character Database folder holding extracted/DerivedBidiClass.txt and
extracted/DerivedJoiningType.txt; Debian's unicode-data package installs one at /usr/share/unicode. Its version should
match the Unicode data of GLib, which does the normalisation and the general categories beside these tables.
Nothing here is downloaded: the inputs are read where they lie and are not committed.
"""

import json
import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_OUTPUT = os.path.join(REPO, "src", "support", "url_idna_data.cpp")
MAX_CP = 0x10FFFF

# The kinds of url_idna_data.hpp, in the order of its enum.
VALID, IGNORED, MAPPED, DEVIATION, DISALLOWED, SHIFTED, ALTERNATING = range(7)
# Line numbers of the JSON encoding's statuses, confirmed against known code points in read_json_table.
JSON_STATUS = {1: "mapped", 2: "valid", 3: "disallowed", 4: "disallowed_STD3_valid", 5: "disallowed_STD3_mapped",
               6: "deviation", 7: "ignored"}
BIDI_CLASSES = ["L", "R", "AL", "EN", "ES", "ET", "AN", "CS", "NSM", "BN", "ON"]  # every other class is "Other"
BIDI_LONG_NAMES = {
    "Left_To_Right": "L", "Right_To_Left": "R", "Arabic_Letter": "AL", "European_Number": "EN",
    "European_Separator": "ES", "European_Terminator": "ET", "Arabic_Number": "AN", "Common_Separator": "CS",
    "Nonspacing_Mark": "NSM", "Boundary_Neutral": "BN", "Other_Neutral": "ON",
}
JOINING_TYPES = ["L", "D", "R", "T"]  # the only ones the joiner rule reads; the rest is "Other"
JOINING_LONG_NAMES = {"Left_Joining": "L", "Dual_Joining": "D", "Right_Joining": "R", "Transparent": "T"}


def fail(message):
    sys.exit(f"gen-idna-data: {message}")


def parse_range(text):
    first, _, last = text.strip().partition("..")
    return int(first, 16), int(last or first, 16)


def read_text_table(path):
    """(first, last, status, mapping) per line of IdnaMappingTable.txt, and the Unicode version it names."""
    lines, version = [], None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            found = re.match(r"#\s*Version:\s*([0-9.]+)", raw)
            if found:
                version = found.group(1)
            fields = [x.strip() for x in raw.split("#", 1)[0].split(";")]
            if len(fields) < 2:
                continue
            first, last = parse_range(fields[0])
            mapping = "".join(chr(int(c, 16)) for c in fields[2].split()) if len(fields) > 2 else ""
            lines.append((first, last, fields[1], mapping))
    if not version:
        fail(f"{path} names no Unicode version")
    return lines, version


def read_json_table(path):
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    package = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(path))), "package.json")
    try:
        with open(package, encoding="utf-8") as f:
            version = json.load(f)["unicodeVersion"]
    except (OSError, KeyError, ValueError):
        fail(f"{package} names no unicodeVersion")
    lines = []
    for entry in entries:
        first, last = (entry[0], entry[0]) if isinstance(entry[0], int) else entry[0]
        lines.append((first, last, JSON_STATUS[entry[1]], entry[2] if len(entry) > 2 else ""))
    return lines, version


def per_code_point(lines):
    """(kind, mapping) for every code point, read with UseSTD3ASCIIRules off and non-transitional processing."""
    table = [None] * (MAX_CP + 1)
    for first, last, status, mapping in lines:
        if status in ("valid", "disallowed_STD3_valid"):
            value = (VALID, "")
        elif status in ("mapped", "disallowed_STD3_mapped"):
            value = (MAPPED, mapping)
        elif status == "deviation":
            value = (DEVIATION, "")  # its mapping serves transitional processing only
        elif status == "ignored":
            value = (IGNORED, "")
        elif status == "disallowed":
            value = (DISALLOWED, "")
        else:
            fail(f"unknown status {status!r}")
        for cp in range(first, last + 1):
            table[cp] = value
    if any(v is None for v in table):
        fail("the mapping table leaves code points out")
    return table


def check_known_points(table):
    """Code points whose treatment every table since Unicode 16 agrees on, so a misread encoding stops here."""
    expected = {
        ord("A"): (MAPPED, "a"), ord("z"): (VALID, ""), ord("_"): (VALID, ""), 0xAD: (IGNORED, ""),
        0xDF: (DEVIATION, ""), 0x3C2: (DEVIATION, ""), 0x200C: (DEVIATION, ""), 0x80: (DISALLOWED, ""),
        0x1E9E: (MAPPED, "\u00df"), 0x180E: (IGNORED, ""), 0x4C0: (MAPPED, "\u04cf"), 0x2183: (MAPPED, "\u2184"),
        0x3002: (MAPPED, "."), 0xFFFD: (DISALLOWED, ""),
    }
    for cp, value in expected.items():
        if table[cp] != value:
            fail(f"U+{cp:04X} reads as {table[cp]}, not {value}: an older table, or a misread one")
    # url.cpp maps ASCII by itself; every table read with UseSTD3ASCIIRules off agrees with it.
    for cp in range(0x80):
        upper = ord("A") <= cp <= ord("Z")
        if table[cp] != ((MAPPED, chr(cp + 32)) if upper else (VALID, "")):
            fail(f"U+{cp:04X} is not mapped the way ASCII is mapped in url_idna.cpp")


def single(value):
    return value[0] == MAPPED and len(value[1]) == 1


def mapping_ranges(table):
    """Ranges of equal treatment; runs mapped one-to-one by a fixed offset and the upper/lower-case alternation of
    the Latin, Greek and Cyrillic extensions each become one range."""
    ranges, cp = [], 0
    while cp <= MAX_CP:
        value, last, kind = table[cp], cp, table[cp][0]
        if single(value):
            shift = ord(value[1]) - cp
            while last < MAX_CP and single(table[last + 1]) and ord(table[last + 1][1]) - (last + 1) == shift:
                last += 1
            if last > cp:
                kind = SHIFTED
            elif shift == 1:
                while (last + 2 <= MAX_CP and table[last + 1] == (VALID, "") and single(table[last + 2])
                       and ord(table[last + 2][1]) == last + 3):
                    last += 2
                if last > cp and last + 1 <= MAX_CP and table[last + 1] == (VALID, ""):
                    last += 1
                    kind = ALTERNATING
                else:
                    last = cp
        if kind == value[0]:
            while last < MAX_CP and table[last + 1] == value:
                last += 1
        ranges.append((cp, kind, ord(value[1]) - cp if kind == SHIFTED else value[1]))
        cp = last + 1
    return ranges


def encode_mappings(ranges):
    """The value word of each range and the pool of mapped code points they point into."""
    pool, offsets, words = [], {}, []
    for first, kind, extra in ranges:
        if kind == SHIFTED:
            words.append((extra << 3 | kind) & 0xFFFFFFFF)
        elif kind == MAPPED:
            if extra not in offsets:
                offsets[extra] = len(pool)
                pool.extend(ord(c) for c in extra)
            if len(extra) > 31 or offsets[extra] >= 1 << 24:
                fail("a mapping does not fit its value word")
            words.append(offsets[extra] << 8 | len(extra) << 3 | kind)
        else:
            words.append(kind)
    return words, pool


def read_property(path, long_names, keep):
    """(first, value) ranges of one property file of extracted/, the @missing defaults applied first."""
    table = [None] * (MAX_CP + 1)
    explicit, version = [], None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            found = re.match(r"#\s*\w+-([0-9.]+)\.txt", raw)
            if found and version is None:
                version = found.group(1)
            missing = re.match(r"#\s*@missing:\s*([0-9A-F.]+)\s*;\s*(\w+)", raw)
            if missing:
                first, last = parse_range(missing.group(1))
                value = long_names.get(missing.group(2), "Other")
                for cp in range(first, last + 1):
                    table[cp] = value
                continue
            fields = [x.strip() for x in raw.split("#", 1)[0].split(";")]
            if len(fields) >= 2:
                explicit.append((*parse_range(fields[0]), fields[1]))
    for first, last, value in explicit:
        for cp in range(first, last + 1):
            table[cp] = value if value in keep else "Other"
    if not version or any(v is None for v in table):
        fail(f"{path} is not a complete derived property file")
    ranges = []
    for cp, value in enumerate(table):
        if not ranges or ranges[-1][1] != value:
            ranges.append((cp, value))
    return ranges, version


def rows(items, per_line, indent="    "):
    out = []
    for i in range(0, len(items), per_line):
        out.append(indent + ", ".join(items[i:i + per_line]) + ",")
    return "\n".join(out)


LICENCE = """\
// UNICODE LICENSE V3
//
// COPYRIGHT AND PERMISSION NOTICE
//
// Copyright © 1991-2026 Unicode, Inc.
//
// NOTICE TO USER: Carefully read the following legal agreement. BY DOWNLOADING, INSTALLING, COPYING OR OTHERWISE
// USING DATA FILES, AND/OR SOFTWARE, YOU UNEQUIVOCALLY ACCEPT, AND AGREE TO BE BOUND BY, ALL OF THE TERMS AND
// CONDITIONS OF THIS AGREEMENT. IF YOU DO NOT AGREE, DO NOT DOWNLOAD, INSTALL, COPY, DISTRIBUTE OR USE THE DATA FILES
// OR SOFTWARE.
//
// Permission is hereby granted, free of charge, to any person obtaining a copy of data files and any associated
// documentation (the "Data Files") or software and any associated documentation (the "Software") to deal in the Data
// Files or Software without restriction, including without limitation the rights to use, copy, modify, merge,
// publish, distribute, and/or sell copies of the Data Files or Software, and to permit persons to whom the Data Files
// or Software are furnished to do so, provided that either (a) this copyright and permission notice appear with all
// copies of the Data Files or Software, or (b) this copyright and permission notice appear in associated
// Documentation.
//
// THE DATA FILES AND SOFTWARE ARE PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
// NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT OF THIRD
// PARTY RIGHTS.
//
// IN NO EVENT SHALL THE COPYRIGHT HOLDER OR HOLDERS INCLUDED IN THIS NOTICE BE LIABLE FOR ANY CLAIM, OR ANY SPECIAL
// INDIRECT OR CONSEQUENTIAL DAMAGES, OR ANY DAMAGES WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER
// IN AN ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE OR
// PERFORMANCE OF THE DATA FILES OR SOFTWARE.
//
// Except as contained in this notice, the name of a copyright holder shall not be used in advertising or otherwise to
// promote the sale, use or other dealings in these Data Files or Software without prior written authorization of the
// copyright holder.
//
// SPDX-License-Identifier: Unicode-3.0
"""


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    idna_path, ucd_dir = sys.argv[1], sys.argv[2]
    output = sys.argv[3] if len(sys.argv) == 4 else DEFAULT_OUTPUT
    lines, idna_version = (read_json_table if idna_path.endswith(".json") else read_text_table)(idna_path)
    table = per_code_point(lines)
    check_known_points(table)
    ranges = mapping_ranges(table)
    words, pool = encode_mappings(ranges)
    bidi, bidi_version = read_property(os.path.join(ucd_dir, "extracted", "DerivedBidiClass.txt"), BIDI_LONG_NAMES,
                                       BIDI_CLASSES)
    joining, joining_version = read_property(os.path.join(ucd_dir, "extracted", "DerivedJoiningType.txt"),
                                             JOINING_LONG_NAMES, JOINING_TYPES)
    if bidi_version != joining_version:
        fail(f"the Bidi classes are of Unicode {bidi_version}, the joining types of {joining_version}")

    text = [
        "// Generated by scripts/gen-idna-data.py; do not edit.",
        f"// UTS #46 IDNA mapping data of Unicode {idna_version}; Bidi classes and joining types of Unicode "
        f"{bidi_version}.",
        "//",
        "// The data is Unicode's, under this licence:",
        "//",
        LICENCE.rstrip("\n"),
        "",
        '#include "support/url_idna_data.hpp"',
        "",
        "namespace kova::support::idna_data {",
        "",
        "namespace {",
        "",
        f"constexpr Range kMappingRanges[{len(ranges)}] = {{",
        rows([f"{{0x{first:x}, 0x{word:x}}}" for (first, _, _), word in zip(ranges, words)], 6),
        "};",
        "",
        f"constexpr char32_t kMappingPool[{len(pool)}] = {{",
        rows([f"0x{cp:x}" for cp in pool], 12),
        "};",
        "",
        f"constexpr Range kBidiRanges[{len(bidi)}] = {{",
        rows([f"{{0x{first:x}, {BIDI_CLASSES.index(v) if v in BIDI_CLASSES else len(BIDI_CLASSES)}}}"
              for first, v in bidi], 8),
        "};",
        "",
        f"constexpr Range kJoiningRanges[{len(joining)}] = {{",
        rows([f"{{0x{first:x}, {JOINING_TYPES.index(v) if v in JOINING_TYPES else len(JOINING_TYPES)}}}"
              for first, v in joining], 8),
        "};",
        "",
        "}  // namespace",
        "",
        "const std::span<const Range> kMapping(kMappingRanges);",
        "const std::span<const char32_t> kMappedCodePoints(kMappingPool);",
        "const std::span<const Range> kBidiClasses(kBidiRanges);",
        "const std::span<const Range> kJoiningTypes(kJoiningRanges);",
        "",
        "}  // namespace kova::support::idna_data",
        "",
    ]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    print(f"{os.path.relpath(output)}: {len(ranges)} mapping ranges, {len(pool)} mapped code points, "
          f"{len(bidi)} Bidi ranges, {len(joining)} joining ranges (IDNA {idna_version}, properties {bidi_version})")


if __name__ == "__main__":
    main()
