#!/usr/bin/env python3
"""Python baselines for bench_bom_xml_parser, timed inside the interpreter (start-up excluded).

    et_parse.py parse FILE   plain xml.etree.ElementTree.parse of the file
    et_parse.py read FILE    the same parse plus building the three lists of plain dicts
    et_parse.py idle FILE    nothing (the interpreter's own memory)

Prints the seconds taken, the number of components and the process's peak memory in MB (VmHWM).
"""
import os
import sys
import time
import xml.etree.ElementTree as ET

# The reading rules live once, beside the tests that use them as a second opinion.
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/kicad_interface/data"))
from et_reader import read_root  # noqa: E402


def peak_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


mode, path = sys.argv[1], sys.argv[2]
start = time.perf_counter()
count = 0
if mode != "idle":
    root = ET.parse(path).getroot()
    count = len(root.find("components").findall("comp"))
    if mode == "read":
        count = len(read_root(root)["components"])
print(f"{time.perf_counter() - start:.6f} {count} {peak_mb():.1f}")
