# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)
"""The action of every orvel.fleet module: a task that carries a secret runs pipelined or not at all.

Without pipelining Ansible writes the module, its arguments included, into a file in the robot's
temporary directory for as long as the task runs: a PIN, an access token or a robot's password
would sit on the robot's disk. Pipelined, the module and its arguments reach the robot's Python on
a pipe. So this action turns pipelining on for the task where the connection can do it, and
refuses the task, before anything is sent, where it cannot.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.plugins.action import ActionBase

# Module options that hold secrets.
SECRET_OPTIONS = ("pin", "access_token", "vehicles")


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def _pipelined(self):
        return self._is_pipelining_enabled("new", wrap_async=bool(self._task.async_val))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        carries_secret = any(self._task.args.get(name) for name in SECRET_OPTIONS)
        if carries_secret and not self._pipelined():
            try:
                self._connection.set_option("pipelining", True)
            except KeyError:
                pass
            if not self._pipelined():
                result.update(
                    failed=True, changed=False,
                    msg="%s carries a secret, and this connection cannot run it pipelined (the su "
                        "become method, ANSIBLE_KEEP_REMOTE_FILES or async prevent it): Ansible "
                        "would write the secret into a file on the robot, so nothing was sent"
                        % self._task.action)
                return result
        result.update(self._execute_module(module_name=self._task.resolved_action,
                                           module_args=self._task.args, task_vars=task_vars))
        return result
