#!/usr/bin/env python3
"""The tarnwick.nv collection under Debian's ansible-core, against three twsim hosts over
HTTPS whose certificates the plays check (twsim --cert-out, the modules' cacert).

  run_collection_tests.py PART --twsim PATH --twnv PATH --twboot PATH --collections DIR --work DIR

PART is "collection" (ansible-doc, nv_info, nv_backup, certificate checking, the password kept
off twnv's command line) or "settings" (nv_settings: check mode, apply, a second run that
writes nothing, diff mode, a bad setting). Exit 0 passed, 1 failed.
"""

import argparse
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

PASSWORD = 'fleet-s3cret'  # not twsim's default, so that finding it anywhere means a leak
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
    """One simulated host over HTTPS, with its request log and its certificate."""

    def __init__(self, program, work, name):
        self.name = name
        self.log = os.path.join(work, name + '.log')
        self.cert = os.path.join(work, name + '.pem')
        self.process = subprocess.Popen(
            [program, '--preset', 'default', '--listen', '127.0.0.1:0', '--https',
             '--password', PASSWORD, '--log', self.log, '--cert-out', self.cert],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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


class Ansible:
    def __init__(self, args, sims):
        self.work = args.work
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith('ANSIBLE_'):
                del self.env[name]
        self.env.update({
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
        self.outputs = []  # of every play, for the password check
        self.inventory = os.path.join(args.work, 'inventory.ini')
        with open(self.inventory, 'w') as f:
            f.write('[twsim]\n')
            for sim in sims:
                f.write('%s twsim_url=%s twsim_cacert=%s\n' % (sim.name, sim.url, sim.cert))
            f.write('[twsim:vars]\nansible_connection=local\n')
            f.write('twsim_password=%s\ntwnv_program=%s\n' % (PASSWORD, args.twnv_wrapper))

    def playbook(self, tag, *options, extra=None):
        """Runs the task of play.yml with this tag, with -v; returns (status, output, results),
        the results being each host's module result as the default callback printed it."""
        command = ['ansible-playbook', '-v', '-i', self.inventory, '--tags', tag,
                   os.path.join(HERE, 'play.yml')]
        command.extend(options)
        if extra is not None:
            command.extend(['-e', json.dumps(extra)])
        run = subprocess.run(command, env=self.env, cwd=self.work, text=True,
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


# --- collection: documentation, facts, backups, certificates, the password -----------------

def test_docs(ansible):
    modules = ('nv_settings', 'nv_info', 'nv_backup')
    status, pages = ansible.doc(modules)
    for module in modules:
        text = pages[module]
        check(status == 0 and 'OPTIONS' in text and 'EXAMPLES' in text and
              'RETURN VALUES' in text, 'ansible-doc renders tarnwick.nv.' + module, text)


def test_info(args, ansible, sims):
    status, output, results = ansible.playbook('info')
    check(status == 0, 'nv_info runs on every host', output)
    for sim in sims:
        facts = results.get(sim.name, {}).get('ansible_facts', {}).get('tarnwick_nv', {})
        ports = facts.get('ports', {})
        check(sorted(ports) == ['eth%d' % i for i in range(7)],
              '%s: every port is a fact' % sim.name, json.dumps(facts)[:2000])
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


def test_certificate_is_checked(args, ansible, sims):
    """A host's certificate that is not the one in cacert fails the task with twnv's message."""
    inventory = ansible.inventory
    swapped = os.path.join(args.work, 'swapped.ini')
    with open(inventory) as f, open(swapped, 'w') as out:
        out.write(f.read().replace(sims[0].cert, sims[1].cert, 1))
    ansible.inventory = swapped
    try:
        status, output, results = ansible.playbook('info', '--limit', sims[0].name)
    finally:
        ansible.inventory = inventory
    result = results.get(sims[0].name, {})
    check(status != 0 and result.get('msg', '').startswith('cannot enumerate the adapters') and
          'certificate' in result.get('stderr', ''),
          'a certificate other than the one trusted fails the task with twnv\'s message', output)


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
    finally:
        for sim in sims:
            sim.stop()
    print('%d failed' % len(failures) if failures else 'all passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
