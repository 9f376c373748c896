#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: enrol
short_description: Enrols a robot with the fleet service by its one-time PIN, once
description:
  - Runs C(orvel init -json) with the PIN on standard input when the robot has no system record,
    and does nothing while the record exists (the PIN was used by that enrolment).
  - In check mode runs C(orvel init -json -dry-run), which sends nothing and uses no PIN.
version_added: 1.2.0
author: Orvel developers
extends_documentation_fragment: [orvel.fleet.orvel, orvel.fleet.orvel.changes]
options:
  pin:
    description:
      - The robot's one-time enrolment PIN, digits only, kept as written. Quote it in YAML, or
        vault it as text, since an unquoted C(012345) is the octal number 5349.
      - Needed only while the robot has no system record.
    type: str
    default: ""
  record:
    description: The system record; while it exists the robot is enrolled and nothing runs.
    type: str
    default: "~/.orvel/cfg.yaml"
"""

EXAMPLES = r"""
- name: Enrol the robot
  orvel.fleet.enrol:
    pin: "{{ vault_pins[inventory_hostname] }}"
    environment:
      ORVEL_HOST_OVERRIDE: https://fms.plant.example
"""

RETURN = r"""
system:
  description: The enrolled system's identifier.
  returned: when the robot was enrolled by this run
  type: str
fleet:
  description: The fleet the robot was enrolled in.
  returned: when the robot was enrolled by this run
  type: str
enrolled_before:
  description: The record existed, so nothing ran.
  returned: always
  type: bool
changes:
  description: In check mode, each change the run would make, as the tool lists them.
  returned: check mode
  type: list
  elements: dict
hint:
  description: The next step after a first mistake, as the tool says it.
  returned: on some failures
  type: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvel.fleet.plugins.module_utils.orvel import (
    COMMON_ARGUMENT_SPEC, ToolRun, check_pin, expand_home, robot_environment, validate_common)


def main():
    spec = dict(COMMON_ARGUMENT_SPEC)
    spec.update(pin=dict(type="str", default="", no_log=True),
                record=dict(type="str", default="~/.orvel/cfg.yaml"))
    module = AnsibleModule(argument_spec=spec, supports_check_mode=True)
    validate_common(module)
    record = expand_home(module.params["record"], robot_environment(module))
    if os.path.lexists(record):
        module.exit_json(changed=False, enrolled_before=True,
                         msg="enrolled already: %s exists" % record)
    check_pin(module, module.params["pin"], record)
    # Only a request that never left the robot is repeated: see the module's notes.
    ToolRun(module, "init", answers={"pin": module.params["pin"]}).finish(
        extra=dict(enrolled_before=False))


if __name__ == "__main__":
    main()
