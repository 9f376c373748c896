#!/usr/bin/env python3
"""Watches the files Ansible puts on a robot while a play runs, for secrets.

Usage: poll_secrets.py SECRETS REPORT STOP DIR_OR_GLOB...

Every ~10 ms it reads each regular file below the given directories (and the directories that
the globs name), once per version (path, inode, size, modification time), and looks for every
line of SECRETS in it. It stops once the file STOP exists, after one last pass, and writes REPORT:
"seen NAME" for each file name read (the base name, without secrets in it) and "hit PATH SECRET#"
for each secret found, by its line number so that the report itself holds none.
"""

import glob
import os
import sys
import time


def main():
    secrets_file, report, stop = sys.argv[1:4]
    roots = sys.argv[4:]
    with open(secrets_file, "rb") as f:
        secrets = [line.rstrip(b"\n") for line in f if line.strip()]
    versions = set()
    seen = set()
    hits = set()

    def scan():
        tops = []
        for root in roots:
            tops.extend(glob.glob(root) if any(c in root for c in "*?[") else [root])
        for top in tops:
            for directory, _, files in os.walk(top):
                for name in files:
                    path = os.path.join(directory, name)
                    try:
                        st = os.lstat(path)
                        version = (path, st.st_ino, st.st_size, st.st_mtime_ns)
                        if version in versions or not os.path.isfile(path):
                            continue
                        with open(path, "rb") as f:
                            data = f.read()
                    except OSError:
                        # Removed between the listing and the read: the next pass sees the rest.
                        continue
                    versions.add(version)
                    seen.add(name)
                    for number, secret in enumerate(secrets, 1):
                        if secret in data:
                            hits.add("%s %d" % (path, number))

    with open(report + ".ready", "w") as ready:
        ready.write("ready\n")
    while not os.path.exists(stop):
        scan()
        time.sleep(0.01)
    scan()
    with open(report, "w") as out:
        for name in sorted(seen):
            out.write("seen %s\n" % name)
        for hit in sorted(hits):
            out.write("hit %s\n" % hit)


if __name__ == "__main__":
    main()
