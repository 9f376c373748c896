"""Reads YAML the way a Python robot agent does: PyYAML's safe loader, YAML 1.1.

The one place the tests read YAML with PyYAML: the checkers beside this file import load(), and
the C++ tests run it as a program (support/process.hpp, yamlFilesAsJson):

    read_yaml.py [--marked] FILE...

prints each file, in order, as one line of JSON with sorted keys. A file that does not load
prints {"__error__": "..."} and the exit status is 1. With --marked, whatever plain JSON data
would blur is marked instead: a null becomes {"__null__": true}, a key that is not text
"__key__" + its repr, any other non-JSON value (a date, a set) {"__type__": repr}; so that a
misread fails a comparison instead of passing as a look-alike.
"""
import json
import sys

import yaml


def load(text):
    """The document in text (str or bytes), as an agent's yaml.safe_load gives it."""
    return yaml.safe_load(text)


def marked(o):
    if o is None:
        return {"__null__": True}
    if isinstance(o, dict):
        return {k if isinstance(k, str) else "__key__" + repr(k): marked(v) for k, v in o.items()}
    if isinstance(o, list):
        return [marked(x) for x in o]
    if isinstance(o, (str, bool, int, float)):
        return o
    return {"__type__": repr(o)}


def main(args):
    mark = args[:1] == ["--marked"]
    refused = False
    for path in args[1:] if mark else args:
        try:
            with open(path, encoding="utf-8") as f:
                value = load(f)
            print(json.dumps(marked(value) if mark else value, sort_keys=True))
        except Exception as e:  # noqa: BLE001 - any failure is the file's, and is reported
            print(json.dumps({"__error__": f"{path}: {e}"}))
            refused = True
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
