# -*- coding: utf-8 -*-
# Copyright: 2026 the twboot developers. All rights reserved.
"""Running twnv for the tarnwick.nv modules.

The password reaches twnv through its environment (TWNV_PASSWORD), never through its
command line, where every user of the machine could read it.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# The options every module has: where the CIM server is and how to reach it.
CONNECTION_OPTIONS = dict(
    url=dict(type='str', required=True),
    user=dict(type='str', required=True),
    password=dict(type='str', required=True, no_log=True),
    cacert=dict(type='path'),
    validate_certs=dict(type='bool', default=True),
    timeout=dict(type='int'),
    twnv=dict(type='str', default='twnv'),
)

# twnv's exit statuses: 1 is "there is a difference" for diff and apply --check.
STATUS_DIFFERENT = 1


def with_connection_options(**module_options):
    """The connection options together with a module's own."""
    options = dict(CONNECTION_OPTIONS)
    options.update(module_options)
    return options


def twnv_command(module, *words):
    """twnv's command line for these words, with the connection options; no password."""
    params = module.params
    program = params['twnv']
    if '/' not in program:
        program = module.get_bin_path(program, required=True)
    command = [program, '--url', params['url'], '--user', params['user']]
    if not params['validate_certs']:
        command.append('--insecure')
    elif params['cacert']:
        command.extend(['--cacert', params['cacert']])
    if params['timeout'] is not None:
        command.extend(['--timeout', str(params['timeout'])])
    command.extend(words)
    return command


def run_twnv(module, words, data=None, ok_statuses=(0,)):
    """Runs twnv; returns (status, stdout). A status not in ok_statuses fails the task with
    twnv's own message."""
    command = twnv_command(module, *words)
    status, out, err = module.run_command(
        command,
        data=data,
        binary_data=True,
        environ_update={'TWNV_PASSWORD': module.params['password']},
    )
    if status not in ok_statuses:
        fail_with_message(module, status, out, err, command)
    return status, out


def twnv_message(status, err):
    """twnv's own lines of its error output; the transport's details before them stay in
    stderr."""
    prefix = 'twnv: '
    own = [line[len(prefix):] for line in err.splitlines() if line.startswith(prefix)]
    if own:
        return '\n'.join(own)
    return err.strip() or 'twnv ended with status %d' % status


def fail_with_message(module, status, out, err, command):
    module.fail_json(msg=twnv_message(status, err), rc=status, stdout=out, stderr=err,
                     cmd=command)


def parse_document(module, text, what):
    """One JSON document printed by twnv --json."""
    try:
        document = json.loads(text)
    except ValueError as e:
        module.fail_json(msg='twnv printed no JSON document for %s: %s' % (what, e), stdout=text)
    if not isinstance(document, dict) or document.get('format') != 1:
        module.fail_json(msg='twnv printed a document of another format for %s' % what,
                         stdout=text)
    return document


def json_for_stdin(document):
    return json.dumps(document, sort_keys=True).encode('utf-8')
