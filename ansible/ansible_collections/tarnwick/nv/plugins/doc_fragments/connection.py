# -*- coding: utf-8 -*-
# Copyright: 2026 the twboot developers. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options of module_utils.twnv.CONNECTION_OPTIONS, which every module has.
    DOCUMENTATION = r'''
options:
  url:
    description:
      - The URL of the host's CIM server, C(https://HOST:5989/) or C(http://HOST:5988/).
    type: str
    required: true
  user:
    description:
      - The user name on the CIM server.
    type: str
    required: true
  password:
    description:
      - The password on the CIM server. It reaches twnv through its environment, never its
        command line, and is not logged.
    type: str
    required: true
  cacert:
    description:
      - A PEM file of the CA certificates to check the server's certificate with. Without it
        the system's CA certificates are used.
    type: path
  validate_certs:
    description:
      - Whether the server's certificate is checked.
      - Turn it off only for a test host; the password then goes to whoever answers.
    type: bool
    default: true
  timeout:
    description:
      - Seconds twnv waits for each call to the server (twnv's default is 60).
    type: int
  twnv:
    description:
      - The twnv program, a name looked up in C(PATH) or a path.
    type: str
    default: twnv
requirements:
  - twnv (from the twboot package) on the machine the task runs on
'''
