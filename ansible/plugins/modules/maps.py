#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: maps
short_description: Uploads the robot's map to the fleet service, or downloads the fleet's map
description:
  - Runs C(orvel maps -mode up|down -path PATH -json).
  - C(down) reads the map settings from I(path) (the system record, C(~/.orvel/cfg.yaml), has
    them) and writes the map where the service says, only when its version is new.
  - C(up) sends the ROS map_server description at I(path) and its image. An upload always
    changes the service's map.
  - In check mode nothing is uploaded or written; the run says what would be.
version_added: 1.2.0
author: Orvel developers
extends_documentation_fragment: [orvel.fleet.orvel, orvel.fleet.orvel.changes]
options:
  mode:
    description: C(up) to send the map, C(down) to fetch it.
    type: str
    choices: [up, down]
    required: true
  path:
    description:
      - C(down) the file with the map settings, C(up) the map's YAML description, on the robot.
      - Relative to I(chdir).
    type: str
    default: "~/.orvel/cfg.yaml"
"""

EXAMPLES = r"""
- name: Fetch the fleet's map
  orvel.fleet.maps:
    mode: down

- name: Send this robot's map
  orvel.fleet.maps:
    mode: up
    path: /home/robot/maps/plant.yaml
"""

RETURN = r"""
version:
  description: The map's version.
  returned: success
  type: int
up_to_date:
  description: C(down) found nothing new.
  returned: mode down
  type: bool
files:
  description: Each file, as C({path, result, mode}).
  returned: success
  type: list
  elements: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvel.fleet.plugins.module_utils.orvel import (
    COMMON_ARGUMENT_SPEC, ToolRun, expand_home, robot_environment, validate_common)


def main():
    spec = dict(COMMON_ARGUMENT_SPEC)
    spec.update(mode=dict(type="str", choices=["up", "down"], required=True),
                path=dict(type="str", default="~/.orvel/cfg.yaml"))
    module = AnsibleModule(argument_spec=spec, supports_check_mode=True)
    validate_common(module)
    path = expand_home(module.params["path"], robot_environment(module))
    ToolRun(module, "maps", args=["-mode=" + module.params["mode"], "-path=" + path]).finish()


if __name__ == "__main__":
    main()
