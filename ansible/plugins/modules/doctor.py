#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: doctor
short_description: Checks the robot's orvel set-up and fails on a failed check
description:
  - Runs C(orvel doctor -json). A failed check fails the task with each failed check's
    identifier and hint; warnings become Ansible warnings.
  - Read-only, so it runs as it is in check mode too.
version_added: 1.2.0
author: Orvel developers
extends_documentation_fragment: orvel.fleet.orvel
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
options:
  http:
    description: Whether setup uses HTTPS repository addresses (C(-http)); false checks SSH.
    type: bool
    default: true
"""

EXAMPLES = r"""
- name: Check the robot
  orvel.fleet.doctor:
"""

RETURN = r"""
checks:
  description: Each check, as C({id, description, result, detail, hint}).
  returned: always
  type: list
  elements: dict
summary:
  description: How many checks were C(ok), C(warnings), C(failed) and C(skipped).
  returned: always
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvel.fleet.plugins.module_utils.orvel import (
    COMMON_ARGUMENT_SPEC, ToolRun, validate_common)


def failed_checks(result):
    failed = ["%s: %s" % (check.get("id"), check.get("hint") or check.get("detail") or "failed")
              for check in result.get("checks") or [] if check.get("result") == "failed"]
    return "; ".join(failed)


def warn_of_warnings(module, result):
    for check in result.get("checks") or []:
        if check.get("result") == "warning":
            module.warn("%s: %s" % (check.get("id"), check.get("hint") or check.get("detail")))


def main():
    spec = dict(COMMON_ARGUMENT_SPEC)
    spec.update(http=dict(type="bool", default=True))
    module = AnsibleModule(argument_spec=spec, supports_check_mode=True)
    validate_common(module)
    run = ToolRun(module, "doctor", args=["-http=%s" % str(module.params["http"]).lower()],
                  read_only=True)
    run.finish(fail_message=failed_checks, on_result=warn_of_warnings)


if __name__ == "__main__":
    main()
