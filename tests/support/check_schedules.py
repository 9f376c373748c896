"""Reads a schedules answer and the schedule file written from it, each the way a Python program
would, and compares them value by value.

Arguments: FORMAT BODY WRITTEN
  FORMAT   "json" (WRITTEN is the YAML schedule file) or "smach" (WRITTEN is JSON)
  BODY     the answer's bytes as the service sent them
  WRITTEN  the file the tool wrote

The answer is read by Python's json with the tool's reading rules applied on top: object keys go
to the field of the same key, failing that to the first field whose key equals it without regard
to letter case (by Unicode's simple case folding); a later key overwrites an earlier one; unknown
keys are ignored; a missing key or null gives the field's zero value (a list or record absent, a
record held by value empty); an integer field takes whole numbers only, within 32 bits; a
single-precision field the nearest single-precision value of the decimal text. Each byte that
starts no valid UTF-8 sequence reads as one U+FFFD, as the tool reads it (Python's own "replace"
would make one U+FFFD of a cut sequence such as E2 82).

The written YAML is read with yaml.safe_load, the written JSON with json. A text must read back as
the same text, a boolean as a boolean and a whole number as an int, keys in field order. A
single-precision number is compared once rounded to single precision, since the file holds the
shortest decimal that reads back to that value (0.1 for the single-precision value nearest 0.1),
and may read back as an int, since integral values carry no decimal point; a negative zero read
back as a float keeps its sign.

Prints each difference found (the first few) and exits with status 1; status 0 when they agree.
"""
import codecs
import json
import math
import re
import struct
import sys
from fractions import Fraction

import yaml
from read_yaml import load

MAX_PROBLEMS = 20


class Fault(Exception):
    pass


# --- the answer -----------------------------------------------------------------------------


def one_replacement_per_byte(error):
    # Resumes one byte after the start of a bad sequence, so that every byte of it that starts
    # no sequence gets its own U+FFFD.
    return "\ufffd", error.start + 1


codecs.register_error("one_replacement_per_byte", one_replacement_per_byte)


class Number:
    """A number as written in the answer; the field it fills decides how it is read."""

    def __init__(self, text):
        self.text = text


class Members(list):
    """A JSON object's members in order, repeated keys kept."""


def reject_constant(name):
    raise Fault(f"{name} is no JSON number")


LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def parse_answer(data):
    text = data.decode("utf-8", errors="one_replacement_per_byte")
    value = json.loads(
        text,
        object_pairs_hook=Members,
        parse_int=Number,
        parse_float=Number,
        parse_constant=reject_constant,
    )
    return value


FLOAT_MAX = Fraction(struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0])
# Half a unit in the last place above the largest value: from there on the nearest is infinity.
FLOAT_OVERFLOW = FLOAT_MAX + Fraction(2) ** 103


