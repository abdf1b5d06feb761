#!/usr/bin/env python3
"""One room of MEMBERS members spread over many servers that share it through one
redis-server, all on this machine, measured end to end (bench/README.md, "A million
members"). Run through bench/million.sh, which builds what it needs:

    bench/million.sh MEMBERS [--servers 64] [--workers N] [--broadcasts 5] [--duration 60]
                     [--rate 1] [--connect-rate 20000] ...   (--help lists them all)

Starts a redis-server and the servers (`--no-tls --max-per-ip 0 --redis ...`) on free
loopback ports, then load-generator processes (`quorvel-loadgen --scenario crowd`), each
holding a share of the members, and drives them over their standard input: connect (paced,
with progress), a few single broadcasts, a sustained rate, and a check of every member
against what was sent. Prints the figures, writes them as JSON, ends with status 1 when a
message went missing, came twice or out of order, or a member could not connect or was
dropped. Every process it starts is stopped when it ends, however it ends."""
import argparse
import ctypes
import json
import math
import os
import random
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

CLK_TCK = os.sysconf('SC_CLK_TCK')
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def tcp_mem_mib(mark):
    """net.ipv4.tcp_mem's low (0), pressure (1) or high (2) mark in MiB."""
    try:
        return int(open('/proc/sys/net/ipv4/tcp_mem').read().split()[mark]) * 4096 / 1048576
    except (OSError, ValueError, IndexError):
        return 512.0 * (mark + 1)


