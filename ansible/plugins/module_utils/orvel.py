# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)
"""What every orvel.fleet module shares: its common options, and one run of the tool with -json.

The tool says itself whether it changed anything on the robot, and with -dry-run what it would
change and how (its diffs already mask every secret), so a module never guesses: `changed` and
the diff come from the tool's result object. Secrets go to the tool on standard input as its JSON
answers, never on a command line, in the environment or in a file.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import time

# Options of every module. `environment` is for settings (service address, proxies, workspace):
# Ansible shows module arguments that are not secret at -vvv.
COMMON_ARGUMENT_SPEC = dict(
    binary=dict(type="path", default="/usr/bin/orvel"),
    environment=dict(type="dict", default={}),
    chdir=dict(type="str", default="~"),
    site=dict(type="str"),
    skip_tls=dict(type="bool", default=False),
    retries=dict(type="int", default=2),
    retry_delay=dict(type="float", default=2.0),
)

# Failures of a request that never left this machine: no connection was made, so nothing reached
# the service and the run may be repeated, an enrolment included. A time-out or a dropped
# connection after the request went out is never repeated: the service may have acted on it (an
# enrolment uses its PIN up even when its answer is lost).
_NOTHING_SENT = (
    "Couldn't connect to server",
    "Couldn't resolve host name",
    "Couldn't resolve proxy name",
)

# Keys of the tool's result object that describe the run rather than the robot.
_HEAD_KEYS = ("schema_version", "ok", "changed", "error", "hint", "changes")


def nothing_sent(result):
    """Whether a failed run's request never reached the service."""
    error = result.get("error") or ""
    return any(marker in error for marker in _NOTHING_SENT)


def validate_common(module):
    params = module.params
    for name, value in params["environment"].items():
        if not isinstance(value, str):
            module.fail_json(
                msg="environment: the value of %s must be text (quote it in YAML), not %s"
                % (name, type(value).__name__))
    if params["retries"] < 0:
        module.fail_json(msg="retries must be 0 or more, not %d" % params["retries"])
    if params["retry_delay"] < 0:
        module.fail_json(msg="retry_delay must be 0 or more seconds")


def robot_environment(module):
    """The tool's environment: the module's own, with the task's settings over it."""
    env = dict(os.environ)
    env.update(module.params["environment"])
    return env


def expand_home(path, env):
    """A path that starts with ~ below the robot user's home, as the tool would find it."""
    if path == "~" or path.startswith("~/"):
        home = env.get("HOME") or os.path.expanduser("~")
        return home + path[1:]
    return path


