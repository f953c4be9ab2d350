#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 the twboot developers. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: nv_backup
short_description: Back up the NV configuration of Tarnwick network adapters into a folder
description:
  - Takes a backup of the adapters' boot-ROM and dynamic configuration partitions with
    C(twnv backup) into a new directory of I(dest) named after the time (UTC).
  - When the newest backup already in I(dest) holds the same adapters and the same bytes
    (the same SHA-256 for every partition), the new backup is removed again and the task
    reports no change, so a scheduled play keeps one backup per actual change.
  - A backup is restored with C(twnv restore DIR); C(man twnv) describes both.
version_added: 8.2.0
author:
  - twboot developers
extends_documentation_fragment:
  - tarnwick.nv.connection
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: The backup is taken into a temporary directory, compared and removed; I(dest) is
      left alone.
  diff_mode:
    support: none
  platform:
    support: N/A
    platforms: posix
    details: twnv runs on the machine the task runs on and reaches the host's CIM server.
options:
  dest:
    description:
      - The folder that holds this host's backups; made when missing. Use one folder per
        host.
    type: path
    required: true
  ports:
    description:
      - Back up the adapters of these ports only (interface names or MAC addresses).
    type: list
    elements: str
    default: []
  with_factory_defaults:
    description:
      - Keep the factory-default partitions too, where adapters have them.
    type: bool
    default: false
notes:
  - A task that fails reports I(changed) when it had made I(dest) or left a backup in it.
'''

EXAMPLES = r'''
- name: Back up each host's adapters on the control node
  tarnwick.nv.nv_backup:
    url: "https://{{ inventory_hostname }}:5989/"
    user: admin
    password: "{{ cim_password }}"
    dest: "/srv/nv-backups/{{ inventory_hostname }}"
  delegate_to: localhost
'''

RETURN = r'''
rc:
  description: twnv's exit status, when the task failed; twnv(1) lists them under EXIT STATUS.
  returned: failure
  type: int
  sample: 3
failure_cause:
  description: What the status of a failed task means, one of C(usage), C(unreachable),
    C(credentials), C(tls), C(lock), C(partial_write) (the adapters changed in part),
    C(server) or C(error).
  returned: failure
  type: str
  sample: unreachable
path:
  description: The backup that holds the adapters' current bytes, the new one or the newest
    earlier one when nothing changed since. In check mode, the newest earlier one, if any.
  returned: success
  type: str
  sample: /srv/nv-backups/host1/20261213T071500Z
previous:
  description: The newest backup in I(dest) before this run; null when there was none.
  returned: success
  type: str
'''

import json
import os
import shutil
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarnwick.nv.plugins.module_utils.twnv import (
    check_connection,
    run_twnv,
    with_connection_options,
)

MANIFEST = 'manifest.json'


def read_manifest(directory):
    """The backup's manifest, or None when the directory holds no readable one."""
    try:
        with open(os.path.join(directory, MANIFEST)) as f:
            manifest = json.load(f)
    except (IOError, OSError, ValueError):
        return None
    return manifest if isinstance(manifest, dict) else None


def newest_backup(dest):
    """(path, manifest) of the newest complete backup in dest, or (None, None). twnv's
    unfinished backups start with a dot and are passed over."""
    found = []
    if os.path.isdir(dest):
        for name in os.listdir(dest):
            path = os.path.join(dest, name)
            if name.startswith('.') or not os.path.isdir(path):
                continue
            manifest = read_manifest(path)
            if manifest is not None:
                # Backups of the same second are told apart by when they were finished.
                finished = os.stat(os.path.join(path, MANIFEST)).st_mtime
                found.append((str(manifest.get('time', '')), finished, name, path, manifest))
    if not found:
        return None, None
    path, manifest = max(found)[3:]
    return path, manifest


def same_bytes(a, b):
    """Whether two manifests describe the same adapters with the same partition bytes; the
    time and the URL of the backups do not count."""
    return a is not None and b is not None and a.get('format') == b.get('format') and \
        a.get('adapters') == b.get('adapters')


def new_backup_name(dest):
    stamp = time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())
    name = stamp
    n = 1
    while os.path.lexists(os.path.join(dest, name)):
        name = '%s-%d' % (stamp, n)
        n += 1
    return name


def take_backup(module, target, made_dest=False):
    """The manifest of a new backup in target. made_dest tells whether this run made the
    folder the backup goes into, which a failed task reports as its change."""
    words = ['backup', '-o', target]
    if module.params['ports']:
        words.extend(['-i', ','.join(module.params['ports'])])
    if module.params['with_factory_defaults']:
        words.append('--with-factory-defaults')
    run_twnv(module, words, changed=made_dest)
    manifest = read_manifest(target)
    if manifest is None:
        module.fail_json(msg='twnv wrote no readable %s in %s' % (MANIFEST, target),
                         changed=made_dest or os.path.lexists(target))
    return manifest


def check_only(module, previous, previous_manifest):
    scratch = tempfile.mkdtemp(prefix='nv_backup_')
    try:
        manifest = take_backup(module, os.path.join(scratch, 'backup'))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    module.exit_json(changed=not same_bytes(manifest, previous_manifest), path=previous,
                     previous=previous)


def main():
    module = AnsibleModule(
        argument_spec=with_connection_options(
            dest=dict(type='path', required=True),
            ports=dict(type='list', elements='str', default=[]),
            with_factory_defaults=dict(type='bool', default=False),
        ),
        supports_check_mode=True,
    )
    check_connection(module)
    dest = module.params['dest']
    previous, previous_manifest = newest_backup(dest)
    if module.check_mode:
        check_only(module, previous, previous_manifest)
    made_dest = not os.path.isdir(dest)
    if made_dest:
        try:
            os.makedirs(dest)
        except OSError as e:
            module.fail_json(msg='cannot make %s: %s' % (dest, e))
    target = os.path.join(dest, new_backup_name(dest))
    manifest = take_backup(module, target, made_dest)
    if same_bytes(manifest, previous_manifest):
        shutil.rmtree(target)
        module.exit_json(changed=False, path=previous, previous=previous)
    module.exit_json(changed=True, path=target, previous=previous)


if __name__ == '__main__':
    main()
