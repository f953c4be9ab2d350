# -*- coding: utf-8 -*-
# Copyright: 2026 the twboot developers. All rights reserved.
"""Running twnv for the tarnwick.nv modules.

The password reaches twnv through its environment (TWNV_PASSWORD), never through its
command line, where every user of the machine could read it.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

from ansible.module_utils.basic import env_fallback

# The connection options and the variable each falls back to when the task does not give it.
ENVIRONMENT = dict(
    url='TWNV_URL',
    user='TWNV_USER',
    password='TWNV_PASSWORD',
    cacert='TWNV_CACERT',
    validate_certs='TWNV_VALIDATE_CERTS',
    timeout='TWNV_TIMEOUT',
    jobs='TWNV_JOBS',
)

# The options every module has: where the CIM server is and how to reach it. url, user and
# password are not required=True, since the environment may give them; check_connection()
# fails a task that has them from neither.
CONNECTION_OPTIONS = dict(
    url=dict(type='str', fallback=(env_fallback, [ENVIRONMENT['url']])),
    user=dict(type='str', fallback=(env_fallback, [ENVIRONMENT['user']])),
    password=dict(type='str', no_log=True, fallback=(env_fallback, [ENVIRONMENT['password']])),
    cacert=dict(type='path', fallback=(env_fallback, [ENVIRONMENT['cacert']])),
    validate_certs=dict(type='bool', default=True,
                        fallback=(env_fallback, [ENVIRONMENT['validate_certs']])),
    timeout=dict(type='int', fallback=(env_fallback, [ENVIRONMENT['timeout']])),
    jobs=dict(type='int', fallback=(env_fallback, [ENVIRONMENT['jobs']])),
    twnv=dict(type='str', default='twnv'),
)

# twnv's exit statuses: 1 is "there is a difference" for diff and apply --check, and "the
# host has no adapters" for list; each cause of a failure has its own (twnv(1), EXIT STATUS).
STATUS_DIFFERENT = 1
STATUS_NONE_FOUND = 1
STATUS_PARTIAL = 7
FAILURE_CAUSES = {
    2: 'usage',
    3: 'unreachable',
    4: 'credentials',
    5: 'tls',
    6: 'lock',
    STATUS_PARTIAL: 'partial_write',
    8: 'server',
}

PACKAGE = 'twboot'


def with_connection_options(**module_options):
    """The connection options together with a module's own."""
    options = dict(CONNECTION_OPTIONS)
    options.update(module_options)
    return options


def check_connection(module):
    """Fails the task when it has no server to reach or no twnv to run. Modules call it
    first, before they change anything of their own (nv_backup makes its folder)."""
    needs_connection(module)
    twnv_program(module)


def needs_connection(module):
    # twnv refuses an empty URL or user name as missing; an empty password may be the real one.
    missing = [name for name in ('url', 'user', 'password')
               if module.params[name] is None or
               (name != 'password' and not module.params[name])]
    if len(missing) == 1:
        name = missing[0]
        module.fail_json(msg='no %s given: set the option %s, or the environment variable %s '
                             'where the task runs' % (name, name, ENVIRONMENT[name]))
    if missing:
        module.fail_json(msg='no %s given: set the options %s, or the environment variables %s '
                             'where the task runs'
                             % (listed(missing, 'or'), listed(missing, 'and'),
                                listed([ENVIRONMENT[name] for name in missing], 'and')))


def listed(words, conjunction):
    return '%s %s %s' % (', '.join(words[:-1]), conjunction, words[-1])


def twnv_program(module):
    """The path of the twnv program the twnv option names; a task without one fails with
    what to install rather than with Python's errno text."""
    program = module.params['twnv']
    remedy = ('install the %s Debian package, which provides twnv, on the machine the task runs '
              'on, or set the option twnv to the path of the program' % PACKAGE)
    if '/' in program:
        if not os.path.exists(program):
            module.fail_json(msg='twnv not found: %s does not exist; %s' % (program, remedy))
        if not os.path.isfile(program) or not os.access(program, os.X_OK):
            module.fail_json(msg='twnv cannot run: %s is not an executable file; %s'
                                 % (program, remedy))
        return program
    found = module.get_bin_path(program)
    if found is None:
        module.fail_json(msg='twnv not found: no program %s in PATH (%s); %s'
                             % (program, os.environ.get('PATH', ''), remedy))
    return found


def twnv_command(module, *words):
    """twnv's command line for these words, with the connection options; no password."""
    params = module.params
    command = [twnv_program(module), '--url', params['url'], '--user', params['user']]
    if not params['validate_certs']:
        command.append('--insecure')
    elif params['cacert']:
        command.extend(['--cacert', params['cacert']])
    if params['timeout'] is not None:
        command.extend(['--timeout', str(params['timeout'])])
    if params['jobs'] is not None:
        command.extend(['--jobs', str(params['jobs'])])
    command.extend(words)
    return command


def run_twnv(module, words, data=None, ok_statuses=(0,), changed=False):
    """Runs twnv; returns (status, stdout). A status not in ok_statuses fails the task with
    twnv's own message; changed tells whether the module itself had changed something before
    it ran twnv."""
    command = twnv_command(module, *words)
    status, out, err = module.run_command(
        command,
        data=data,
        binary_data=True,
        environ_update={'TWNV_PASSWORD': module.params['password']},
    )
    if status not in ok_statuses:
        fail_with_message(module, status, out, err, command, changed)
    return status, out


# twnv's advice names its command-line flags; the task's author sets module options instead.
# The longer phrasings come before the bare flags they contain.
FLAG_ADVICE = (
    (re.compile(r'--cacert FILE\b'), 'the option cacert'),
    (re.compile(r'the CA certificates of --cacert (.*)$', re.M),
     r'the CA certificates in \1 (the option cacert)'),
    (re.compile(r'\buse --insecure\b'), 'set the option validate_certs to false'),
    (re.compile(r'--insecure\b'), 'validate_certs=false'),
    (re.compile(r'--(url|user|cacert|timeout|jobs)\b'), r'the option \1'),
)


def with_module_options(text):
    for flag, option in FLAG_ADVICE:
        text = flag.sub(option, text)
    return text


def twnv_message(status, err):
    """twnv's own lines of its error output, its advice given in terms of the module's
    options; the transport's details before them stay in stderr."""
    prefix = 'twnv: '
    own = [line[len(prefix):] for line in err.splitlines() if line.startswith(prefix)]
    if own:
        return with_module_options('\n'.join(own))
    return with_module_options(err.strip()) or 'twnv ended with status %d' % status


def printed_document(out):
    """The JSON document twnv printed before it failed, or None."""
    try:
        document = json.loads(out)
    except ValueError:
        return None
    return document if isinstance(document, dict) else None


def fail_with_message(module, status, out, err, command, changed=False):
    # A partial write changed the adapters whether or not a document says so.
    result = dict(msg=twnv_message(status, err), rc=status, stdout=out, stderr=err, cmd=command,
                  changed=changed or status == STATUS_PARTIAL,
                  failure_cause=FAILURE_CAUSES.get(status, 'error'))
    # twnv apply prints its document also when a write failed after others had been made:
    # the task then changed the adapters, and says so, with what twnv set out to change.
    document = printed_document(out)
    if document is not None and not document.get('check'):
        result['changed'] = changed or bool(document.get('changed'))
        for key in ('changes', 'reboot_required'):
            if key in document:
                result[key] = document[key]
    module.fail_json(**result)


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
