#!/usr/bin/env python3
"""Checks the orvel-sync@ units of an unpacked package tree without a running systemd.

    sync_units.py --root <unpacked package> --sim <fms-sim>

systemd-analyze verifies both units and rates the service's sandbox; the unit keeps the network
and a writable home; then the service's ExecStart= lines, read from the unit and expanded the way
systemd expands them (specifiers, Environment=, EnvironmentFile=), run as the instance's user in
a throwaway home against the simulator on 127.0.0.1, twice over: the files arrive, and a run with
nothing new leaves every file as it was.
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

UNIT_DIR = "lib/systemd/system"
SERVICE = "orvel-sync@.service"
TIMER = "orvel-sync@.timer"
INSTANCE = "robot"
EXPOSURE_LIMIT = 2.0
# The environment systemd gives every service of the system manager, before the unit's own.
MANAGER_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)
    return ok


def section(title):
    print(f"\n-- {title}")


# ---- reading a unit file ----


def read_unit(path):
    """The unit's assignments as (section, key, value) in file order; continuation lines joined."""
    entries, section_name, pending = [], None, ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            stripped = line.strip()
            if not stripped or stripped[0] in "#;":
                continue
            if stripped.startswith("[") and stripped.endswith("]"):
                section_name = stripped[1:-1]
                continue
            key, _, value = stripped.partition("=")
            entries.append((section_name, key.strip(), value.strip()))
    return entries


def values(entries, key, section_name="Service"):
    """Every assignment of key, an empty one resetting those before it, as systemd reads lists."""
    out = []
    for s, k, v in entries:
        if s == section_name and k == key:
            out = [] if v == "" else out + [v]
    return out


def last(entries, key, section_name="Service"):
    v = values(entries, key, section_name)
    return v[-1] if v else None


def is_true(text):
    return text is not None and text.lower() in ("1", "yes", "true", "on")


# ---- expansion as systemd does it ----


def expand_specifiers(text, unit_name):
    prefix, _, rest = unit_name.partition("@")
    instance = rest.rsplit(".", 1)[0]
    table = {"i": instance, "I": instance, "n": unit_name, "N": unit_name.rsplit(".", 1)[0],
             "p": prefix, "P": prefix, "%": "%"}

    def one(m):
        letter = m.group(1)
        if letter == "h":
            raise ValueError("%h names root's home in a system unit, not the user's")
        if letter not in table:
            raise ValueError(f"specifier %{letter} is not one this check expands")
        return table[letter]

    return re.sub(r"%(.)", one, text)


def environment_assignments(text):
    """KEY=VALUE words of an Environment= line, quotes as systemd reads them."""
    out = {}
    for word in shlex.split(text):
        key, sep, value = word.partition("=")
        if sep:
            out[key] = value
    return out


def read_environment_file(path):
    out = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            key, sep, value = line.partition("=")
            if not sep:
                continue
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = shlex.split(value)[0]
            out[key.strip()] = value
    return out


def expand_command(line, env):
    """The argument list of one ExecStart= line after its prefix: "$NAME" alone splits into words,
    "${NAME}" stays inside its word. An unset variable is a fault of the unit here, since systemd
    would pass an empty argument."""
    argv = []
    for word in shlex.split(line):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            name = whole.group(1)
            if name not in env:
                raise ValueError(f"${name} is not set")
            argv.extend(env[name].split())
            continue

        def one(m):
            if m.group(1) not in env:
                raise ValueError(f"${{{m.group(1)}}} is not set")
            return env[m.group(1)]

        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", one, word))
    return argv


class Service:
    """The service unit of an instance as systemd would start it from the tree root."""

    def __init__(self, root, instance):
        self.root = root
        self.name = SERVICE.replace("@", "@" + instance)
        self.entries = read_unit(os.path.join(root, UNIT_DIR, SERVICE))

    def setting(self, key):
        value = last(self.entries, key)
        return expand_specifiers(value, self.name) if value is not None else None

    def environment(self):
        env = {}
        for line in values(self.entries, "Environment"):
            env.update(environment_assignments(expand_specifiers(line, self.name)))
        # Values from the files take precedence over Environment=, whatever the order.
        for line in values(self.entries, "EnvironmentFile"):
            path = expand_specifiers(line, self.name)
            optional = path.startswith("-")
            path = os.path.join(self.root, path.lstrip("-").lstrip("/"))
            if os.path.exists(path):
                env.update(read_environment_file(path))
            elif not optional:
                raise ValueError(f"{path} is missing and not marked optional")
        return env

    def commands(self):
        """(ignore failure, argv) for each ExecStart= line."""
        out = []
        for line in values(self.entries, "ExecStart"):
            line = expand_specifiers(line, self.name)
            prefix = re.match(r"[-@:+!]*", line).group(0)
            if set(prefix) - {"-"}:
                raise ValueError(f"prefix {prefix!r} changes how the line runs; this check knows '-'")
            out.append(("-" in prefix, expand_command(line[len(prefix):], self.environment())))
        return out


