#!/usr/bin/env python3
"""The tarnwick.nv collection under Debian's ansible-core, against three twsim hosts over
HTTPS whose certificates the plays check (twsim --cert-out, the modules' cacert).

  run_collection_tests.py PART --twsim PATH --twnv PATH --twboot PATH --collections DIR --work DIR

PART is "collection" (ansible-doc, nv_info, nv_backup, certificate checking, the connection
from TWNV_* variables, a missing twnv, the password kept off twnv's command line) or "settings"
(nv_settings: check mode, apply, a second run that writes nothing, diff mode, a bad setting, a
write that fails after another was made). Exit 0 passed, 1 failed.
"""

import argparse
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time

PASSWORD = 'fleet-s3cret'  # not twsim's default, so that finding it anywhere means a leak
CONNECTION = ('url', 'user', 'password', 'cacert', 'validate_certs', 'timeout', 'jobs', 'twnv')
HOSTS = ('sim1', 'sim2', 'sim3')
HERE = os.path.dirname(os.path.abspath(__file__))

failures = []


def check(condition, what, detail=''):
    if condition:
        print('ok: ' + what)
    else:
        print('FAILED: ' + what + ('\n' + detail if detail else ''))
        failures.append(what)
    return condition


class Twsim:
    """One simulated host over HTTPS, with its request log and its certificate; faults, a
    list of twsim's fault rules, makes calls fail."""

    def __init__(self, program, work, name, faults=None):
        self.name = name
        self.log = os.path.join(work, name + '.log')
        self.cert = os.path.join(work, name + '.pem')
        command = [program, '--preset', 'default', '--listen', '127.0.0.1:0', '--https',
                   '--password', PASSWORD, '--log', self.log, '--cert-out', self.cert]
        if faults is not None:
            faults_file = os.path.join(work, name + '-faults.json')
            with open(faults_file, 'w') as f:
                json.dump({'faults': faults}, f)
            command.extend(['--faults', faults_file])
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        line = self.process.stdout.readline() if ready else ''
        match = re.match(r'twsim: serving (\S+)', line)
        if not match:
            self.stop()
            raise RuntimeError('%s did not start: %s %s' % (name, line, self.process.stderr.read()))
        self.url = match.group(1)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)

    def calls(self, method=None):
        with open(self.log) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if method is None or e['method'] == method]

    def writes(self):
        return len(self.calls('NVWriteAll'))

    def writes_made(self):
        """NVWriteAll calls that ran and returned success."""
        return len([c for c in self.calls('NVWriteAll') if c.get('result') == '0'])


