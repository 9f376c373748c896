# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)
"""The PIN as written, or a clear refusal before anything reaches the robot.

YAML reads an unquoted 012345 as the octal number 5349, and templating then turns it into the
text "5349": by the time a module sees it the PIN is wrong and looks right. Only the variable
itself still tells, so the role passes it through this filter.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: pin
short_description: The one-time PIN as written, or an error that says how to write it
version_added: 1.2.0
author: Orvel developers
description:
  - Passes a PIN written as text of digits. Fails for a number (an unquoted PIN in YAML, which
    loses its leading zeros or is read as octal) and for anything else.
positional: _input
options:
  _input:
    description: The PIN.
    type: raw
    required: true
"""

EXAMPLES = r"""
pin: "{{ orvel_robot_pin | orvel.fleet.pin }}"
"""

RETURN = r"""
_value:
  description: The PIN.
  type: str
"""

import re

from ansible.errors import AnsibleFilterError
from ansible.module_utils.six import string_types
from jinja2.runtime import Undefined


def pin(value):
    # An undefined variable stays undefined, so that Ansible names it rather than this filter
    # calling it no PIN (ansible-lint templates the role with its variables undefined).
    if isinstance(value, Undefined):
        return value
    if isinstance(value, bool) or not isinstance(value, (string_types, int)):
        raise AnsibleFilterError("orvel_robot_pin must be the one-time PIN's digits as text")
    if not isinstance(value, string_types):
        raise AnsibleFilterError(
            "orvel_robot_pin must be quoted: YAML read it as a number, which may not be the PIN as "
            "written (a leading 0 makes it octal, and leading zeros are lost); write it as "
            "orvel_robot_pin: \"012345\"")
    # An enrolled robot needs no PIN: the module says so when one is missing.
    if value and not re.match(r"^[0-9]+$", value):
        raise AnsibleFilterError("orvel_robot_pin must be the one-time PIN's digits, nothing else")
    return value


class FilterModule(object):
    def filters(self):
        return {"pin": pin}
