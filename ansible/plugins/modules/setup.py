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
changes:
  description: In check mode, each change the run would make, as the tool lists them.
  returned: check mode
  type: list
  elements: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvel.fleet.plugins.module_utils.orvel import (
    COMMON_ARGUMENT_SPEC, ToolRun, validate_common)

_VEHICLE_FIELDS = ("address", "user", "password")


def main():
    spec = dict(COMMON_ARGUMENT_SPEC)
    spec.update(
        access_token=dict(type="str", no_log=True),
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
    ToolRun(module, "setup", args=module.params["options"], answers=answers).finish()


if __name__ == "__main__":
    main()
