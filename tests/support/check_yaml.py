"""Reads YAML the way a Python robot agent does and compares it with the JSON of the same record.

Argument: a directory holding N.label, N.json and N.yaml for N = 0, 1, ...
The JSON is the record's JSON form (a fleet configuration or its MIR variant, whose rules agree);
the fields that the YAML form leaves out or writes differently are adjusted first, then both are
compared value by value (a boolean is not a number, a key must stay text).
"""
import json
import math
import os
import sys

import yaml
from read_yaml import load


def vehicle(v):
    v = dict(v)
    if v.get("topics") is None:
        v.pop("topics", None)
    if not v.get("variables"):
        v.pop("variables", None)
    return v


def configuration(c):
    c = dict(c)
    if c.get("uuid") == "":
        del c["uuid"]
    if c.get("topics") is None:
        c.pop("topics", None)
    c["vehicles"] = [vehicle(v) for v in (c.get("vehicles") or [])]
    if c.get("variables") is None:
        c["variables"] = {}
    return c


def same(a, b, path, problems):
    def kind(x):
        if isinstance(x, bool):
            return "bool"
        if isinstance(x, (int, float)):
            return "number"
        return type(x).__name__

    if kind(a) != kind(b):
        problems.append(f"{path}: YAML gives {a!r}, JSON has {b!r}")
    elif isinstance(a, dict):
        if set(a) != set(b):
            problems.append(f"{path}: keys {sorted(map(repr, a))} against {sorted(map(repr, b))}")
            return
        for k in b:
            same(a[k], b[k], f"{path}.{k}", problems)
    elif isinstance(a, list):
        if len(a) != len(b):
            problems.append(f"{path}: {len(a)} items against {len(b)}")
            return
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}[{i}]", problems)
    elif kind(a) == "number":
        if not (a == b or (math.isnan(a) and math.isnan(b))):
            problems.append(f"{path}: YAML gives {a!r}, JSON has {b!r}")
    elif a != b:
        problems.append(f"{path}: YAML gives {a!r}, JSON has {b!r}")


def main():
    folder = sys.argv[1]
    problems = []
    i = 0
    while os.path.exists(os.path.join(folder, f"{i}.label")):
        def read(ext):
            with open(os.path.join(folder, f"{i}.{ext}"), encoding="utf-8") as f:
                return f.read()

        label = read("label")
        expected = configuration(json.loads(read("json")))
        try:
            actual = load(read("yaml"))
        except yaml.YAMLError as e:
            problems.append(f"{label}: not YAML: {e}")
        else:
            found = []
            same(actual, expected, "", found)
            problems.extend(f"{label}: {p}" for p in found)
        i += 1
    if i == 0:
        problems.append("nothing to compare")
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


main()