# ---- the test user, the simulator, running things ----


class World:
    def __init__(self, root, sim, work):
        self.root, self.sim_path, self.work = root, sim, work
        self.home = os.path.join(work, "home", INSTANCE)
        os.makedirs(self.home)
        self.nss = (glob.glob("/usr/lib/*/libnss_wrapper.so") + [""])[0]
        # As root, the runs drop to an unprivileged identity that owns the home, as User= does.
        self.uid = os.getuid() if os.getuid() != 0 else 65534
        self.gid = os.getgid() if os.getuid() != 0 else 65534
        with open(os.path.join(work, "passwd"), "w") as f:
            f.write(f"{INSTANCE}:x:{self.uid}:{self.gid}:Robot:{self.home}:/bin/sh\n")
        with open(os.path.join(work, "group"), "w") as f:
            f.write(f"{INSTANCE}:x:{self.gid}:\n")
        self.sim = None
        self.url = self.pin = None

    def start_simulator(self):
        log = open(os.path.join(self.work, "sim.log"), "w+")
        self.sim = subprocess.Popen(
            [self.sim_path, "--port=0", "--mqtt-id=sync-check-mqtt",
             "--map-store=" + os.path.join(self.work, "sim-maps")],
            stdout=log, stderr=subprocess.STDOUT)
        # Until it says it listens, or ends: a fixed wait raced the machine's load; two minutes
        # bound a simulator that hangs.
        for _ in range(1200):
            log.seek(0)
            text = log.read()
            url = re.search(r"^fms-sim listening on (\S+)$", text, re.M)
            pin = re.search(r"^fms-sim one-time PIN: (\S+)$", text, re.M)
            if url and pin:
                self.url, self.pin = url.group(1), pin.group(1)
                if not re.match(r"https?://127\.0\.0\.1:", self.url):
                    raise RuntimeError("the simulator listens elsewhere than 127.0.0.1: " + self.url)
                return
            if self.sim.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("the simulator did not start:\n" + text)

    def stop(self):
        if self.sim:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(5)
            except subprocess.TimeoutExpired:
                self.sim.kill()

    def as_user(self, argv, env, cwd, umask=0o022):
        """Runs argv as the instance's user: the fake user database, its home, the given umask."""
        env = dict(env)
        env.update({"LD_PRELOAD": self.nss, "NSS_WRAPPER_PASSWD": os.path.join(self.work, "passwd"),
                    "NSS_WRAPPER_GROUP": os.path.join(self.work, "group")})
        if os.getuid() == 0:
            argv = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                    "--"] + argv
        r = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=120,
                           preexec_fn=lambda: os.umask(umask))
        return r.returncode, r.stdout

    def user_environment(self):
        # What systemd sets for a service with User=.
        return {"PATH": MANAGER_PATH, "HOME": self.home, "USER": INSTANCE, "LOGNAME": INSTANCE,
                "SHELL": "/bin/sh", "LANG": "C.UTF-8"}

    def orvel(self, args, cwd):
        env = self.user_environment()
        env["ORVEL_HOST_OVERRIDE"] = self.url
        print("$ orvel " + " ".join(shlex.quote(a) for a in args))
        status, out = self.as_user([os.path.join(self.root, "usr/bin/orvel")] + args, env, cwd)
        print(out, end="")
        return status, out

    def own(self, path):
        if os.getuid() == 0:
            for d, _, files in os.walk(path):
                os.chown(d, self.uid, self.gid)
                for f in files:
                    os.chown(os.path.join(d, f), self.uid, self.gid)

    def run_service(self, service):
        """Runs the ExecStart= lines in order as systemd does for Type=oneshot: a failure of a
        line not marked "-" ends the run and fails the unit. The result and the combined output."""
        env = self.user_environment()
        env.update(service.environment())
        workdir = service.setting("WorkingDirectory")
        if workdir != "~":
            raise ValueError(f"WorkingDirectory={workdir}: the user's home is where the job works")
        umask = int(service.setting("UMask") or "0022", 8)
        output = ""
        for ignore, argv in service.commands():
            if argv[0].startswith("/"):
                argv = [os.path.join(self.root, argv[0].lstrip("/"))] + argv[1:]
            shown = [os.path.basename(argv[0])] + argv[1:]
            print(("$ -" if ignore else "$ ") + " ".join(shlex.quote(a) for a in shown))
            status, out = self.as_user(argv, env, self.home, umask)
            print(out, end="")
            output += out
            if status != 0 and not ignore:
                return False, output
        return True, output