def parse_args():
    p = argparse.ArgumentParser(prog='bench/million.sh', description=__doc__.split('\n\n')[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('members', type=int, help='members in the one room (e.g. 100000, 1000000)')
    p.add_argument('--servers', type=int, default=64, help='server processes (default 64)')
    p.add_argument('--workers', type=int, default=0,
                   help='load-generator processes for the members that receive only (default: one per '
                        '16,000 members, fewer each where the open-file limit is lower); the senders have one more')
    p.add_argument('--senders', type=int, default=4, help='members that send, on as many servers (default 4)')
    p.add_argument('--broadcasts', type=int, default=5, help='single broadcasts measured one by one (default 5)')
    p.add_argument('--duration', type=float, default=60, help='seconds of the sustained rate (default 60)')
    p.add_argument('--rate', type=float, default=1, help='messages per second into the room then (default 1)')
    p.add_argument('--size', type=int, default=32, help='message bytes (default 32)')
    p.add_argument('--connect-rate', type=float, default=20000, help='connects per second, all together (default 20000)')
    p.add_argument('--concurrency', type=int, default=64, help='connects in flight per load generator (default 64)')
    p.add_argument('--per-source', type=int, default=64, help='members per source address 127.x.y.z (default 64)')
    p.add_argument('--redis-pubsub-limit', default='32mb 8mb 60',
                   help="Redis's client-output-buffer-limit for pub/sub clients (default: Redis's own, '32mb 8mb 60')")
    p.add_argument('--min-available-gib', type=float, default=2.0,
                   help='stop when the machine has less memory available than this (default 2)')
    p.add_argument('--max-tcp-buffer-mib', type=float, default=tcp_mem_mib(0) * 0.75,
                   help='end the sustained rate early when the kernel holds more than this in TCP buffers, '
                        'which happens when the machine cannot carry the rate (default: 3/4 of the low mark '
                        'of net.ipv4.tcp_mem, under which the kernel does not yet regulate TCP memory)')
    p.add_argument('--max-drain-tcp-buffer-mib', type=float, default=tcp_mem_mib(1),
                   help='stop the run when the kernel holds more than this in TCP buffers while deliveries '
                        'already sent are still arriving (default: the pressure mark of net.ipv4.tcp_mem, past '
                        "which the kernel squeezes every TCP socket of the machine, other programs' too)")
    p.add_argument('--build', default=os.path.join(ROOT, 'build-bench'), help='where quorvel-server and quorvel-loadgen are')
    p.add_argument('--out', default='', help='directory for logs and million.json (default bench/results/million-TIME)')
    p.add_argument('--timeout', type=float, default=0,
                   help='seconds without a single new delivery after which a phase stops waiting for the rest; '
                        'as long as deliveries still arrive it waits (default: from the size)')
    a = p.parse_args()
    if a.members < 2 or a.servers < 1 or a.senders < 1 or a.broadcasts < 0 or a.duration < 0 or a.rate <= 0:
        p.error('members >= 2, servers >= 1, senders >= 1, broadcasts >= 0, duration >= 0, rate > 0')
    if a.workers <= 0:
        # 16,000 members each, fewer where the descriptor limit is lower.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        share = max(1, min(16000, hard - a.concurrency - 128))
        a.workers = max(1, math.ceil(a.members / share))
    a.senders = min(a.senders, a.servers, a.members)
    if not a.timeout:
        a.timeout = max(30.0, a.members / 10000.0)
    return a


# ---------------------------------------------------------------------------------------
# Processes and /proc

def die_with_parent():
    # If this script is killed outright, its children go with it.
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def proc_cpu(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError):
        return 0.0


def proc_rss_kib(pid):
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proc_fds(pid):
    try:
        return len(os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return 0


def meminfo():
    out = {}
    with open('/proc/meminfo') as f:
        for line in f:
            key, value = line.split(':', 1)
            out[key] = int(value.split()[0])  # KiB
    return out


def sockstat_tcp():
    with open('/proc/net/sockstat') as f:
        for line in f:
            if line.startswith('TCP:'):
                words = line.split()[1:]
                return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    return {}


def slab_caches():
    """Bytes held per slab cache (all objects of its slabs), from /proc/slabinfo (root)."""
    out = {}
    try:
        with open('/proc/slabinfo') as f:
            for line in f:
                if line.startswith(('slabinfo', '#')):
                    continue
                w = line.split()
                # name active num objsize objperslab pagesperslab : tunables ... : slabdata active_slabs num_slabs
                out[w[0]] = int(w[14]) * int(w[5]) * 4096
    except (OSError, IndexError, ValueError):
        pass
    return out


def machine_busy_seconds():
    with open('/proc/stat') as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    return (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / CLK_TCK


def free_ports(count, avoid=()):
    """Ports below the ephemeral range that nothing listens on now."""
    low, high = 20000, 32000
    ports, port = [], random.randint(low, high)
    tries = 0
    while len(ports) < count:
        tries += 1
        if tries > 20000:
            raise RuntimeError('no free loopback ports')
        port = low + (port - low + 1) % (high - low)
        if port in avoid or port in ports:
            continue
        s = socket.socket()
        try:
            s.bind(('127.0.0.1', port))
            ports.append(port)
        except OSError:
            pass
        finally:
            s.close()
    return ports


def redis_command(port, *words):
    """One command to Redis, its reply as Python values (enough RESP for INFO, CLIENT LIST, PUBSUB)."""
    with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
        cmd = f'*{len(words)}\r\n' + ''.join(f'${len(w.encode())}\r\n{w}\r\n' for w in words)
        s.sendall(cmd.encode())
        f = s.makefile('rb')

        def read():
            line = f.readline().rstrip(b'\r\n')
            kind, rest = line[:1], line[1:]
            if kind == b'+':
                return rest.decode()
            if kind == b'-':
                raise RuntimeError('redis: ' + rest.decode())
            if kind == b':':
                return int(rest)
            if kind == b'$':
                n = int(rest)
                if n < 0:
                    return None
                data = f.read(n + 2)[:n]
                return data.decode(errors='replace')
            if kind == b'*':
                return [read() for _ in range(int(rest))]
            raise RuntimeError(f'redis: unexpected reply {line!r}')
        return read()


# ---------------------------------------------------------------------------------------
# The load generators, driven line by line

class Worker:
    def __init__(self, index, first_id, count, proc):
        self.index, self.first_id, self.count, self.proc = index, first_id, count, proc
        self.buffer = b''
        self.lines = []
        self.opened = self.failed = self.refused = 0
        self.connected = None  # (opened, failed, seconds, first failure) once done
        os.set_blocking(proc.stdout.fileno(), False)

    def send(self, line):
        self.proc.stdin.write((line + '\n').encode())
        self.proc.stdin.flush()


class Run:
    def __init__(self, args):
        self.args = args
        self.out = args.out or os.path.join(HERE, 'results', 'million-' + time.strftime('%Y%m%d-%H%M%S'))
        os.makedirs(os.path.join(self.out, 'logs'), exist_ok=True)
        self.redis = None
        self.redis_port = 0
        self.servers = []  # (port, Popen)
        self.workers = []
        self.selector = selectors.DefaultSelector()
        self.result = {'members_asked': args.members, 'servers': args.servers, 'workers': args.workers,
                       'senders': args.senders, 'redis_pubsub_limit': args.redis_pubsub_limit}
        self.drops = []
        self.errors = []
        self.lowest_available_kib = None
        self.omem_max = 0
        self.tcp_pages_max = 0
        self.stopped_by = ''

    # -- logging
    def say(self, text):
        print(text, flush=True)

    # -- processes
    def start_redis(self):
        self.redis_port = free_ports(1)[0]
        log = open(os.path.join(self.out, 'logs', 'redis.log'), 'w')
        limit = self.args.redis_pubsub_limit.split()
        self.redis = subprocess.Popen(
            ['redis-server', '--port', str(self.redis_port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
             '--client-output-buffer-limit', 'pubsub', *limit],
            stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        self.wait_log(os.path.join(self.out, 'logs', 'redis.log'), ['Ready to accept connections'], self.redis, 'redis-server')

    def wait_log(self, path, needles, proc, what, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                text = open(path, errors='replace').read()
            except OSError:
                text = ''
            if all(n in text for n in needles):
                return
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f'{what} did not start; see {path}')

    def start_servers(self):
        binary = os.path.join(self.args.build, 'quorvel-server')
        ports = free_ports(self.args.servers, avoid={self.redis_port})
        for port in ports:
            path = os.path.join(self.out, 'logs', f'server-{port}.log')
            proc = subprocess.Popen(
                [binary, '--no-tls', '--max-per-ip', '0', '--addr', f'127.0.0.1:{port}',
                 '--redis', f'127.0.0.1:{self.redis_port}'],
                stdout=open(path, 'w'), stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
            self.servers.append((port, proc))
        for port, proc in self.servers:
            self.wait_log(os.path.join(self.out, 'logs', f'server-{port}.log'), ['listening', 'redis: connected'],
                          proc, f'quorvel-server on {port}')

    def start_workers(self):
        a = self.args
        binary = os.path.join(a.build, 'quorvel-loadgen')
        ports = [p for p, _ in self.servers]
        also = []
        for p in ports[1:]:
            also += ['--also-port', str(p)]
        # The senders in a process of their own, so that receiving never delays a send; the
        # other members split evenly over the rest.
        per = math.ceil((a.members - a.senders) / a.workers)
        shares = [a.senders] + [min(per, a.members - a.senders - w * per) for w in range(a.workers)]
        first = 0
        for w, count in enumerate(shares):
            if count <= 0:
                break
            proc = subprocess.Popen(
                [binary, '--scenario', 'crowd', '--port', str(ports[0]), *also, '--first-id', str(first),
                 '--clients', str(count), '--senders', str(a.senders), '--size', str(a.size),
                 '--concurrency', str(a.concurrency), '--connect-rate', str(a.connect_rate / a.workers),
                 '--per-source', str(a.per_source), '--room', 'million', '--label', f'crowd-{w}'],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=open(os.path.join(self.out, 'logs', f'loadgen-{w}.log'), 'w'), preexec_fn=die_with_parent)
            worker = Worker(w, first, count, proc)
            self.workers.append(worker)
            self.selector.register(proc.stdout, selectors.EVENT_READ, worker)
            first += count
        for worker in self.workers:
            self.expect(worker, 'ready', 20)

    def stop_all(self):
        for worker in self.workers:
            try:
                worker.send('quit')
                worker.proc.stdin.close()
            except (OSError, ValueError):
                pass
        for _, proc in self.servers:
            if proc.poll() is None:
                proc.terminate()
        # Redis last: the servers would only log its loss.
        deadline = time.time() + 20
        for proc in [w.proc for w in self.workers] + [p for _, p in self.servers]:
            try:
                proc.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if self.redis and self.redis.poll() is None:
            self.redis.terminate()
            try:
                self.redis.wait(10)
            except subprocess.TimeoutExpired:
                self.redis.kill()
                self.redis.wait()

    # -- reading the workers
    def pump(self, timeout):
        """Reads what the workers said; watches the machine's memory meanwhile."""
        for key, _ in self.selector.select(timeout):
            worker = key.data
            try:
                chunk = os.read(key.fileobj.fileno(), 1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                self.selector.unregister(key.fileobj)
                if worker.proc.poll() is None:
                    worker.proc.wait(5)
                raise RuntimeError(f'load generator {worker.index} ended (status {worker.proc.returncode}); '
                                   f'see logs/loadgen-{worker.index}.log')
            worker.buffer += chunk
            while b'\n' in worker.buffer:
                line, worker.buffer = worker.buffer.split(b'\n', 1)
                self.on_line(worker, line.decode(errors='replace'))
        self.tcp_pages_max = max(self.tcp_pages_max, sockstat_tcp().get('mem', 0))
        available = meminfo()['MemAvailable']
        if self.lowest_available_kib is None or available < self.lowest_available_kib:
            self.lowest_available_kib = available
        if available < self.args.min_available_gib * 1048576:
            self.stopped_by = (f'memory: MemAvailable {available / 1048576:.1f} GiB, below '
                               f'--min-available-gib {self.args.min_available_gib}')
            raise MemoryError(self.stopped_by)
        for port, proc in self.servers:
            if proc.poll() is not None:
                raise RuntimeError(f'quorvel-server on {port} ended (status {proc.returncode}); see logs/server-{port}.log')

    def on_line(self, worker, line):
        verb, _, rest = line.partition(' ')
        if verb == 'progress':
            worker.opened, worker.failed, worker.refused = (int(x) for x in rest.split())
        elif verb == 'connected':
            o, f, r, s, why = rest.split(' ', 4)
            worker.opened, worker.failed, worker.refused = int(o), int(f), int(r)
            worker.connected = (int(o), int(f), float(s), why, int(r))
        elif verb == 'dropped':
            self.drops.append(rest)
        elif verb == 'error':
            self.errors.append(f'load generator {worker.index}: {rest}')
            worker.lines.append(line)
        else:
            worker.lines.append(line)

    def expect(self, worker, verb, timeout):
        deadline = time.time() + timeout
        while True:
            for i, line in enumerate(worker.lines):
                if line.split(' ', 1)[0] in (verb, 'error'):
                    del worker.lines[i]
                    if line.startswith('error'):
                        raise RuntimeError(f'load generator {worker.index}: {line}')
                    return line.partition(' ')[2]
            left = deadline - time.time()
            if left <= 0:
                raise RuntimeError(f'load generator {worker.index} did not answer "{verb}" in {timeout:.0f} s')
            self.pump(min(left, 0.2))

    def ask_all(self, command, verb, timeout=30):
        for w in self.workers:
            w.send(command)
        return [self.expect(w, verb, timeout) for w in self.workers]

    # -- measuring
    def groups(self):
        return {'servers': [p.pid for _, p in self.servers], 'redis': [self.redis.pid],
                'loadgens': [w.proc.pid for w in self.workers]}

    def cpu_snapshot(self):
        snap = {name: sum(proc_cpu(pid) for pid in pids) for name, pids in self.groups().items()}
        snap['machine'] = machine_busy_seconds()
        snap['time'] = time.monotonic()
        return snap

    @staticmethod
    def cpu_delta(before, after):
        d = {k: after[k] - before[k] for k in before}
        d['others'] = max(0.0, d['machine'] - d['servers'] - d['redis'] - d['loadgens'])
        return d

    def sample_redis(self):
        try:
            text = redis_command(self.redis_port, 'CLIENT', 'LIST')
        except (OSError, RuntimeError):
            return
        for line in text.splitlines():
            fields = dict(kv.split('=', 1) for kv in line.split() if '=' in kv)
            if 'P' in fields.get('flags', ''):
                self.omem_max = max(self.omem_max, int(fields.get('omem', 0)))

    def tcp_buffer_mib(self):
        return sockstat_tcp().get('mem', 0) * 4096 / 1048576

    def wait_deliveries(self, expected, quiet, progress_every=0.0):
        """Polls the workers' counts until `expected` deliveries arrived or none arrived for
        `quiet` seconds: as long as deliveries still come, they were on their way, not lost.
        Meanwhile it watches the kernel's TCP buffers, which the deliveries still queued fill.
        Returns the count."""
        start = last_change = time.time()
        last_total, last_print, last_print_total = -1, start, 0
        while True:
            total = sum(int(x) for x in self.ask_all('count', 'count'))
            self.sample_redis()
            now = time.time()
            if total != last_total:
                last_total, last_change = total, now
            if progress_every and now - last_print >= progress_every:
                rate = (total - last_print_total) / (now - last_print)
                self.say(f'  {total:,} of {expected:,} delivered ({rate:,.0f}/s), '
                         f'TCP buffers {self.tcp_buffer_mib():,.0f} MiB, '
                         f'MemAvailable {meminfo()["MemAvailable"] / 1048576:.1f} GiB')
                last_print, last_print_total = now, total
            if total >= expected:
                return total
            if now - last_change > quiet:
                self.say(f'  {expected - total:,} of {expected:,} deliveries not arrived, and none arrived for '
                         f'{quiet:g} s: stopped waiting after {now - start:.0f} s')
                return total
            tcp_mib = self.tcp_buffer_mib()
            if tcp_mib > self.args.max_drain_tcp_buffer_mib:
                self.stopped_by = (f'{tcp_mib:,.0f} MiB in TCP buffers while {expected - total:,} deliveries were '
                                   f'still on their way (--max-drain-tcp-buffer-mib '
                                   f'{self.args.max_drain_tcp_buffer_mib:g})')
                raise MemoryError(self.stopped_by)
            self.pump(0.05)

    def gather_reports(self):
        reports = [json.loads(r) for r in self.ask_all('report', 'report')]
        buckets = {}
        messages = {}
        for r in reports:
            for bound, count in r['buckets']:
                buckets[bound] = buckets.get(bound, 0) + count
            for sender, seq, count, max_ns in r['messages']:
                m = messages.setdefault((sender, seq), [0, 0])
                m[0] += count
                m[1] = max(m[1], max_ns)
        return {'delivered': sum(r['delivered'] for r in reports),
                'max_ns': max((r['max_ns'] for r in reports), default=0),
                'first_ns': min((r['first_ns'] for r in reports if r['delivered']), default=0),
                'last_ns': max((r['last_ns'] for r in reports if r['delivered']), default=0),
                'buckets': buckets, 'messages': messages}

    @staticmethod
    def percentile_ms(buckets, max_ns, p):
        total = sum(buckets.values())
        if total == 0:
            return 0.0
        rank = min(total - 1, int(p / 100.0 * total))
        seen = 0
        for bound in sorted(buckets):
            seen += buckets[bound]
            if seen > rank:
                return min(bound, max_ns) / 1e6
        return max_ns / 1e6

    def memory_snapshot(self):
        groups = self.groups()
        return {'servers_rss_kib': sum(proc_rss_kib(p) for p in groups['servers']),
                'redis_rss_kib': proc_rss_kib(self.redis.pid),
                'loadgens_rss_kib': sum(proc_rss_kib(p) for p in groups['loadgens']),
                'meminfo': meminfo(), 'tcp': sockstat_tcp(), 'slabs': slab_caches()}

    # -- the phases
    def connect(self):
        a = self.args
        before = self.memory_snapshot()
        self.say(f'connecting {a.members:,} members: {len(self.workers)} load generators, at most '
                 f'{a.connect_rate:,.0f}/s and {a.concurrency} in flight each')
        start = time.monotonic()
        for w in self.workers:
            w.send('connect')
        last_print = start
        while not all(w.connected for w in self.workers):
            self.pump(0.2)
            now = time.monotonic()
            if now - last_print >= 2:
                opened = sum(w.opened for w in self.workers)
                failed = sum(w.failed for w in self.workers)
                refused = sum(w.refused for w in self.workers)
                self.say(f'  {opened:,} open, {failed:,} failed, {refused:,} upgrades refused and tried again, '
                         f'{now - start:.0f} s, '
                         f'{opened / (now - start):,.0f}/s, MemAvailable {meminfo()["MemAvailable"] / 1048576:.1f} GiB')
                last_print = now
                if now - start > 4 * a.timeout + a.members / max(1.0, a.connect_rate):
                    raise RuntimeError('connecting took far too long')
        seconds = time.monotonic() - start
        opened = sum(w.connected[0] for w in self.workers)
        failed = sum(w.connected[1] for w in self.workers)
        reasons = sorted({w.connected[3] for w in self.workers if w.connected[1]})
        refused = sum(w.connected[4] for w in self.workers)
        refusals = sorted({w.connected[3] for w in self.workers if w.connected[4] and not w.connected[1]})
        time.sleep(2)  # the servers' last joins and subscriptions
        after = self.memory_snapshot()
        subscribers = redis_command(self.redis_port, 'PUBSUB', 'NUMSUB', 'quorvel:million')[1]
        self.open_members = opened
        sockets = 2 * opened
        slab_delta = (after['meminfo']['Slab'] - before['meminfo']['Slab']) * 1024
        caches = {k: after['slabs'].get(k, 0) - before['slabs'].get(k, 0) for k in after['slabs']}
        top = sorted(caches.items(), key=lambda kv: -kv[1])[:8]
        c = {'connected': opened, 'connect_failures': failed, 'first_failures': reasons, 'connect_s': seconds,
             'upgrades_refused_then_retried': refused, 'refusals': refusals,
             'connects_per_s': opened / seconds if seconds else 0, 'redis_subscribers': subscribers,
             'server_rss_kib_before': before['servers_rss_kib'], 'server_rss_kib_after': after['servers_rss_kib'],
             'server_rss_per_member_kib': (after['servers_rss_kib'] - before['servers_rss_kib']) / max(1, opened),
             'loadgen_rss_per_member_kib': (after['loadgens_rss_kib'] - before['loadgens_rss_kib']) / max(1, opened),
             'slab_delta_bytes': slab_delta, 'slab_per_socket_bytes': slab_delta / max(1, sockets),
             'slab_per_member_bytes': slab_delta / max(1, opened),
             # This machine's supervisor lists every process's descriptors every few seconds,
             # which gives each socket a /proc inode too: not what a socket costs elsewhere.
             'slab_per_socket_without_proc_inodes': (slab_delta - caches.get('proc_inode_cache', 0)) / max(1, sockets),
             'slab_caches_grown': {k: v for k, v in top},
             'tcp_sockets_in_use': after['tcp'].get('inuse', 0), 'tcp_buffer_pages': after['tcp'].get('mem', 0),
             'mem_available_gib_after': after['meminfo']['MemAvailable'] / 1048576}
        self.result['connect'] = c
        self.say(f'connected {opened:,} of {a.members:,} in {seconds:.1f} s ({c["connects_per_s"]:,.0f}/s), '
                 f'{failed:,} failed{" (" + "; ".join(reasons) + ")" if reasons else ""}, '
                 f'{refused:,} upgrades refused and tried again{" (" + "; ".join(refusals) + ")" if refusals else ""}; '
                 f'{subscribers} servers subscribed to the room')
        self.say(f'  server RSS {c["server_rss_per_member_kib"]:.2f} KiB per member '
                 f'({before["servers_rss_kib"] / 1024:,.0f} -> {after["servers_rss_kib"] / 1024:,.0f} MiB over '
                 f'{len(self.servers)} servers); load generators {c["loadgen_rss_per_member_kib"]:.2f} KiB per member')
        self.say(f'  kernel slab +{slab_delta / 1048576:,.0f} MiB: {c["slab_per_socket_bytes"]:,.0f} bytes per socket '
                 f'({c["slab_per_socket_without_proc_inodes"]:,.0f} without proc_inode_cache), '
                 f'{c["slab_per_member_bytes"]:,.0f} per member (both ends); grew most: '
                 + ', '.join(f'{k} {v / 1048576:,.0f} MiB' for k, v in top[:5]))
        self.say(f'  MemAvailable {c["mem_available_gib_after"]:.1f} GiB')

    def broadcasts(self):
        a = self.args
        expected = self.open_members - 1
        rows = []
        for b in range(a.broadcasts):
            sender = b % a.senders
            self.ask_all('phase', 'phase')
            before = self.cpu_snapshot()
            self.workers[0].send(f'send {sender}')
            self.expect(self.workers[0], 'sent', 10)
            got = self.wait_deliveries(expected, a.timeout)
            after = self.cpu_snapshot()
            r = self.gather_reports()
            cpu = self.cpu_delta(before, after)
            row = {'sender': sender, 'delivered': r['delivered'], 'expected': expected,
                   'p50_ms': self.percentile_ms(r['buckets'], r['max_ns'], 50),
                   'p99_ms': self.percentile_ms(r['buckets'], r['max_ns'], 99),
                   'last_ms': r['max_ns'] / 1e6,
                   'cpu_s': {k: cpu[k] for k in ('servers', 'redis', 'loadgens', 'others')}}
            rows.append(row)
            self.say(f'broadcast {b + 1} from member {sender} (server {sender}): {got:,} of {expected:,}; '
                     f'p50 {row["p50_ms"]:.1f} ms, p99 {row["p99_ms"]:.1f} ms, last member {row["last_ms"]:.1f} ms; '
                     f'CPU s: servers {cpu["servers"]:.2f}, redis {cpu["redis"]:.3f}, '
                     f'load generators {cpu["loadgens"]:.2f}, others {cpu["others"]:.2f}')
            time.sleep(0.5)
        if rows:
            self.result['broadcasts'] = rows
            summary = {k: {'median': statistics.median(r[k] for r in rows), 'max': max(r[k] for r in rows)}
                       for k in ('p50_ms', 'p99_ms', 'last_ms')}
            summary['server_cpu_s_median'] = statistics.median(r['cpu_s']['servers'] + r['cpu_s']['redis'] for r in rows)
            summary['loadgen_cpu_s_median'] = statistics.median(r['cpu_s']['loadgens'] for r in rows)
            self.result['broadcast'] = summary
            self.say(f'broadcasts, median (worst) of {len(rows)}: p50 {summary["p50_ms"]["median"]:.1f} '
                     f'({summary["p50_ms"]["max"]:.1f}) ms, p99 {summary["p99_ms"]["median"]:.1f} '
                     f'({summary["p99_ms"]["max"]:.1f}) ms, last member {summary["last_ms"]["median"]:.1f} '
                     f'({summary["last_ms"]["max"]:.1f}) ms')

    def sustained(self):
        a = self.args
        if a.duration <= 0:
            return
        receivers = self.open_members - 1
        self.say(f'sustained: {a.rate:g} message(s)/s into the room for {a.duration:g} s '
                 f'({a.rate * receivers:,.0f} deliveries/s asked)')
        self.ask_all('phase', 'phase')
        before = self.cpu_snapshot()
        self.workers[0].send(f'stream {a.rate} {a.duration}')
        deadline = time.time() + a.duration + 30
        last_print, last_total = time.time(), 0
        stopped_early = ''
        while not any(l.startswith('streamed') for l in self.workers[0].lines):
            if time.time() > deadline:
                raise RuntimeError('the sender did not finish its stream')
            self.pump(0.2)
            # Deliveries the machine can't keep up with wait in socket buffers; TCP's memory is
            # shared by everything on the machine, so the stream ends before it gets tight.
            tcp_mib = self.tcp_buffer_mib()
            if tcp_mib > a.max_tcp_buffer_mib and not stopped_early:
                stopped_early = (f'stream ended early at {time.time() - (deadline - a.duration - 30):.0f} s: '
                                 f'{tcp_mib:,.0f} MiB in TCP buffers (--max-tcp-buffer-mib {a.max_tcp_buffer_mib:g})')
                self.say('  ' + stopped_early)
                self.workers[0].send('stop')
            if time.time() - last_print >= 5:
                total = sum(int(x) for x in self.ask_all('count', 'count'))
                self.sample_redis()
                now = time.time()
                self.say(f'  {total:,} delivered ({(total - last_total) / (now - last_print):,.0f}/s), '
                         f'MemAvailable {meminfo()["MemAvailable"] / 1048576:.1f} GiB')
                last_print, last_total = now, total
        messages, first_send, last_send, max_lag = (int(x) for x in self.expect(self.workers[0], 'streamed', 1).split())
        expected = messages * receivers
        got = self.wait_deliveries(expected, max(10.0, a.timeout), progress_every=5)
        after = self.cpu_snapshot()
        r = self.gather_reports()
        cpu = self.cpu_delta(before, after)
        window = (r['last_ns'] - first_send) / 1e9 if r['delivered'] else 0
        per_message = sorted(m[1] for m in r['messages'].values())
        server_cpu = cpu['servers'] + cpu['redis']
        s = {'messages': messages, 'expected': expected, 'stopped_early': stopped_early, 'delivered': r['delivered'],
             'missing': max(0, expected - r['delivered']),
             'deliveries_per_s': r['delivered'] / window if window > 0 else 0,
             'asked_per_s': a.rate * receivers, 'window_s': window, 'send_lag_max_ms': max_lag / 1e6,
             'p50_ms': self.percentile_ms(r['buckets'], r['max_ns'], 50),
             'p99_ms': self.percentile_ms(r['buckets'], r['max_ns'], 99),
             'max_ms': r['max_ns'] / 1e6,
             'last_member_p50_ms': per_message[len(per_message) // 2] / 1e6 if per_message else 0,
             'last_member_max_ms': per_message[-1] / 1e6 if per_message else 0,
             'cpu_s': {k: cpu[k] for k in ('servers', 'redis', 'loadgens', 'others')},
             'server_cpu_per_m': server_cpu / r['delivered'] * 1e6 if r['delivered'] else 0,
             'loadgen_cpu_per_m': cpu['loadgens'] / r['delivered'] * 1e6 if r['delivered'] else 0,
             'server_cores': server_cpu / window if window > 0 else 0,
             'loadgen_cores': cpu['loadgens'] / window if window > 0 else 0,
             'others_cores': cpu['others'] / (after['time'] - before['time'])}
        self.result['sustained'] = s
        self.say(f'sustained: {s["delivered"]:,} of {expected:,} delivered, {s["deliveries_per_s"]:,.0f}/s '
                 f'(asked {s["asked_per_s"]:,.0f}/s), missing {s["missing"]:,}; p50 {s["p50_ms"]:.1f} ms, '
                 f'p99 {s["p99_ms"]:.1f} ms, max {s["max_ms"]:.1f} ms; last member per message: median '
                 f'{s["last_member_p50_ms"]:.1f} ms, worst {s["last_member_max_ms"]:.1f} ms')
        self.say(f'  CPU s per million deliveries: servers+redis {s["server_cpu_per_m"]:.2f}, load generators '
                 f'{s["loadgen_cpu_per_m"]:.2f}; cores: servers+redis {s["server_cores"]:.2f} '
                 f'(redis {cpu["redis"] / window if window else 0:.3f}), load generators {s["loadgen_cores"]:.2f}, '
                 f'others {s["others_cores"]:.2f}; sender lag max {s["send_lag_max_ms"]:.1f} ms')

    def check(self):
        totals = [0] * self.args.senders
        for reply in self.ask_all('totals', 'totals'):
            for i, n in enumerate(int(x) for x in reply.split()):
                totals[i] += n
        replies = [json.loads(r) for r in self.ask_all('check ' + ' '.join(map(str, totals)), 'check', 120)]
        keys = ('members', 'missing', 'delivered', 'gaps', 'late_or_duplicate', 'bad_format', 'bad_prefix',
                'own_message', 'unknown_sender', 'dropped')
        c = {k: sum(r[k] for r in replies) for k in keys}
        c['sent_per_sender'] = totals
        c['expected'] = sum(totals) * (c['members'] + c['dropped']) - sum(totals)
        self.result['check'] = c
        faults = {k: c[k] for k in ('missing', 'gaps', 'late_or_duplicate', 'bad_format', 'bad_prefix',
                                    'own_message', 'unknown_sender', 'dropped') if c[k]}
        connect = self.result.get('connect', {})
        if connect.get('connect_failures'):
            faults['connect_failures'] = connect['connect_failures']
        self.result['faults'] = faults
        self.say(f'check: {c["members"]:,} members against {sum(totals)} messages from {len(totals)} senders: '
                 f'{c["delivered"]:,} delivered, missing {c["missing"]}, gaps {c["gaps"]}, '
                 f'late or duplicate {c["late_or_duplicate"]}, bad {c["bad_format"] + c["bad_prefix"]}, '
                 f'own {c["own_message"]}, unknown sender {c["unknown_sender"]}, dropped {c["dropped"]}')
        for d in self.drops[:5]:
            self.say(f'  dropped: member {d}')
        return not faults

    def processes(self):
        rows = [('redis', self.redis.pid, self.redis_port)] + \
               [('server', p.pid, port) for port, p in self.servers] + \
               [('loadgen', w.proc.pid, w.index) for w in self.workers]
        table = [{'role': role, 'pid': pid, 'port_or_index': tag, 'rss_kib': proc_rss_kib(pid), 'fds': proc_fds(pid)}
                 for role, pid, tag in rows]
        self.result['processes'] = table
        try:
            info = redis_command(self.redis_port, 'INFO')
            stats = dict(l.split(':', 1) for l in info.splitlines() if ':' in l)
            self.result['redis'] = {k: stats.get(k) for k in ('used_memory', 'connected_clients', 'pubsub_channels',
                                                                'total_commands_processed')}
        except (OSError, RuntimeError):
            self.result['redis'] = {}
        # Redis 7.0 counts these nowhere but in its log.
        with open(os.path.join(self.out, 'logs', 'redis.log'), errors='replace') as f:
            closed = sum('output buffer limits' in line for line in f)
        self.result['redis']['closed_for_output_buffer'] = closed
        self.result['redis_omem_max_bytes'] = self.omem_max
        self.say('processes afterwards (RSS MiB / descriptors):')
        for role in ('redis', 'server', 'loadgen'):
            mine = [t for t in table if t['role'] == role]
            rss = [t['rss_kib'] / 1024 for t in mine]
            fds = [t['fds'] for t in mine]
            self.say(f'  {role} x{len(mine)}: RSS {min(rss):.1f}-{max(rss):.1f} MiB (sum {sum(rss):,.0f}), '
                     f'descriptors {min(fds):,}-{max(fds):,} (sum {sum(fds):,})')
            line = '    '
            for t in mine:
                cell = f'{t["port_or_index"]}: {t["rss_kib"] / 1024:.1f}/{t["fds"]}  '
                if len(line) + len(cell) > 100:
                    self.say(line.rstrip())
                    line = '    '
                line += cell
            self.say(line.rstrip())
        r = self.result.get('redis', {})
        self.say(f'redis: largest output buffer of a subscriber seen {self.omem_max:,} bytes (limit pubsub '
                 f'{self.args.redis_pubsub_limit}); subscribers closed for the limit: '
                 f'{r.get("closed_for_output_buffer")}')

    def run(self):
        a = self.args
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        per_server = math.ceil(a.members / a.servers) + 64
        per_worker = math.ceil(a.members / a.workers) + a.concurrency + 64
        if per_server > hard or per_worker > hard:
            raise RuntimeError(f'{per_server:,} descriptors per server and {per_worker:,} per load generator needed, '
                               f'the limit is {hard:,}: more --servers or --workers')
        self.say(f'million: {a.members:,} members, {a.servers} servers, {a.workers} load generator(s) '
                 f'(and one for the {a.senders} senders), one room; '
                 f'results in {self.out}; load average {" ".join(open("/proc/loadavg").read().split()[:3])}, '
                 f'MemAvailable {meminfo()["MemAvailable"] / 1048576:.1f} GiB')
        self.start_redis()
        self.start_servers()
        self.start_workers()
        self.connect()
        self.broadcasts()
        self.sustained()
        ok = self.check()
        self.processes()
        return ok


def main():
    args = parse_args()
    run = Run(args)

    def stop(signum, frame):
        raise SystemExit(f'million: stopped by signal {signum}')
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    ok = False
    try:
        ok = run.run()
    except (RuntimeError, MemoryError, OSError) as e:
        run.stopped_by = run.stopped_by or str(e)
        print(f'million: stopped: {e}', file=sys.stderr, flush=True)
        if 'connect' not in run.result and run.workers:
            run.result['reached'] = sum(w.opened for w in run.workers)
            print(f'million: {run.result["reached"]:,} members were open then', file=sys.stderr)
    except KeyboardInterrupt:
        run.stopped_by = 'interrupted'
        print('million: interrupted', file=sys.stderr)
    finally:
        run.stop_all()
        run.result['stopped_by'] = run.stopped_by
        run.result['lowest_mem_available_gib'] = (run.lowest_available_kib or 0) / 1048576
        run.result['tcp_buffers_max_mib'] = run.tcp_pages_max * 4096 / 1048576
        run.result['errors'] = run.errors
        with open(os.path.join(run.out, 'million.json'), 'w') as f:
            json.dump(run.result, f, indent=1, default=str)
    if run.errors:
        for e in run.errors:
            print(f'million: {e}', file=sys.stderr)
    print(f'million: {"PASS" if ok and not run.errors else "FAIL"}; figures in {run.out}/million.json', flush=True)
    sys.exit(0 if ok and not run.errors else 1)


if __name__ == '__main__':
    main()
