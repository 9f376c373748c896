#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: schedules
short_description: Saves the fleet's task schedules on the robot
description:
  - Runs C(orvel pull-schedules -json), which writes C(~/.orvel/tasks.yaml) (format C(json)) or
    C(~/.orvel/tasks.smach.json) (format C(smach)); the file is left alone when nothing is new.
  - In check mode the schedules are read and compared with the file, and nothing is written.
version_added: 1.2.0
author: Orvel developers
extends_documentation_fragment: [orvel.fleet.orvel, orvel.fleet.orvel.changes]
options:
  format:
    description: The schedules' format.
    type: str
    choices: [json, smach]
    default: json
"""

EXAMPLES = r"""
- name: Save the schedules
  orvel.fleet.schedules:
    format: smach
"""

RETURN = r"""
file:
  description: The schedule file.
  returned: success
  type: str
schedules:
  description: How many schedules the service sent.
  returned: success
  type: int
bytes_changed:
  description: How many bytes of the file changed.
  returned: success
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvel.fleet.plugins.module_utils.orvel import (
    COMMON_ARGUMENT_SPEC, ToolRun, validate_common)


def main():
    spec = dict(COMMON_ARGUMENT_SPEC)
    spec.update(format=dict(type="str", choices=["json", "smach"], default="json"))
    module = AnsibleModule(argument_spec=spec, supports_check_mode=True)
    validate_common(module)
    ToolRun(module, "pull-schedules", args=["-format=" + module.params["format"]]).finish()


if __name__ == "__main__":
    main()