def float_of_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of_float(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def nearest_single(q, negative):
    """The single-precision value nearest the exact rational q, ties to even, as a float."""
    magnitude = abs(q)
    if magnitude >= FLOAT_OVERFLOW:
        raise Fault("beyond the single-precision range")
    if magnitude == 0:
        return -0.0 if negative else 0.0
    # Rounding to double first and then to single could round twice; the neighbours of that
    # guess are compared with the exact value instead.
    guess = min(bits_of_float(min(float(magnitude), float(FLOAT_MAX))), 0x7F7FFFFF)
    candidates = [b for b in (guess - 1, guess, guess + 1) if 0 <= b <= 0x7F7FFFFF]
    best = min(
        candidates,
        key=lambda b: (abs(Fraction(float_of_bits(b)) - magnitude), b & 1),
    )
    value = float_of_bits(best)
    return -value if q < 0 or negative else value


INTEGER = re.compile(r"-?(0|[1-9][0-9]*)")


class Single:
    """A single-precision value expected in the written file."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"single {self.value!r}"


def read_text(v):
    if v is None:
        return ""
    if not isinstance(v, str):
        raise Fault(f"{v!r} for text")
    # An escaped surrogate without its partner is no character.
    return LONE_SURROGATE.sub("\ufffd", v)


def read_bool(v):
    if v is None:
        return False
    if not isinstance(v, bool):
        raise Fault(f"{v!r} for a boolean")
    return v


def read_int32(v):
    if v is None:
        return 0
    if not isinstance(v, Number) or not INTEGER.fullmatch(v.text):
        raise Fault(f"{getattr(v, 'text', v)!r} for an integer")
    n = int(v.text)
    if not -(2**31) <= n < 2**31:
        raise Fault(f"{v.text} beyond 32 bits")
    return n


def read_single(v):
    if v is None:
        return Single(0.0)
    if not isinstance(v, Number):
        raise Fault(f"{v!r} for a number")
    return Single(nearest_single(Fraction(v.text), v.text.startswith("-")))


def list_of(item):
    def read(v):
        if v is None:
            return []
        if not isinstance(v, list) or isinstance(v, Members):
            raise Fault(f"{v!r} for a list")
        return [item(x) for x in v]

    return read


def absent_or(read):
    def read_optional(v):
        return None if v is None else read(v)

    return read_optional


def fold(key):
    # Letter case as Unicode's simple folding sees it, for keys compared with ASCII field keys:
    # beyond ASCII only the Kelvin sign folds to k and the long s to s.
    return key.lower().replace("\u017f", "s")


def record(fields):
    """fields: (answer key, written key, reader) in field order."""

    def read(v):
        if v is None:
            v = Members()
        if not isinstance(v, Members):
            raise Fault(f"{v!r} for a record")
        values = [reader(None) for _, _, reader in fields]
        for key, value in v:
            at = next((i for i, f in enumerate(fields) if f[0] == key), None)
            if at is None:
                folded = fold(key)
                at = next((i for i, f in enumerate(fields) if f[0].lower() == folded), None)
            if at is not None:
                values[at] = fields[at][2](value)
        return {written: values[i] for i, (_, written, _) in enumerate(fields)}

    return read


def same_keys(*keys):
    return [(k, k, read_text) for k in keys]


INDOOR_POINT = record(
    same_keys("uuid", "name", "point_type")
    + [
        ("x", "x_coordinate", read_single),
        ("y", "y_coordinate", read_single),
        ("rotation", "rotation", read_single),
    ]
)
SUBTASK = record([("index", "index", read_int32), ("indoor_point", "indoor_point", INDOOR_POINT)])
TASK_PRESET = record(
    same_keys("uuid", "slug", "title")
    + [
        ("auto_confirmation", "auto_confirmation", read_bool),
        ("subtasks", "subtasks", list_of(SUBTASK)),
    ]
)
VEHICLE = record(same_keys("uuid", "verbose_name"))
SCHEDULE = record(
    same_keys("uuid", "name", "time")
    + [("week_days", "week_days", list_of(read_int32))]
    + same_keys("cron")
    + [
        ("vehicle", "vehicle", absent_or(VEHICLE)),
        ("task_preset", "task_preset", absent_or(TASK_PRESET)),
    ]
)
SMACH = record(
    [
        (k, k, absent_or(list_of(read_text)))
        for k in (
            "Time",
            "Position_X",
            "Position_Y",
            "Quaternion_X",
            "Quaternion_Y",
            "Quaternion_Z",
            "Quaternion_W",
            "Functions",
        )
    ]
)


def expected_file(fmt, answer):
    if fmt == "json":
        # No list at all is written as an empty one.
        return list_of(SCHEDULE)(answer)
    return absent_or(list_of(SMACH))(answer)


# --- the written file -----------------------------------------------------------------------


def kind(x):
    if isinstance(x, bool):
        return "boolean"
    if isinstance(x, int):
        return "integer"
    if isinstance(x, float):
        return "float"
    return type(x).__name__


def compare(got, want, path, problems):
    if len(problems) >= MAX_PROBLEMS:
        return
    where = path or "(top)"
    if isinstance(want, Single):
        if kind(got) not in ("integer", "float"):
            problems.append(f"{where}: read {got!r} ({kind(got)}), want {want!r}")
            return
        try:
            single = nearest_single(Fraction(got), False)
        except (Fault, OverflowError, ValueError) as e:
            problems.append(f"{where}: read {got!r}: {e}")
            return
        sign_lost = isinstance(got, float) and math.copysign(1, got) != math.copysign(1, want.value)
        if single != want.value or sign_lost:
            problems.append(f"{where}: read {got!r}, want {want!r}")
    elif isinstance(want, (dict, list)):
        # A mapping's keys, in order, or a list's length; then each member.
        mapping = isinstance(want, dict)
        outline = list if mapping else len
        members = want.items() if mapping else enumerate(want)
        if not isinstance(got, type(want)):
            problems.append(f"{where}: read {got!r} ({kind(got)}), want a {kind(want)}")
        elif outline(got) != outline(want):
            problems.append(f"{where}: read {outline(got)}, want {outline(want)}")
        else:
            for k, w in members:
                compare(got[k], w, f"{path}.{k}" if mapping else f"{path}[{k}]", problems)
    elif kind(got) != kind(want) or got != want:
        problems.append(f"{where}: read {got!r} ({kind(got)}), want {want!r} ({kind(want)})")


def read_written(fmt, data):
    text = data.decode("utf-8")
    if fmt == "json":
        return load(text)
    return json.loads(text)


def main():
    fmt, body_path, written_path = sys.argv[1:4]
    if fmt not in ("json", "smach"):
        sys.exit(f"unknown format {fmt}")
    with open(body_path, "rb") as f:
        body = f.read()
    with open(written_path, "rb") as f:
        written = f.read()
    try:
        want = expected_file(fmt, parse_answer(body))
    except (Fault, ValueError) as e:
        print(f"the answer does not read: {e}")
        sys.exit(1)
    try:
        got = read_written(fmt, written)
    except (UnicodeDecodeError, yaml.YAMLError, ValueError) as e:
        print(f"the written file does not read: {e}")
        sys.exit(1)
    problems = []
    compare(got, want, "", problems)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


main()
