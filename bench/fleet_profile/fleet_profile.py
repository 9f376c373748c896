# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)
"""Where a play's wall time goes, task by task: for bench/fleet.sh's profiling of the fleet.

For each task: its wall time on the controller (from its start to the next task's), how many hosts
it ran on, skipped or failed, and the mean and largest time from a host's worker start to its
result. Printed at the end of the play. Enable with
ANSIBLE_CALLBACK_PLUGINS=bench/fleet_profile ANSIBLE_CALLBACKS_ENABLED=fleet_profile.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = r"""
name: fleet_profile
type: aggregate
short_description: Wall time of each task and of its hosts
description: Wall time of each task and of its hosts, printed at the end of the play.
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "fleet_profile"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.tasks = []
        self.current = None
        self.started = {}
        self.play_start = time.time()

    def _close(self):
        if self.current is not None:
            self.current["wall"] = time.time() - self.current["start"]

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._close()
        self.current = dict(name=task.get_name(), start=time.time(), ok=0, skipped=0, failed=0,
                            changed=0, host_times=[])
        self.tasks.append(self.current)

    def v2_playbook_on_handler_task_start(self, task):
        self.v2_playbook_on_task_start(task, False)

    def v2_runner_on_start(self, host, task):
        self.started[(host.get_name(), task._uuid)] = time.time()

    def _result(self, result, kind):
        if self.current is None:
            return
        self.current[kind] += 1
        if kind == "ok" and result._result.get("changed"):
            self.current["changed"] += 1
        began = self.started.pop((result._host.get_name(), result._task._uuid), None)
        if began is not None:
            self.current["host_times"].append(time.time() - began)

    def v2_runner_on_ok(self, result):
        self._result(result, "ok")

    def v2_runner_on_skipped(self, result):
        self._result(result, "skipped")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._result(result, "failed")

    def v2_runner_on_unreachable(self, result):
        self._result(result, "failed")

    def v2_playbook_on_stats(self, stats):
        self._close()
        total = time.time() - self.play_start
        self._display.display("FLEET PROFILE (wall %.2f s)" % total)
        self._display.display("  %7s %5s %5s %5s %5s %9s %9s  %s" % (
            "wall s", "ok", "chg", "skip", "fail", "host avg", "host max", "task"))
        for task in self.tasks:
            times = task["host_times"]
            avg = sum(times) / len(times) if times else 0.0
            self._display.display("  %7.2f %5d %5d %5d %5d %9.3f %9.3f  %s" % (
                task.get("wall", 0.0), task["ok"], task["changed"], task["skipped"],
                task["failed"], avg, max(times) if times else 0.0, task["name"]))
