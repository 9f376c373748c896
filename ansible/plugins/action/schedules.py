# -*- coding: utf-8 -*-
# Copyright: Orvel developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.orvel.fleet.plugins.plugin_utils.pipelined import ActionModule  # noqa: F401
