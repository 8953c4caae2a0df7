#!/usr/bin/env python3
"""Python baselines for bench_bom_xml_parser, timed inside the interpreter (start-up excluded).

    et_parse.py parse FILE   plain xml.etree.ElementTree.parse of the file
    et_parse.py read FILE    the same parse plus building the three lists of plain dicts
    et_parse.py idle FILE    nothing (the interpreter's own memory)

Prints the seconds taken, the number of components and the process's peak memory in MB (VmHWM).
"""
import sys
import time
import xml.etree.ElementTree as ET


def text(element, name):
    child = element.find(name)
    return (child.text or "") if child is not None else ""


def fields(element):
    result = {}
    container = element.find("fields")
    if container is not None:
        for field in container.findall("field"):
            result[field.get("name", "")] = field.text or ""
    return result


def read(root):
    components, library_parts, libraries = [], [], []
    for comp in root.find("components").findall("comp"):
        source = comp.find("libsource")
        properties = {}
        for prop in comp.findall("property"):
            if prop.get("name", ""):
                properties[prop.get("name")] = prop.get("value", "")
        components.append({"ref": comp.get("ref", ""), "value": text(comp, "value"),
                           "footprint": text(comp, "footprint"), "description": text(comp, "description"),
                           "fields": fields(comp),
                           "libsource": {} if source is None else {k: source.get(k, "") for k in ("lib", "part", "description")},
                           "properties": properties, "tstamps": text(comp, "tstamps")})
    for part in root.find("libparts").findall("libpart"):
        pins = part.find("pins")
        library_parts.append({"lib": part.get("lib", ""), "part": part.get("part", ""),
                              "description": text(part, "description"), "fields": fields(part),
                              "pins": [] if pins is None else [{k: p.get(k, "") for k in ("num", "name", "type")}
                                                               for p in pins.findall("pin")]})
    for library in root.find("libraries").findall("library"):
        libraries.append({"logical": library.get("logical", ""), "uri": text(library, "uri")})
    return components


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
        count = len(read(root))
print(f"{time.perf_counter() - start:.6f} {count} {peak_mb():.1f}")