def snapshot(dirs):
    out = {}
    for d in dirs:
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            st = os.lstat(path)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                out[path] = (f.read(), st.st_mtime_ns, st.st_ino, st.st_mode & 0o7777)
    return out


# ---- the checks ----


def check_verify(tree):
    section("systemd-analyze verify")
    units = [os.path.join(tree, UNIT_DIR, u) for u in (SERVICE, TIMER)]
    argv = ["systemd-analyze", "verify", "--man=no", f"--root={tree}"] + units
    print("$ " + " ".join(argv))
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(r.stdout, end="")
    check(r.returncode == 0 and r.stdout.strip() == "",
          f"verify: status {r.returncode}, {len(r.stdout.splitlines())} lines of warnings")
    # verify looks at the first ExecStart= only, and not at all when it may fail.
    service = Service(tree, INSTANCE)
    for _, argv in service.commands():
        exe = os.path.join(tree, argv[0].lstrip("/"))
        check(argv[0].startswith("/") and os.access(exe, os.X_OK),
              f"{argv[0]} is an executable of the package")


def check_security(tree):
    section("systemd-analyze security --offline=true")
    name = SERVICE.replace("@", "@" + INSTANCE)
    argv = ["systemd-analyze", "security", "--offline=true", f"--root={tree}", name]
    print("$ " + " ".join(argv))
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    open_items = [line for line in r.stdout.splitlines() if line.startswith("✗")]
    print("\n".join(open_items))
    m = re.search(r"Overall exposure level for " + re.escape(name) + r": ([0-9.]+) (\S+)", r.stdout)
    if not check(m is not None, "an overall exposure level is reported"):
        print(r.stdout)
        return
    print(m.group(0))
    check(float(m.group(1)) <= EXPOSURE_LIMIT,
          f"exposure {m.group(1)} is at most {EXPOSURE_LIMIT}")


def check_keeps_what_the_job_needs(tree):
    section("what the job needs stays open")
    entries = Service(tree, INSTANCE).entries
    network = last(entries, "PrivateNetwork")
    check(not is_true(network), f"PrivateNetwork={network or ''}: the service must be reachable")
    deny = values(entries, "IPAddressDeny")
    check(not deny, f"IPAddressDeny={' '.join(deny)}: the service's address is the site's")
    families = " ".join(values(entries, "RestrictAddressFamilies")).split()
    check(not families or (families[0] != "~" and {"AF_INET", "AF_INET6"} <= set(families)),
          f"RestrictAddressFamilies={' '.join(families)} keeps AF_INET and AF_INET6")
    home = last(entries, "ProtectHome")
    check(home is None or home.lower() in ("no", "false", "0", "off"),
          f"ProtectHome={home or ''}: the record and the map files are in the home")
    system = last(entries, "ProtectSystem")
    check(system != "strict", f"ProtectSystem={system}: strict makes the home read-only too")
    for key in ("ReadOnlyPaths", "InaccessiblePaths"):
        paths = values(entries, key)
        check(not any(p.lstrip("-+") in ("/", "/home") or "%h" in p for p in paths),
              f"{key}={' '.join(paths)} leaves the home writable")