class Ansible:
    def __init__(self, args, sims):
        self.work = args.work
        self.twnv_wrapper = args.twnv_wrapper
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith('ANSIBLE_'):
                del self.env[name]
        # The test's own host lock directory: the tests that run beside this one reach other
        # simulated hosts on the same loopback address, whose runs would otherwise wait for
        # these and print that they wait.
        lock_dir = os.path.join(args.work, 'locks')
        os.makedirs(lock_dir, mode=0o700, exist_ok=True)
        self.env.update({
            'TWBOOT_LOCK_DIR': lock_dir,
            'ANSIBLE_COLLECTIONS_PATH': args.collections,
            'ANSIBLE_HOME': os.path.join(args.work, 'ansible-home'),
            'ANSIBLE_LOCAL_TEMP': os.path.join(args.work, 'ansible-tmp'),
            'ANSIBLE_NOCOLOR': '1',
            'ANSIBLE_FORCE_COLOR': '0',
            'ANSIBLE_RETRY_FILES_ENABLED': '0',
            'ANSIBLE_STDOUT_CALLBACK': 'default',
            'ANSIBLE_CALLBACK_RESULT_FORMAT': 'json',
            'ANSIBLE_PYTHON_INTERPRETER': 'auto_silent',
            'ANSIBLE_CONFIG': os.path.join(args.work, 'ansible.cfg'),
        })
        # Settings of the user running the tests must not change the plays.
        open(self.env['ANSIBLE_CONFIG'], 'w').close()
        for name in list(self.env):
            if name.startswith('TWNV_'):
                del self.env[name]
        # A server that is not there: the plays that give the connection options must not
        # take these instead.
        self.env.update({'TWNV_URL': 'https://127.0.0.1:9/', 'TWNV_USER': 'nobody',
                         'TWNV_PASSWORD': 'not-the-password',
                         'TWNV_CACERT': os.path.join(args.work, 'no-such-ca.pem')})
        self.outputs = []  # of every play, for the password check
        self.inventory = self.inventory_of(sims, 'inventory.ini')

    def inventory_of(self, sims, name):
        path = os.path.join(self.work, name)
        with open(path, 'w') as f:
            f.write('[twsim]\n')
            for sim in sims:
                f.write('%s twsim_url=%s twsim_cacert=%s\n' % (sim.name, sim.url, sim.cert))
            f.write('[twsim:vars]\nansible_connection=local\n')
            f.write('twsim_password=%s\ntwnv_program=%s\n' % (PASSWORD, self.twnv_wrapper))
        return path

    def playbook(self, tag, *options, extra=None, env=None, inventory=None):
        """Runs the task of play.yml with this tag, with -v; returns (status, output, results),
        the results being each host's module result as the default callback printed it. env
        changes the environment of ansible-playbook (None removes a variable)."""
        command = ['ansible-playbook', '-v', '-i', inventory or self.inventory, '--tags', tag,
                   os.path.join(HERE, 'play.yml')]
        command.extend(options)
        if extra is not None:
            command.extend(['-e', json.dumps(extra)])
        environment = dict(self.env)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        run = subprocess.run(command, env=environment, cwd=self.work, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.outputs.append(run.stdout)
        results = {}
        for line in run.stdout.splitlines():
            m = re.match(r'^(ok|changed|fatal): \[(\w+)\]: (?:FAILED! )?=> (\{.*\})$', line) or \
                re.match(r'^(ok|changed|fatal): \[(\w+)\] => (\{.*\})$', line)
            if m:
                results[m.group(2)] = json.loads(m.group(3))
        return run.returncode, run.stdout, results

    def doc(self, modules):
        """ansible-doc's status and its text per module."""
        names = ['tarnwick.nv.' + m for m in modules]
        run = subprocess.run(['ansible-doc'] + names, env=self.env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        pages = re.split(r'^> ', run.stdout, flags=re.M)
        return run.returncode, dict((m, next((p for p in pages if p.startswith(n.upper() + ' ')),
                                              run.stdout)) for m, n in zip(modules, names))

    def doc_json(self, modules):
        """ansible-doc --json's document per module, {} for one it could not read."""
        names = ['tarnwick.nv.' + m for m in modules]
        run = subprocess.run(['ansible-doc', '--json'] + names, env=self.env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        try:
            documents = json.loads(run.stdout)
        except ValueError:
            documents = {}
        return dict((m, documents.get(n, {}).get('doc', {})) for m, n in zip(modules, names))


def recap(output):
    """{host: {'ok': n, 'changed': n, 'failed': n, ...}} from the PLAY RECAP."""
    counts = {}
    for m in re.finditer(r'^(\w+)\s+:\s+((?:\w+=\d+\s*)+)$', output, re.M):
        counts[m.group(1)] = dict((k, int(v)) for k, v in re.findall(r'(\w+)=(\d+)', m.group(2)))
    return counts


def writes(sims):
    return dict((sim.name, sim.writes()) for sim in sims)


def twnv_json(args, sim, *words):
    env = dict(os.environ, TWNV_PASSWORD=PASSWORD)
    run = subprocess.run([args.twnv, '--url', sim.url, '--user', 'admin', '--cacert', sim.cert]
                         + list(words) + ['--json'], env=env, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if run.returncode != 0:
        raise RuntimeError('twnv %s: %s' % (' '.join(words), run.stderr))
    return json.loads(run.stdout)


def port_settings(args, sim, interface):
    for adapter in twnv_json(args, sim, 'show')['adapters']:
        for port in adapter['ports']:
            if port['interface'] == interface:
                return dict(adapter['settings'], **port['settings'])
    raise RuntimeError('%s has no port %s' % (sim.name, interface))


def all_hosts(counts, key, value):
    return all(counts.get(h, {}).get(key) == value for h in HOSTS)


def twnv_runs(args):
    """The command lines twnv has run with so far, one per run."""
    with open(args.argv_log) as f:
        return f.read().splitlines()


def port_names():
    return ['eth%d' % i for i in range(7)]


def names_flag(text):
    """Whether text names one of twnv's connection flags."""
    return re.search(r'--(url|user|cacert|insecure|timeout|jobs)\b', text) is not None


def closed_port():
    """A local port nothing listens on (it was free a moment ago)."""
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


# --- collection: documentation, facts, backups, certificates, the password -----------------

def test_docs(ansible):
    modules = ('nv_settings', 'nv_info', 'nv_backup')
    status, pages = ansible.doc(modules)
    for module in modules:
        text = pages[module]
        check(status == 0 and 'OPTIONS' in text and 'EXAMPLES' in text and
              'RETURN VALUES' in text, 'ansible-doc renders tarnwick.nv.' + module, text)
    # Each module takes its connection options and attributes from doc fragments, which
    # ansible-doc merges; a module that lost one would document less than it takes.
    documents = ansible.doc_json(modules)
    for module in modules:
        doc = documents[module]
        options = doc.get('options', {})
        check(all(name in options for name in CONNECTION) and
              not any(options.get(name, {}).get('required') for name in CONNECTION),
              'tarnwick.nv.%s documents every connection option, none required' % module,
              json.dumps(options)[:2000])
        attributes = doc.get('attributes', {})
        check(all(attributes.get(name, {}).get('support') in ('full', 'partial', 'none', 'N/A')
                  and attributes[name].get('description')
                  for name in ('check_mode', 'diff_mode', 'platform')) and
              attributes['platform'].get('platforms'),
              'tarnwick.nv.%s documents its check mode, diff mode and platform' % module,
              json.dumps(attributes))


def test_info(args, ansible, sims):
    status, output, results = ansible.playbook('info')
    check(status == 0, 'nv_info runs on every host', output)
    for sim in sims:
        result = results.get(sim.name, {})
        ports = result.get('ports', {})
        check(sorted(ports) == port_names(),
              '%s: every port is in the result' % sim.name, json.dumps(result)[:2000])
        check(result.get('adapters') == twnv_json(args, sim, 'show')['adapters'],
              '%s: the result has the adapters as twnv show gives them' % sim.name,
              json.dumps(result.get('adapters'))[:2000])
        facts = result.get('ansible_facts', {}).get('tarnwick_nv')
        check(facts == {'ports': ports, 'adapters': result.get('adapters')},
              '%s: the fact tarnwick_nv holds the same ports and adapters' % sim.name,
              json.dumps(facts)[:2000])
        eth2 = ports.get('eth2', {})
        live = port_settings(args, sim, 'eth2')
        check(eth2.get('state') == 'ok' and
              dict(eth2.get('adapter_settings', {}), **eth2.get('settings', {})) == live,
              '%s: eth2 has the settings twnv shows' % sim.name, json.dumps(eth2))
        check(eth2.get('family') == 'DAMSON' and eth2.get('mac'),
              '%s: eth2 is listed with its family and MAC' % sim.name, json.dumps(eth2))
    check(sum(writes(sims).values()) == 0, 'nv_info writes nothing')


def backups_of(root, host):
    folder = os.path.join(root, host)
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_backup(args, ansible, sims):
    root = os.path.join(args.work, 'backups')
    status, output, results = ansible.playbook('backup', '--check', extra={'backup_root': root})
    check(status == 0 and all_hosts(recap(output), 'changed', 1) and not os.path.exists(root),
          'nv_backup in check mode reports a backup due and writes no folder', output)

    status, output, results = ansible.playbook('backup', extra={'backup_root': root})
    check(status == 0 and all_hosts(recap(output), 'changed', 1),
          'the first nv_backup makes a backup on every host', output)
    first = dict((h, backups_of(root, h)) for h in HOSTS)
    check(all(len(first[h]) == 1 for h in HOSTS), 'one backup folder per host', repr(first))
    check(all(first[h] and results.get(h, {}).get('path') == os.path.join(root, h, first[h][0])
              for h in HOSTS), 'nv_backup returns the path of the backup', output)

    status, output, results = ansible.playbook('backup', extra={'backup_root': root})
    check(status == 0 and all_hosts(recap(output), 'changed', 0),
          'a second nv_backup of the same bytes reports changed=0', output)
    check(all(backups_of(root, h) == first[h] for h in HOSTS),
          'the second nv_backup leaves no new folder', repr(dict((h, backups_of(root, h))
                                                                   for h in HOSTS)))
    check(all(first[h] and results.get(h, {}).get('path') == os.path.join(root, h, first[h][0])
              for h in HOSTS), 'it returns the earlier backup that holds the bytes',
          output)

    changed = sims[1]
    run = subprocess.run([args.twboot, '--cimurl', changed.url, '--cimuser', 'admin',
                          '--cimpassword', PASSWORD, '-i', 'eth0', 'link-speed=1g'],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    check(run.returncode == 0, 'twboot changes link-speed on ' + changed.name, run.stdout)
    status, output, results = ansible.playbook('backup', '--check',
                                               extra={'backup_root': root})
    counts = recap(output)
    check(status == 0 and counts.get(changed.name, {}).get('changed') == 1 and
          sum(c.get('changed', 0) for c in counts.values()) == 1 and
          all(backups_of(root, h) == first[h] for h in HOSTS),
          'check mode tells the one changed host and writes nothing', output)
    status, output, results = ansible.playbook('backup', extra={'backup_root': root})
    counts = recap(output)
    check(status == 0 and counts.get(changed.name, {}).get('changed') == 1 and
          sum(c.get('changed', 0) for c in counts.values()) == 1 and
          len(backups_of(root, changed.name)) == 2,
          'after a change only that host gets a second backup', output)


def swapped_certificate(args, ansible, sims):
    """An inventory in which the first host's cacert is the second host's certificate."""
    swapped = os.path.join(args.work, 'swapped.ini')
    with open(ansible.inventory) as f, open(swapped, 'w') as out:
        out.write(f.read().replace(sims[0].cert, sims[1].cert, 1))
    return swapped


def test_certificate_is_checked(args, ansible, sims):
    """A host's certificate that is not the one in cacert fails the task with twnv's message,
    its advice given as the module's options."""
    status, output, results = ansible.playbook('info', '--limit', sims[0].name,
                                               inventory=swapped_certificate(args, ansible, sims))
    result = results.get(sims[0].name, {})
    msg = result.get('msg', '')
    check(status != 0 and msg.startswith('cannot enumerate the adapters') and
          'certificate' in result.get('stderr', ''),
          'a certificate other than the one trusted fails the task with twnv\'s message', output)
    check('the option cacert' in msg and 'validate_certs' in msg and not names_flag(msg) and
          '--cacert' in result.get('stderr', ''),
          'the message advises the options cacert and validate_certs, not twnv\'s flags; '
          'stderr keeps twnv\'s own text', output)


def test_advice_names_options(ansible, sims):
    """Other connection failures whose twnv message advises a flag."""
    sim = sims[0]
    cases = (
        ('a cacert file that does not exist', {'twsim_cacert': '/nonexistent/ca.pem'},
         ('/nonexistent/ca.pem', 'the option cacert'), '--cacert'),
        ('a URL where no server listens', {'twsim_url': 'https://127.0.0.1:%d/' % closed_port()},
         ('refused', 'the option url'), '--url'),
    )
    for what, extra, wanted, flag in cases:
        status, output, results = ansible.playbook('info', '--limit', sim.name, extra=extra)
        result = results.get(sim.name, {})
        msg = result.get('msg', '')
        check(status != 0 and all(w in msg for w in wanted) and not names_flag(msg) and
              flag in result.get('stderr', ''),
              what + ' fails with a message naming the module\'s option', output)


def test_failed_backup(args, ansible, sims):
    """A backup that fails reports a change only for the folder it made."""
    root = os.path.join(args.work, 'failed-backups')
    inventory = swapped_certificate(args, ansible, sims)
    status, output, results = ansible.playbook('backup', '--limit', sims[0].name,
                                               inventory=inventory, extra={'backup_root': root})
    result = results.get(sims[0].name, {})
    check(status != 0 and result.get('changed') is True and backups_of(root, sims[0].name) == [] and
          os.path.isdir(os.path.join(root, sims[0].name)),
          'a failed nv_backup that made its folder reports changed=true and leaves no backup',
          output)
    status, output, results = ansible.playbook('backup', '--limit', sims[0].name,
                                               inventory=inventory, extra={'backup_root': root})
    result = results.get(sims[0].name, {})
    check(status != 0 and result.get('changed') is False and backups_of(root, sims[0].name) == [],
          'a failed nv_backup into an existing folder reports changed=false', output)


def test_connection_from_environment(args, ansible, sims):
    """The play tagged info-from-env gives no connection option but the twnv program: the
    TWNV_* variables of ansible-playbook's environment reach the module."""
    sim = sims[0]
    env = {'TWNV_URL': sim.url, 'TWNV_USER': 'admin', 'TWNV_PASSWORD': PASSWORD,
           'TWNV_CACERT': sim.cert, 'TWNV_TIMEOUT': '33', 'TWNV_JOBS': '3'}

    def run(environment):
        before = len(twnv_runs(args))
        status, output, results = ansible.playbook('info-from-env', '--limit', sim.name,
                                                   env=environment)
        return status, output, results.get(sim.name, {}), twnv_runs(args)[before:]

    status, output, result, runs = run(env)
    check(status == 0 and sorted(result.get('ports', {})) == port_names(),
          'nv_info without connection options reads the host of TWNV_URL', output)
    expected = ('--url %s ' % sim.url, '--user admin ', '--cacert %s ' % sim.cert,
                '--timeout 33 ', '--jobs 3 ')
    check(runs and all(e in line for e in expected for line in runs),
          'twnv got url, user, cacert, timeout and jobs from TWNV_*', '\n'.join(runs))

    status, output, result, runs = run(dict(env, TWNV_CACERT=None, TWNV_VALIDATE_CERTS='false'))
    check(status == 0 and runs and all('--insecure' in line and '--cacert' not in line
                                       for line in runs),
          'TWNV_VALIDATE_CERTS=false turns the certificate check off', output)

    for option, variable in (('url', 'TWNV_URL'), ('user', 'TWNV_USER'),
                             ('password', 'TWNV_PASSWORD')):
        status, output, result, runs = run(dict(env, **{variable: None}))
        msg = result.get('msg', '')
        check(status != 0 and 'option ' + option in msg and variable in msg and not runs,
              'without %s or %s the task fails naming both, before twnv runs' % (option, variable),
              output)


def test_missing_twnv(args, ansible, sims):
    """A twnv that cannot run fails with what to install and which option names it, before
    nv_backup makes its folder."""
    sim = sims[0]
    root = os.path.join(args.work, 'backups-without-twnv')
    cases = (
        ('a twnv path that does not exist', '/nonexistent/twnv'),
        ('a twnv path that is not executable', sim.cert),
        ('a twnv name not in PATH', 'twnv-not-installed'),
    )
    for what, program in cases:
        status, output, results = ansible.playbook(
            'backup', '--limit', sim.name, extra={'backup_root': root, 'twnv_program': program})
        msg = results.get(sim.name, {}).get('msg', '')
        check(status != 0 and program in msg and 'twboot' in msg and 'option twnv' in msg and
              'Errno' not in msg and 'Traceback' not in output and not os.path.exists(root),
              what + ' fails saying to install twboot or set the option twnv', output)


def test_password_stays_hidden(args, ansible):
    with open(args.argv_log) as f:
        argv = f.read()
    check(argv.count('--url') >= 3 and PASSWORD not in argv,
          'twnv ran without the password on its command line', argv)
    check(all(PASSWORD not in text for text in ansible.outputs),
          'the password appears in no play output')


def run_collection(args, ansible, sims):
    test_docs(ansible)
    test_info(args, ansible, sims)
    test_backup(args, ansible, sims)
    test_certificate_is_checked(args, ansible, sims)
    test_advice_names_options(ansible, sims)
    test_failed_backup(args, ansible, sims)
    test_connection_from_environment(args, ansible, sims)
    test_missing_twnv(args, ansible, sims)
    test_password_stays_hidden(args, ansible)


# --- settings: nv_settings ------------------------------------------------------------------

def test_settings(args, ansible, sims):
    # boot-image is adapter-wide, given through a port; msix-limit is the port's own; vi-count
    # is given for the adapter of eth4.
    desired = {'nv_ports': {'eth2': {'boot-image': 'uefi'}, 'eth0': {'msix-limit': 64}},
               'nv_adapters': {'eth4': {'vi-count': 1024}}}
    before = dict((sim.name, port_settings(args, sim, 'eth2')['boot-image']) for sim in sims)
    check(all(v != 'uefi' for v in before.values()), 'eth2 does not boot UEFI yet', repr(before))

    status, output, results = ansible.playbook('settings', '--check', extra=desired)
    check(status == 0 and all_hosts(recap(output), 'changed', 1),
          'check mode reports the change on every host', output)
    for sim in sims:
        changes = results.get(sim.name, {}).get('changes', [])
        check(any(c.get('port') == 'eth2' and c.get('setting') == 'boot-image' and
                  c.get('after') == 'uefi' for c in changes) and
              any(c.get('port') == 'eth0' and c.get('setting') == 'msix-limit' and
                  c.get('after') == '64' for c in changes) and
              any(c.get('setting') == 'vi-count' and c.get('after') == '1024' for c in changes),
              '%s: check mode lists the three changes' % sim.name, json.dumps(changes))
    check(sum(writes(sims).values()) == 0 and
          all(port_settings(args, s, 'eth2')['boot-image'] == before[s.name] for s in sims),
          'check mode stores nothing', repr(writes(sims)))

    status, output, results = ansible.playbook('settings', '--check', '--diff', extra=desired)
    check(status == 0 and re.search(r'^-\s+"boot-image": "%s"' % re.escape(before['sim1']),
                                    output, re.M) and
          re.search(r'^\+\s+"boot-image": "uefi"', output, re.M),
          'diff mode shows boot-image before and after', output)

    status, output, results = ansible.playbook('settings', extra=desired)
    check(status == 0 and all_hosts(recap(output), 'changed', 1),
          'the play applies the change on every host', output)
    check(all(s.writes() > 0 for s in sims), 'every host was written', repr(writes(sims)))
    check(all(port_settings(args, s, 'eth2')['boot-image'] == 'uefi' and
              port_settings(args, s, 'eth0')['msix-limit'] == '64' and
              port_settings(args, s, 'eth4')['vi-count'] == '1024' for s in sims),
          'the adapters hold the new settings')
    check(all(isinstance(results.get(h, {}).get('reboot_required'), bool) for h in HOSTS),
          'the result tells whether a reboot is due', output)

    written = writes(sims)
    status, output, results = ansible.playbook('settings', extra=desired)
    check(status == 0 and all_hosts(recap(output), 'changed', 0),
          'a second run reports changed=0', output)
    check(writes(sims) == written, 'a second run writes nothing (no NVWriteAll)',
          '%r then %r' % (written, writes(sims)))

    # Each bad setting comes with a good one on eth0 that must not be written either.
    bad_cases = (
        ('a bad value', 'eth2', 'boot-image', 'floppy'),
        ('a setting the family does not have', 'eth0', 'sensor-set', '1'),
        ('a port that does not exist', 'eth9', 'boot-image', 'uefi'),
    )
    for what, port, setting, value in bad_cases:
        ports = {'eth0': {'msix-limit': '128'}}
        ports.setdefault(port, {})[setting] = value
        status, output, results = ansible.playbook('settings', extra={'nv_ports': ports})
        msgs = [results.get(h, {}).get('msg', '') for h in HOSTS]
        check(status != 0 and all_hosts(recap(output), 'failed', 1) and
              all(port in m and (setting in m or port == 'eth9') for m in msgs),
              what + ' fails every host with twnv\'s message naming it', output)
        check(writes(sims) == written and
              all(port_settings(args, s, 'eth0')['msix-limit'] == '64' for s in sims),
              what + ' writes nothing, not even the good setting beside it')
    test_password_stays_hidden(args, ansible)


def test_failed_write(args, ansible):
    """twnv apply prints its document also when a write fails: a task that failed after a
    partition was written reports changed=true, so that the play can still act on the change."""
    return_1 = {'method': 'NVWriteAll', 'kind': 'return', 'value': '1'}
    later = Twsim(args.twsim, args.work, 'second_write_fails', [dict(return_1, call=2)])
    every = None
    try:
        every = Twsim(args.twsim, args.work, 'every_write_fails', [dict(return_1, call='every')])
        desired = {'nv_ports': {'eth2': {'boot-image': 'uefi'}, 'eth0': {'msix-limit': 64}},
                   'nv_adapters': {'eth4': {'vi-count': 1024}}}
        before = len(twnv_runs(args))
        # One connection, so the adapters are written one after the other.
        status, output, results = ansible.playbook(
            'settings', extra=desired, env={'TWNV_JOBS': '1'},
            inventory=ansible.inventory_of([later, every], 'faulty.ini'))
        runs = twnv_runs(args)[before:]
        check(len(runs) == 2 and all('--jobs 1 ' in line for line in runs),
              'nv_settings takes jobs from TWNV_JOBS', '\n'.join(runs))
        counts = recap(output)
        check(status != 0 and all(counts.get(s.name, {}).get('failed') == 1
                                  for s in (later, every)),
              'a failed write fails the task', output)
        result = results.get(later.name, {})
        check(later.writes_made() > 0 and result.get('changed') is True and
              'not written' in result.get('msg', '') and result.get('changes'),
              'a task that failed after a partition was written reports changed=true, twnv\'s '
              'message and the changes planned', output)
        check(result.get('rc') == 7 and result.get('failure_cause') == 'partial_write',
              'a partial write is told by its status and cause', output)
        result = results.get(every.name, {})
        check(every.writes() > 0 and every.writes_made() == 0 and
              result.get('changed') is False and 'not written' in result.get('msg', ''),
              'a task whose every write failed reports changed=false', output)
        check(result.get('rc') == 8 and result.get('failure_cause') == 'server',
              'a write the server refused every time is told by its status and cause', output)
    finally:
        for sim in (later, every):
            if sim is not None:
                sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('part', choices=('collection', 'settings'))
    for name in ('twsim', 'twnv', 'twboot', 'collections', 'work'):
        parser.add_argument('--' + name, required=True)
    args = parser.parse_args()
    for tool in ('ansible-playbook', 'ansible-doc'):
        if shutil.which(tool) is None:
            print('%s not found: scripts/install-deps.sh test installs ansible-core' % tool)
            return 1

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    # twnv as the modules run it, with its arguments recorded.
    args.argv_log = os.path.join(args.work, 'twnv-argv.log')
    args.twnv_wrapper = os.path.join(args.work, 'twnv')
    with open(args.twnv_wrapper, 'w') as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec "%s" "$@"\n'
                % (args.argv_log, os.path.abspath(args.twnv)))
    os.chmod(args.twnv_wrapper, 0o755)
    open(args.argv_log, 'w').close()

    sims = []
    try:
        for name in HOSTS:
            sims.append(Twsim(args.twsim, args.work, name))
        ansible = Ansible(args, sims)
        if args.part == 'collection':
            run_collection(args, ansible, sims)
        else:
            test_settings(args, ansible, sims)
            test_failed_write(args, ansible)
    finally:
        for sim in sims:
            sim.stop()
    print('%d failed' % len(failures) if failures else 'all passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
