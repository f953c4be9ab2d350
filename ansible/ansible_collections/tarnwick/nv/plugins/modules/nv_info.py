#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 the twboot developers. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: nv_info
short_description: Ports, adapters and settings of Tarnwick network adapters
description:
  - Reads the Tarnwick adapters of one host through its CIM server with C(twnv list --json)
    and C(twnv show --json) and returns them as I(ports) and I(adapters), to be kept with
    C(register).
  - Also sets them as the fact C(tarnwick_nv), which plays written for earlier versions read.
  - Reads only; it never changes anything.
version_added: 8.2.0
author:
  - twboot developers
extends_documentation_fragment:
  - tarnwick.nv.connection
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: The module only reads, in check mode as always.
  diff_mode:
    support: none
  platform:
    support: N/A
    platforms: posix
    details: twnv runs on the machine the task runs on and reaches the host's CIM server.
options:
  ports:
    description:
      - Read the settings of these ports only (interface names or MAC addresses); every port
        is still listed.
    type: list
    elements: str
    default: []
'''

EXAMPLES = r'''
- name: Read the adapters
  tarnwick.nv.nv_info:
    url: "https://{{ inventory_hostname }}:5989/"
    user: admin
    password: "{{ cim_password }}"
  delegate_to: localhost
  register: nv

- name: Show the boot image of eth2
  ansible.builtin.debug:
    msg: "{{ nv.ports.eth2.adapter_settings['boot-image'] }}"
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
ports:
  description:
    - Every port, keyed by interface name, with what C(twnv list --json) tells of it
      (C(mac), C(adapter), C(family), C(port_index), C(first_port), C(virtual_function),
      C(bootrom), C(mcfw_subtype), C(firmware_version)).
    - Ports whose settings were read also have C(state) (C(ok) or why they could not be read),
      C(settings), the port's own settings, and C(adapter_settings), those of its adapter.
  returned: success
  type: dict
  sample:
    eth2:
      mac: 02-1D-5A-0A-00-20
      adapter: SDM02R000342
      family: DAMSON
      port_index: 0
      first_port: true
      virtual_function: false
      bootrom: true
      mcfw_subtype: 31
      firmware_version: 6.2.5.1000
      state: ok
      settings:
        link-speed: auto
      adapter_settings:
        boot-image: all
adapters:
  description: The adapters as C(twnv show --json) gives them, in its order, each with
    C(serial), C(family), C(pci_device_id), C(pci_subsystem_id), C(mcfw_subtype),
    C(firmware_version), C(settings) (the adapter-wide ones) and C(ports) (C(interface),
    C(state), C(settings)).
  returned: success
  type: list
  elements: dict
ansible_facts:
  description: The fact C(tarnwick_nv), for plays that read the results as a fact.
  returned: success
  type: complex
  contains:
    tarnwick_nv:
      description: I(ports) and I(adapters) as above.
      type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarnwick.nv.plugins.module_utils.twnv import (
    STATUS_NONE_FOUND,
    check_connection,
    parse_document,
    run_twnv,
    with_connection_options,
)


def read_document(module, words):
    dummy, out = run_twnv(module, words + ['--json'])
    return parse_document(module, out, ' '.join(words))


def ports_with_settings(listed, shown):
    ports = {}
    for row in listed.get('ports', []):
        port = dict(row)
        ports[port.pop('interface')] = port
    for adapter in shown.get('adapters', []):
        for row in adapter.get('ports', []):
            port = ports.setdefault(row['interface'], {})
            port['state'] = row.get('state')
            port['settings'] = row.get('settings', {})
            port['adapter_settings'] = adapter.get('settings', {})
    return ports


def main():
    module = AnsibleModule(
        argument_spec=with_connection_options(
            ports=dict(type='list', elements='str', default=[]),
        ),
        supports_check_mode=True,
    )
    check_connection(module)
    status, out = run_twnv(module, ['list', '--json'], ok_statuses=(0, STATUS_NONE_FOUND))
    listed = parse_document(module, out, 'list')
    if status == STATUS_NONE_FOUND:
        # A host without adapters has nothing to show; it is no failure of the task.
        module.exit_json(changed=False, ansible_facts=dict(tarnwick_nv=dict(ports={}, adapters=[])),
                         ports={}, adapters=[])
    show = ['show']
    if module.params['ports']:
        show.extend(['-i', ','.join(module.params['ports'])])
    shown = read_document(module, show)
    results = dict(ports=ports_with_settings(listed, shown), adapters=shown.get('adapters', []))
    module.exit_json(changed=False, ansible_facts=dict(tarnwick_nv=results), **results)


if __name__ == '__main__':
    main()
