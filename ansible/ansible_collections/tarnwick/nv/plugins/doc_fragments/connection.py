# -*- coding: utf-8 -*-
# Copyright: 2026 the twboot developers. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options of module_utils.twnv.CONNECTION_OPTIONS, which every module has, with the
    # environment variables of module_utils.twnv.ENVIRONMENT.
    DOCUMENTATION = r'''
notes:
  - Each connection option that the task does not give is taken from its C(TWNV_*)
    environment variable where the module runs, so that a play need not carry the password.
    That is the environment of C(ansible-playbook) for a local connection or
    C(delegate_to=localhost), or what the C(environment) keyword of the task or play sets.
options:
  url:
    description:
      - The URL of the host's CIM server, C(https://HOST:5989/) or C(http://HOST:5988/).
      - When the task does not give it, the environment variable C(TWNV_URL). One of the two
        is needed; a task that has the URL from neither fails naming both.
    type: str
  user:
    description:
      - The user name on the CIM server.
      - When the task does not give it, the environment variable C(TWNV_USER). One of the two
        is needed.
    type: str
  password:
    description:
      - The password on the CIM server. It reaches twnv through its environment, never its
        command line, and is not logged.
      - When the task does not give it, the environment variable C(TWNV_PASSWORD). One of the two
        is needed.
    type: str
  cacert:
    description:
      - A PEM file of the CA certificates to check the server's certificate with. Without it
        the system's CA certificates are used.
      - When the task does not give it, the environment variable C(TWNV_CACERT).
    type: path
  validate_certs:
    description:
      - Whether the server's certificate is checked.
      - Turn it off only for a test host; the password then goes to whoever answers.
      - When the task does not give it, the environment variable C(TWNV_VALIDATE_CERTS)
        (C(false), C(no) or C(0) turn the check off).
    type: bool
    default: true
  timeout:
    description:
      - Seconds twnv waits for each call to the server, from 1 to 86400 (twnv's default is 60).
      - When the task does not give it, the environment variable C(TWNV_TIMEOUT).
    type: int
  jobs:
    description:
      - Connections twnv uses at once, one adapter on each, from 1 to 64 (twnv's default is 4).
        The result is the same whatever the number.
      - When the task does not give it, the environment variable C(TWNV_JOBS).
    type: int
  twnv:
    description:
      - The twnv program, a name looked up in C(PATH) or a path. The C(twboot) Debian package
        installs it as C(/usr/bin/twnv).
    type: str
    default: twnv
requirements:
  - twnv (from the twboot Debian package) on the machine the task runs on
'''
