#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 the twboot developers. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: nv_settings
short_description: Boot and adapter-wide firmware settings of Tarnwick network adapters
description:
  - Brings the boot-ROM and adapter-wide firmware settings of the Tarnwick adapters of one host
    to the state given, through the host's CIM server.
  - Runs C(twnv apply) on the machine the task runs on (usually the control node, with
    C(delegate_to) or C(connection=local)) with the desired state on its standard input.
  - Every setting is checked before anything is written; an unknown setting, a bad value or a
    setting the port's adapter family does not have fails the task with twnv's message and
    writes nothing.
  - Only the partitions whose bytes change are written, so a run that finds the adapters in
    the desired state writes nothing and reports no change.
  - Setting names and value words are those of twboot (see C(man twboot) or the settings
    reference). Give values as text, and quote port modes (C('[4x10G]')), which YAML would
    read as lists; C(true) and C(false) become C(yes) and C(no), numbers their decimal text.
version_added: 8.2.0
author:
  - twboot developers
extends_documentation_fragment:
  - tarnwick.nv.connection
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
    details: twnv plans the changes and writes nothing (C(twnv apply --check)).
  diff_mode:
    support: full
    details: Each changed setting before and after, per port or adapter.
  platform:
    support: N/A
    platforms: posix
    details: twnv runs on the machine the task runs on and reaches the host's CIM server.
options:
  ports:
    description:
      - "Settings per port, keyed by interface name or MAC address, each a mapping of setting
        name to value word, for example C({eth2: {boot-image: uefi, pf-count: 2}})."
      - An adapter-wide setting given under a port applies to that port's adapter.
      - Quote MAC addresses, which YAML may otherwise read as numbers.
    type: dict
    default: {}
  adapters:
    description:
      - "Adapter-wide settings, keyed by the adapter's serial number or by any of its ports,
        for example C({eth2: {firmware-variant: full-feature}})."
    type: dict
    default: {}
notes:
  - A change of C(port-mode) resets settings on the adapter's other ports; the changes list
    them with the cause C(port-mode). Several settings take effect only after a cold reboot
    (power off); I(reboot_required) tells when one was changed.
  - When a write fails after twnv has written other partitions, the task fails with
    I(changed) true, so that what depends on the change still learns of it; I(changes) then
    lists what twnv set out to change and the message which partitions were not written.
'''

EXAMPLES = r'''
- name: UEFI network boot on eth2, two PFs on eth4, the full-feature firmware on the adapter of eth2
  tarnwick.nv.nv_settings:
    url: "https://{{ inventory_hostname }}:5989/"
    user: admin
    password: "{{ cim_password }}"
    cacert: /etc/ssl/tarnwick-hosts.pem
    ports:
      eth2:
        boot-image: uefi
      eth4:
        pf-count: 2
    adapters:
      eth2:
        firmware-variant: full-feature
  delegate_to: localhost
  register: nv

- name: Tell when a cold reboot is due
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} needs a power cycle"
  when: nv.reboot_required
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
changed:
  description: Whether a setting was changed (in check mode, whether one would be); also for
    a task that failed after twnv had written a partition.
  returned: always
  type: bool
reboot_required:
  description: Whether a changed setting takes effect only after a cold reboot.
  returned: always
  type: bool
  sample: false
changes:
  description: The settings changed (in check mode, to be changed), one entry per port and
    setting. For a task that failed in a write, those twnv set out to change.
  returned: always
  type: list
  elements: dict
  contains:
    port:
      description: Interface name of the port.
      type: str
      sample: eth2
    adapter:
      description: Serial number of the port's adapter.
      type: str
    setting:
      description: Setting name.
      type: str
      sample: boot-image
    scope:
      description: C(port) or C(adapter).
      type: str
    before:
      description: Value word before the change.
      type: str
      sample: all
    after:
      description: Value word after the change.
      type: str
      sample: uefi
    reboot:
      description: Whether this change needs a cold reboot.
      type: bool
    cause:
      description: C(requested), or C(port-mode) for a setting a port-mode change resets.
      type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six import integer_types, string_types
from ansible_collections.tarnwick.nv.plugins.module_utils.twnv import (
    STATUS_DIFFERENT,
    check_connection,
    json_for_stdin,
    parse_document,
    run_twnv,
    with_connection_options,
)


def value_word(module, where, value):
    """The value word twnv gets for a value written in YAML."""
    if isinstance(value, bool):
        return 'yes' if value else 'no'
    if isinstance(value, integer_types):
        return str(value)
    if isinstance(value, string_types):
        return value
    # An unquoted port mode such as [4x10G] reads as a YAML list.
    module.fail_json(msg='%s: give the value as quoted text, not a %s'
                         % (where, type(value).__name__))


def settings_section(module, option):
    """The ports or adapters option as twnv's desired-state section."""
    section = {}
    for target, settings in module.params[option].items():
        if not isinstance(target, string_types):
            module.fail_json(msg='%s: %r is not a port name, MAC address or serial number; '
                                 'quote it' % (option, target))
        if not isinstance(settings, dict):
            module.fail_json(msg='%s.%s: give a mapping of setting names to values'
                                 % (option, target))
        section[target] = dict(
            (name, value_word(module, '%s.%s.%s' % (option, target, name), value))
            for name, value in settings.items())
    return section


def desired_state(module):
    document = {'format': 1}
    for option in ('ports', 'adapters'):
        section = settings_section(module, option)
        if section:
            document[option] = section
    return document


def diff_key(change):
    if change.get('scope') == 'adapter':
        return 'adapter %s' % change.get('adapter')
    return change.get('port')


def before_and_after(changes):
    """Ansible's diff: the changed settings before and after, grouped per port or adapter."""
    before = {}
    after = {}
    for change in changes:
        key = diff_key(change)
        before.setdefault(key, {})[change['setting']] = change.get('before')
        after.setdefault(key, {})[change['setting']] = change.get('after')
    return {'before': before, 'after': after}


def main():
    module = AnsibleModule(
        argument_spec=with_connection_options(
            ports=dict(type='dict', default={}),
            adapters=dict(type='dict', default={}),
        ),
        supports_check_mode=True,
    )
    check_connection(module)
    words = ['apply', '-', '--json', '--yes']
    if module.check_mode:
        words.append('--check')
    ok_statuses = (0, STATUS_DIFFERENT) if module.check_mode else (0,)
    status, out = run_twnv(module, words, data=json_for_stdin(desired_state(module)),
                           ok_statuses=ok_statuses)
    plan = parse_document(module, out, 'apply')
    changes = plan.get('changes', [])
    if module.check_mode:
        changed = status == STATUS_DIFFERENT or bool(changes)
    else:
        changed = bool(plan.get('changed'))
    result = dict(
        changed=changed,
        changes=changes,
        reboot_required=bool(plan.get('reboot_required')),
    )
    if module._diff:
        result['diff'] = before_and_after(changes)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