def check_runs(tree, sim):
    section("the ExecStart= lines against the simulator")
    work = tempfile.mkdtemp(prefix="orvel-sync-")
    os.chmod(work, 0o755)
    world = World(tree, sim, work)
    try:
        world.start_simulator()
        service = Service(tree, INSTANCE)
        orvel_dir = os.path.join(world.home, ".orvel")
        # The service names a relative map directory, below the working directory; the tool
        # does not create it, the operator has.
        maps_dir = os.path.join(world.home, "maps")
        os.makedirs(maps_dir)
        world.own(world.home)
        status, _ = world.orvel(["init", "-pin", world.pin], world.home)
        if not check(status == 0, "init with the simulator's PIN"):
            return
        # The site's settings, as an administrator writes them into the shipped file.
        with open(os.path.join(tree, "etc/default/orvel"), "a") as f:
            f.write(f"ORVEL_HOST_OVERRIDE={world.url}\n")

        print("\n- a fleet without a map yet")
        ok, out = world.run_service(service)
        check(ok, "the service succeeds without a map on the service")
        check("no map uploaded to the server" in out, "the map download says why it did nothing")
        check(os.path.isfile(os.path.join(orvel_dir, "tasks.yaml")), "tasks.yaml arrives")
        check(os.listdir(maps_dir) == [], "no map file is written")

        print("\n- the operator uploads a map")
        operator = os.path.join(work, "operator")
        os.makedirs(operator)
        image = b"P5\n4 2\n255\n" + bytes(range(8))
        with open(os.path.join(operator, "floor.pgm"), "wb") as f:
            f.write(image)
        with open(os.path.join(operator, "map.yaml"), "w") as f:
            f.write("image: floor.pgm\nresolution: 0.05\norigin: [-1.0, -2.5, 0.0]\nnegate: 0\n"
                    "occupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n")
        world.own(operator)
        status, _ = world.orvel(["maps", "-mode", "up", "-path", "map.yaml"], operator)
        if not check(status == 0, "the map is uploaded"):
            return

        print("\n- the next run")
        ok, _ = world.run_service(service)
        check(ok, "the service succeeds")
        pgm = os.path.join(maps_dir, "orvel_map_gen.pgm")
        description = os.path.join(maps_dir, "orvel_map_gen.yaml")
        check(os.path.isfile(pgm) and open(pgm, "rb").read() == image,
              "the map image arrives byte for byte")
        check(os.path.isfile(description) and "version:" in open(description).read(),
              "the map description arrives with its version")
        for path in (pgm, description):
            if os.path.exists(path):
                mode = os.stat(path).st_mode & 0o777
                check(mode == 0o644, f"{os.path.basename(path)} has mode {mode:o}, readable by a "
                      "map server of another user")

        print("\n- a run with nothing new")
        before = snapshot([maps_dir, orvel_dir])
        # Past the file system's time stamp granularity, so that a rewrite shows.
        time.sleep(1.1)
        ok, out = world.run_service(service)
        check(ok, "the service succeeds")
        check("Maps already up to date" in out, "the map download finds nothing new")
        after = snapshot([maps_dir, orvel_dir])
        check(sorted(after) == sorted(before), "no file appears or goes")
        for path, (data, mtime, inode, mode) in sorted(before.items()):
            if path not in after:
                continue
            now = after[path]
            check(now[0] == data and now[1] == mtime and now[2] == inode and now[3] == mode,
                  f"{os.path.relpath(path, world.home)} left alone: same bytes "
                  f"({now[0] == data}), modification time ({now[1] == mtime}), "
                  f"inode ({now[2] == inode}), mode ({now[3] == mode})")

        print("\n- another schedule format in /etc/default/orvel")
        with open(os.path.join(tree, "etc/default/orvel"), "a") as f:
            f.write("ORVEL_SYNC_FORMAT=smach\n")
        ok, _ = world.run_service(service)
        check(ok, "the service succeeds")
        check(os.path.isfile(os.path.join(orvel_dir, "tasks.smach.json")),
              "tasks.smach.json arrives")
    finally:
        world.stop()
        shutil.rmtree(work, ignore_errors=True)


def check_shipped_defaults(tree):
    section("the settings file")
    service = Service(tree, INSTANCE)
    defaults = {}
    for line in values(service.entries, "Environment"):
        defaults.update(environment_assignments(line))
    shown = {}
    with open(os.path.join(tree, "etc/default/orvel"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#([A-Za-z_][A-Za-z0-9_]*)=(.*)$", line.strip())
            if m:
                shown[m.group(1)] = m.group(2)
    active = read_environment_file(os.path.join(tree, "etc/default/orvel"))
    check(active == {}, f"the shipped file sets nothing: {sorted(active)}")
    referenced = set()
    for line in values(service.entries, "ExecStart"):
        referenced |= set(re.findall(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)", line))
    for name in sorted(referenced):
        check(name in defaults, f"{name} has a default in the unit")
        check(shown.get(name) == defaults.get(name),
              f"{name}: the file shows the unit's default ({shown.get(name)!r})")
    allowed = referenced | {"ORVEL_HOST_OVERRIDE", "http_proxy", "https_proxy", "no_proxy",
                            "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "all_proxy"}
    check(set(shown) <= allowed, f"the file names only what the commands read: {sorted(shown)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the unpacked package")
    parser.add_argument("--sim", required=True, help="the fms-sim program")
    args = parser.parse_args()

    # A copy: systemd-analyze needs the targets the units hang off, and the runs edit the
    # settings file as an administrator would.
    scratch = tempfile.mkdtemp(prefix="orvel-units-")
    # The runs' user reads the package's programs from it.
    os.chmod(scratch, 0o755)
    tree = os.path.join(scratch, "root")
    try:
        shutil.copytree(args.root, tree, symlinks=True)
        targets = os.path.join(tree, "usr/lib/systemd/system")
        os.makedirs(targets, exist_ok=True)
        for target in glob.glob("/usr/lib/systemd/system/*.target"):
            shutil.copy(target, targets)
        for step in (check_verify, check_security, check_keeps_what_the_job_needs,
                     check_shipped_defaults, lambda t: check_runs(t, args.sim)):
            try:
                step(tree)
            except ValueError as e:
                # A unit that cannot be read as systemd would read it.
                check(False, str(e))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"\nsync units: {len(failures)} failed")
    for f in failures:
        print("  " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
