#!/usr/bin/env python3
"""Independent reading of a python-bom netlist with ElementTree, printed as JSON.

Used by the integration tests as a second opinion on the C++ reader: same three lists, same keys
in the same order, "" for what the XML lacks, text untrimmed. The benchmark imports read_root() as
its Python baseline.
"""
import json
import sys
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


def read_root(root):
    components, library_parts, libraries = [], [], []
    section = root.find("components")
    for comp in section.findall("comp") if section is not None else []:
        source = comp.find("libsource")
        libsource = {} if source is None else {k: source.get(k, "") for k in ("lib", "part", "description")}
        properties = {}
        for prop in comp.findall("property"):
            name = prop.get("name", "")
            if name:
                properties[name] = prop.get("value", "")
        components.append({"ref": comp.get("ref", ""), "value": text(comp, "value"),
                           "footprint": text(comp, "footprint"), "description": text(comp, "description"),
                           "fields": fields(comp), "libsource": libsource, "properties": properties,
                           "tstamps": text(comp, "tstamps")})
    section = root.find("libparts")
    for part in section.findall("libpart") if section is not None else []:
        pins = part.find("pins")
        pin_list = [] if pins is None else [{k: pin.get(k, "") for k in ("num", "name", "type")}
                                            for pin in pins.findall("pin")]
        library_parts.append({"lib": part.get("lib", ""), "part": part.get("part", ""),
                              "description": text(part, "description"), "fields": fields(part),
                              "pins": pin_list})
    section = root.find("libraries")
    for library in section.findall("library") if section is not None else []:
        libraries.append({"logical": library.get("logical", ""), "uri": text(library, "uri")})
    return {"components": components, "library_parts": library_parts, "libraries": libraries}


if __name__ == "__main__":
    json.dump(read_root(ET.parse(sys.argv[1]).getroot()), sys.stdout)