class ToolRun:
    """One command of the tool, run with -json (and -dry-run in check mode)."""

    def __init__(self, module, command, args=None, answers=None, read_only=False):
        self.module = module
        self.command = command
        self.args = list(args or [])
        self.answers = answers
        # A read-only command runs as it is in check mode too.
        self.read_only = read_only

    def argv(self, dry_run):
        params = self.module.params
        argv = [params["binary"], self.command] + self.args
        if params["site"]:
            argv.append("-site=" + params["site"])
        if params["skip_tls"]:
            argv.append("-skip_tls")
        argv.append("-json")
        if dry_run:
            argv.append("-dry-run")
        return argv

    def _once(self, dry_run):
        env = robot_environment(self.module)
        binary = self.module.params["binary"]
        if not os.access(binary, os.X_OK) or os.path.isdir(binary):
            self.module.fail_json(msg="orvel is not installed at %s: install the package, or give "
                                      "the program's path in binary" % binary)
        chdir = expand_home(self.module.params["chdir"], env)
        if not os.path.isdir(chdir):
            self.module.fail_json(msg="chdir: %s is no directory on the robot" % chdir)
        data = json.dumps(self.answers) if self.answers is not None else ""
        # run_command takes no environment of its own, only changes to the module's.
        rc, out, err = self.module.run_command(
            self.argv(dry_run), data=data, binary_data=True, cwd=chdir,
            environ_update=self.module.params["environment"], check_rc=False)
        result = None
        text = out.strip()
        if text.startswith("{"):
            try:
                result = json.loads(text)
            except ValueError:
                result = None
        if not isinstance(result, dict):
            result = {
                "ok": False, "changed": False,
                "error": "orvel gave no result (status %d): %s" % (rc, err.strip()[-2000:]),
            }
        return rc, result, err

    def run(self, dry_run):
        """Runs the command, again after a failure whose request never went out."""
        params = self.module.params
        delay = params["retry_delay"]
        attempts = 0
        while True:
            rc, result, err = self._once(dry_run)
            attempts += 1
            if result.get("ok") or attempts > params["retries"] or not nothing_sent(result):
                return rc, result, err, attempts
            time.sleep(delay)
            delay = delay * 2

    def outcome(self):
        """Runs the command as the mode asks: dry in check mode, dry and then for real under
        --diff (the tool shows its diffs only when it predicts)."""
        module = self.module
        dry_run = module.check_mode and not self.read_only
        predicted = None
        if module._diff and not module.check_mode and not self.read_only:
            _, predicted, _, _ = self.run(dry_run=True)
        rc, result, err, attempts = self.run(dry_run)
        return dict(rc=rc, result=result, err=err, attempts=attempts, cmd=self.argv(dry_run),
                    dry_run=dry_run,
                    diff=diff_of(predicted if predicted is not None and result.get("ok") else result))

    def finish(self, extra=None, fail_message=None, on_result=None, before=None):
        """Runs the command and ends the module with its result."""
        self.report(self.outcome(), extra, fail_message, on_result, before)

    def report(self, outcome, extra=None, fail_message=None, on_result=None, before=None):
        """Ends the module with a run's result; before, the outcome of an earlier command of the
        same task (the enrolment that setup makes first), counts in changed, changes and diff."""
        module = self.module
        result = outcome["result"]
        if on_result:
            on_result(module, result)
        output = dict((key, value) for key, value in result.items() if key not in _HEAD_KEYS)
        output.update(extra or {})
        output["rc"] = outcome["rc"]
        output["cmd"] = outcome["cmd"]
        output["attempts"] = outcome["attempts"]
        changed = bool(result.get("changed"))
        changes = result.get("changes", [])
        diff = outcome["diff"]
        if before is not None:
            changed = changed or bool(before["result"].get("changed"))
            changes = before["result"].get("changes", []) + changes
            diff = before["diff"] + diff
            output["enrolment"] = dict((key, before["result"].get(key)) for key in ("system", "fleet"))
        if outcome["dry_run"]:
            output["changes"] = changes
        if module._diff and diff:
            output["diff"] = diff
        if not result.get("ok"):
            output["stderr"] = outcome["err"]
            if result.get("hint"):
                output["hint"] = result["hint"]
            message = fail_message(result) if fail_message else None
            module.fail_json(msg=message or result.get("error") or "orvel failed",
                             changed=changed, **output)
        module.exit_json(changed=changed, **output)


def check_pin(module, pin, record):
    """Ends the module when a robot without a record has no PIN that could enrol it."""
    if not pin:
        module.fail_json(msg="no PIN: %s does not exist, so the robot must enrol, and enrolment "
                             "needs the one-time PIN from Orvel FMS (pin)" % record)
    if not pin.isdigit() or not pin.isascii():
        module.fail_json(msg="pin must be the one-time PIN's digits, as text (quote it in YAML)")


def diff_of(result):
    """Ansible's diffs from a dry run's changes: a file's unified diff, or the effect's summary."""
    diffs = []
    for change in result.get("changes") or []:
        action = change.get("action")
        if action == "unchanged":
            continue
        text = change.get("diff") or ""
        summary = change.get("summary") or action or ""
        prepared = text or summary
        diffs.append(dict(prepared=prepared if prepared.endswith("\n") else prepared + "\n"))
    return diffs
