#!/usr/bin/env python3
"""Helpers of bench/schedules.sh.

  schedules.py body json|smach COUNT FILE     writes a schedules answer of COUNT schedules
  schedules.py convert json|smach BODY OUT    the Python reference conversion of an answer

The bodies are the same for the same COUNT on every run: shaped like the simulator's built-in
answer, with texts that need quoting in YAML, non-ASCII names, absent and null members, and
numbers of several magnitudes.
"""

import json
import random
import sys

NAMES = ["Morning round", "Dock", "yes", "1:30", "007", "null", "a: b", "Küche", "倉庫 2",
         "Loading bay #4", "on", "x", "Round <A & B>", "2024-01-02", "- dash", "plain name"]
POINT_TYPES = ["charger", "waypoint", "pickup", "drop", "007", "null"]


def uuid(rnd):
    h = "%032x" % rnd.getrandbits(128)
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def number(rnd):
    kind = rnd.randrange(6)
    if kind == 0:
        return rnd.randrange(-50, 50)
    if kind == 1:
        return round(rnd.uniform(-50, 50), 3)
    if kind == 2:
        return rnd.uniform(-1000, 1000)
    if kind == 3:
        return round(rnd.uniform(-0.001, 0.001), 7)
    if kind == 4:
        return rnd.choice([2500000, 1e7, 0.5, -2, 3.14159])
    return round(rnd.uniform(-3.2, 3.2), 5)


def schedule(rnd, i):
    s = {"uuid": uuid(rnd), "name": "%s %d" % (rnd.choice(NAMES), i),
         "time": rnd.choice(["08:30", "1:30", "", "23:59:00"])}
    if i % 7 != 3:
        s["week_days"] = sorted(rnd.sample(range(1, 8), rnd.randrange(1, 6)))
    s["cron"] = rnd.choice(["30 8 * * 1-5", "0 0 * * *", "", "*/5 * * * *"])
    if i % 11 == 5:
        s["vehicle"] = None
    elif i % 13 != 7:
        s["vehicle"] = {"uuid": uuid(rnd), "verbose_name": "Robot %d" % (i % 97)}
    if i % 17 == 9:
        s["task_preset"] = None
        return s
    subtasks = []
    for k in range(2 + i % 3):
        subtasks.append({"index": k, "indoor_point": {
            "uuid": uuid(rnd), "name": rnd.choice(NAMES), "point_type": rnd.choice(POINT_TYPES),
            "x": number(rnd), "y": number(rnd), "rotation": number(rnd)}})
    s["task_preset"] = {"uuid": uuid(rnd), "slug": "round-%d" % (i % 1000),
                        "title": rnd.choice(NAMES), "auto_confirmation": i % 2 == 0,
                        "subtasks": subtasks}
    return s


def smach(rnd, i):
    n = 7 + i % 5
    record = {
        "Time": ["%02d:%02d" % (rnd.randrange(24), rnd.randrange(60)) for _ in range(n)],
        "Position_X": ["%.4f" % rnd.uniform(-50, 50) for _ in range(n)],
        "Position_Y": ["%.4f" % rnd.uniform(-50, 50) for _ in range(n)],
        "Quaternion_X": ["0" for _ in range(n)],
        "Quaternion_Y": ["0" for _ in range(n)],
        "Quaternion_Z": ["%.6f" % rnd.uniform(-1, 1) for _ in range(n)],
        "Quaternion_W": ["%.6f" % rnd.uniform(-1, 1) for _ in range(n)],
        "Functions": [rnd.choice(["dock", "go <A & B>", "wait", "charge", "lift"])
                      for _ in range(n)],
    }
    if i % 9 == 4:
        record["Functions"] = None
    return record


def write_body(fmt, count, path):
    rnd = random.Random(20240612)
    make = schedule if fmt == "json" else smach
    with open(path, "w", encoding="utf-8") as out:
        out.write("[\n")
        for i in range(count):
            if i:
                out.write(",\n")
            out.write(json.dumps(make(rnd, i), ensure_ascii=False))
        out.write("\n]\n")


def convert(fmt, body, path):
    with open(body, "rb") as f:
        data = json.loads(f.read())
    with open(path, "w", encoding="utf-8") as out:
        if fmt in ("json", "smach-yaml"):
            import yaml
            yaml.dump(data, out, Dumper=yaml.CSafeDumper, allow_unicode=True)
        else:
            json.dump(data, out, ensure_ascii=False, separators=(",", ":"))


def main(argv):
    if len(argv) == 5 and argv[1] == "body":
        write_body(argv[2], int(argv[3]), argv[4])
    elif len(argv) == 5 and argv[1] == "convert":
        convert(argv[2], argv[3], argv[4])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
