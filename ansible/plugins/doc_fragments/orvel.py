# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  binary:
    description: The orvel program on the robot.
    type: path
    default: /usr/bin/orvel
  environment:
    description:
      - Settings for the tool's environment, over the module's own, such as the service address
        (C(ORVEL_HOST_OVERRIDE)), proxies (C(https_proxy), C(no_proxy)), C(PACKAGE_PATH),
        C(CONFIG_PATH), C(ROS_VERSION), C(ORVEL_ENROL_TIMEOUT).
      - Values must be text. Ansible shows them at C(-vvv), so never put a secret here.
    type: dict
    default: {}
  chdir:
    description:
      - The directory the tool runs in. A leading C(~) is the home of the robot user, or
        C(HOME) in I(environment).
    type: str
    default: "~"
  site:
    description: The service site (C(-site)); the stored system record's site wins for the commands that read it.
    type: str
  skip_tls:
    description: Skip the check of the service's certificate (C(-skip_tls)). Only for a test service.
    type: bool
    default: false
  retries:
    description:
      - How many times to repeat a run whose request never left the robot (no connection could be
        made, or the service's or proxy's name did not resolve), so that the service saw nothing.
      - A run that failed after its request went out is never repeated, an enrolment least of all
        (its PIN may be used up while its answer was lost).
    type: int
    default: 2
  retry_delay:
    description: Seconds before the first repetition; each further one waits twice as long.
    type: float
    default: 2.0
notes:
  - The tool runs with C(-json); its result object is the module's result, and C(changed) is the
    tool's own C(changed). In check mode the tool runs with C(-dry-run) and reports what would
    change; with C(--diff) the diffs come from the tool, secrets masked (a real run with C(--diff)
    runs the command dry first, then for real).
  - Secrets go to the tool on its standard input only. A task that carries one runs pipelined
    (the module and its arguments reach the robot on a pipe, never in a file); where Ansible
    cannot pipeline (the C(su) become method, C(ANSIBLE_KEEP_REMOTE_FILES), C(async)) the task
    fails before anything reaches the robot.
"""

    # The commands that change the robot: their dry run is the check, and its diffs the diff.
    CHANGES = r"""
attributes:
  check_mode:
    description: Runs the tool with C(-dry-run), which changes nothing and says what would change.
    support: full
  diff_mode:
    description: Shows the tool's diffs of the files it would change or changed, secrets masked.
    support: full
"""
