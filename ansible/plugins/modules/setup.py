#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: setup
short_description: Sets the robot's agent up from its fleet configuration
description:
  - Runs C(orvel setup -json), which fetches the fleet configuration, clones or updates the agent
    repository, writes the agent's configuration files and posts the configuration back.
  - C(changed) is true exactly when the tool changed a file, a directory or the repository; the
    post-back happens on every run and is no change.
  - In check mode runs C(orvel setup -json -dry-run), which only reads from the service and
    origin, and reports each file that would change with its diff (secrets masked).
  - Given I(pin), a robot that has no system record yet is enrolled first, in the same task, as
    M(orvel.fleet.enrol) does it; a fleet's rerun then costs one module run per robot, not two.
version_added: 1.2.0
author: Orvel developers
extends_documentation_fragment: [orvel.fleet.orvel, orvel.fleet.orvel.changes]
options:
  access_token:
    description: The access token of the integration's agent repository (C(ACCESS_TOKEN)); vault it.
    type: str
  vehicles:
    description:
      - MIR-family robots, by vehicle UUID, C(user) and C(password) of each, and C(address) where
        the fleet service has none; vault them.
    type: dict
    default: {}
  pin:
    description:
      - The one-time enrolment PIN, digits as text (vault it). When given and I(record) does not
        exist, the robot is enrolled (C(orvel init -json), the PIN on standard input) before setup
        runs; a failed enrolment fails the task before setup.
      - In check mode an enrolment that would happen is reported, and setup, which needs the
        record, is not predicted.
    type: str
    default: ""
  record:
    description: The system record; the robot enrols first only while it does not exist.
    type: str
    default: "~/.orvel/cfg.yaml"
  options:
    description: Options of setup.
    type: list
    elements: str
    choices: [-split, -log, -http=false, -http=true, -sim]
    default: []
"""

EXAMPLES = r"""
- name: Set the agent up
  orvel.fleet.setup:
    chdir: /home/robot
    access_token: "{{ vault_access_token }}"
    environment:
      PACKAGE_PATH: /home/robot/catkin_ws/src
"""

RETURN = r"""
integration_type:
  description: The fleet's integration type.
  returned: when the fleet configuration was read
  type: str
steps:
  description: Each step, as C({step, result, path, mode, commit}).
  returned: always
  type: list
  elements: dict
enrolment:
  description: The system and fleet of the enrolment this task made first.
  returned: when the robot was enrolled by this task
  type: dict
changes:
  description: In check mode, each change the run would make, as the tool lists them.
  returned: check mode
  type: list
  elements: dict
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvel.fleet.plugins.module_utils.orvel import (
    COMMON_ARGUMENT_SPEC, ToolRun, check_pin, expand_home, robot_environment, validate_common)

_VEHICLE_FIELDS = ("address", "user", "password")


def main():
    spec = dict(COMMON_ARGUMENT_SPEC)
    spec.update(
        access_token=dict(type="str", no_log=True),
        pin=dict(type="str", default="", no_log=True),
        record=dict(type="str", default="~/.orvel/cfg.yaml"),
        vehicles=dict(type="dict", default={}, no_log=True),
        options=dict(type="list", elements="str", default=[],
                     choices=["-split", "-log", "-http=false", "-http=true", "-sim"]),
    )
    module = AnsibleModule(argument_spec=spec, supports_check_mode=True)
    validate_common(module)
    for uuid, login in module.params["vehicles"].items():
        if not isinstance(login, dict):
            module.fail_json(msg="vehicles: %s must map to address, user and password" % uuid)
        for field, value in login.items():
            if field not in _VEHICLE_FIELDS:
                module.fail_json(msg="vehicles: %s has %s; a vehicle has only address, user and "
                                     "password" % (uuid, field))
            if not isinstance(value, str):
                module.fail_json(msg="vehicles: %s's %s must be text (quote it in YAML)"
                                     % (uuid, field))
    answers = {}
    if module.params["access_token"]:
        answers["access_token"] = module.params["access_token"]
    if module.params["vehicles"]:
        answers["vehicles"] = module.params["vehicles"]
    enrolment = None
    record = expand_home(module.params["record"], robot_environment(module))
    if module.params["pin"] and not os.path.lexists(record):
        check_pin(module, module.params["pin"], record)
        enrol = ToolRun(module, "init", answers={"pin": module.params["pin"]})
        enrolment = enrol.outcome()
        if not enrolment["result"].get("ok"):
            enrol.report(enrolment)
        if enrolment["dry_run"]:
            enrol.report(enrolment, extra=dict(
                msg="the robot would enrol first; setup is predicted once it has its record"))
    ToolRun(module, "setup", args=module.params["options"], answers=answers).finish(
        before=enrolment)


if __name__ == "__main__":
    main()
