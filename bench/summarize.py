#!/usr/bin/env python3
"""Turns bench/run.sh's runs.jsonl into the table of medians (min-max), the ratios to the
floors and the best peer, and the data files for chart.gp. Usage: summarize.py RUNS OUTDIR"""
import json
import statistics
import sys
from collections import defaultdict

runs_path, out_dir = sys.argv[1], sys.argv[2]
runs = [json.loads(line) for line in open(runs_path) if line.strip()]
groups = defaultdict(list)
for r in runs:
    groups[(r.get('label') or r['scenario'], r['contender'])].append(r)

SCENARIOS = ['fanout-small', 'fanout-small-2srv', 'fanout-small-2srv-cluster', 'fanout-large', 'fanout-xl', 'rooms', 'rooms-tls', 'idle', 'idle-tls', 'churn', 'churn-tls']
contenders = []
for r in runs:
    if r['contender'] != 'floor' and r['contender'] not in contenders:
        contenders.append(r['contender'])
peers = [c for c in contenders if not c.startswith('quorvel')]


def values(key, scenario, contender, where=None):
    rows = groups.get((scenario, contender), [])
    if where:
        rows = [r for r in rows if where(r)]
    return [r[key] for r in rows if r.get(key) is not None]


def median(key, scenario, contender, where=None):
    v = values(key, scenario, contender, where)
    return statistics.median(v) if v else None


def fmt(x):
    if x is None:
        return '–'
    ax = abs(x)
    if ax >= 1e6:
        return f'{x / 1e6:.2f}M'
    if ax >= 1e4:
        return f'{x / 1e3:.0f}k'
    if ax >= 100 or float(x).is_integer():
        return f'{x:.0f}'
    if ax >= 10:
        return f'{x:.1f}'
    return f'{x:.2f}'


def cell(key, scenario, contender, where=None):
    v = values(key, scenario, contender, where)
    if not v:
        return '–'
    m = fmt(statistics.median(v))
    return m if len(v) == 1 or min(v) == max(v) else f'{m} ({fmt(min(v))}–{fmt(max(v))})'


COLUMNS = [
    ('deliveries/s', 'deliveries_per_s'),
    ('missing', 'missing'),
    ('p50 ms', 'p50_ms'),
    ('p99 ms', 'p99_ms'),
    ('max ms', 'max_ms'),
    ('CPU s / M deliveries', 'server_cpu_per_m'),
    ('RSS KiB / idle conn', 'rss_per_conn_kib'),
    ('churn cycles/s', 'cycles_per_s'),
    ('server CPU ms / cycle', 'server_cpu_ms_per_cycle'),
    ('server cores', 'server_cores'),
    ('loadgen cores', 'loadgen_cores'),
    ('others\' cores', 'other_cores'),
]

lines = []
rounds = max((r['round'] for r in runs), default=0)
lines.append(f'Medians of {rounds} round(s), (min–max) where they differ. "others\' cores": CPU that programs '
             'outside the run took meanwhile (a noisy machine shows here).\n')
lines.append('| scenario | contender | ' + ' | '.join(c[0] for c in COLUMNS) + ' |')
lines.append('|---|---|' + '---|' * len(COLUMNS))
for s in SCENARIOS:
    for c in contenders:
        if (s, c) not in groups:
            continue
        lines.append(f'| {s} | {c} | ' + ' | '.join(cell(k, s, c) for _, k in COLUMNS) + ' |')

# The floors.
lines.append('\nReference floors (same machine, same rounds):\n')
lines.append('| floor | result |')
lines.append('|---|---|')
floor_write = {}
for conns, batch in [(1000, 1), (1000, 16), (200, 1)]:
    w = lambda r, c=conns, b=batch: r.get('connections') == c and r.get('batch') == b
    d = median('deliveries_per_s', 'floor-write', 'floor', w)
    floor_write[(conns, batch)] = d
    if d is not None:
        how = 'one write() per socket per message' if batch == 1 else f'writev() of {batch} frames per socket'
        lines.append(f'| {conns} sockets, {how} | {cell("deliveries_per_s", "floor-write", "floor", w)} deliveries/s, '
                     f'writer {fmt(median("writer_cpu_per_m", "floor-write", "floor", w))} CPU s / M |')
inproc = {}
for t in (1, 2):
    w = lambda r, t=t: r.get('threads') == t
    inproc[t] = median('handshakes_per_s', 'floor-tls-inproc', 'floor', w)
    if inproc[t] is not None:
        lines.append(f'| OpenSSL TLS 1.3 ECDSA P-256 handshakes, client+server in-process, {t} thread(s) | '
                     f'{cell("handshakes_per_s", "floor-tls-inproc", "floor", w)} handshakes/s |')
raw_tls = median('cycles_per_s', 'churn-tls', 'floor')
if raw_tls is not None:
    lines.append(f'| OpenSSL-only TLS server (2 threads), same generator: connect, full handshake, close | '
                 f'{cell("cycles_per_s", "churn-tls", "floor")} cycles/s, server '
                 f'{cell("server_cpu_ms_per_cycle", "churn-tls", "floor")} CPU ms / cycle, generator '
                 f'{cell("loadgen_cores", "churn-tls", "floor")} cores |')

# Ratios: quorvel against the best peer and the floors.
q = 'quorvel'
ratios = []


def best(key, scenario, lower_is_better):
    vals = [(median(key, scenario, p), p) for p in peers]
    vals = [v for v in vals if v[0] is not None]
    if not vals:
        return None, None
    return (min if lower_is_better else max)(vals)


def ratio(label, mine, other, other_name):
    if mine is not None and other:
        ratios.append(f'- {label}: {fmt(mine)} vs {fmt(other)} ({other_name}) = **{mine / other:.2f}×**')


for s in ['fanout-small', 'rooms', 'rooms-tls', 'fanout-large']:
    for key, lower, name in [('p99_ms', True, 'p99 latency'), ('server_cpu_per_m', True, 'CPU per M deliveries'),
                             ('deliveries_per_s', False, 'deliveries/s')]:
        b, who = best(key, s, lower)
        ratio(f'{s} {name}, quorvel / best peer', median(key, s, q), b, who)
for s in ['idle', 'idle-tls']:
    b, who = best('rss_per_conn_kib', s, True)
    ratio(f'{s} RSS per connection, quorvel / best peer', median('rss_per_conn_kib', s, q), b, who)
for s in ['churn', 'churn-tls']:
    b, who = best('cycles_per_s', s, False)
    ratio(f'{s} cycles/s, quorvel / best peer', median('cycles_per_s', s, q), b, who)
for s in ['fanout-large', 'fanout-xl']:
    ratio(f'{s} deliveries/s, two cores / one core', median('deliveries_per_s', s, q),
          median('deliveries_per_s', s, 'quorvel-1cpu'), 'quorvel-1cpu')
for key, name in [('p99_ms', 'p99 latency'), ('server_cpu_per_m', 'CPU per M deliveries (servers + Redis)')]:
    for s, through in [('fanout-small-2srv', 'Redis'), ('fanout-small-2srv-cluster', 'a Redis Cluster')]:
        ratio(f'fanout-small {name}, two servers through {through} / one server', median(key, s, q),
              median(key, 'fanout-small', q), 'one server')
ratio('fanout-large deliveries/s, quorvel / write floor (1000 sockets, one write each)',
      median('deliveries_per_s', 'fanout-large', q), floor_write.get((1000, 1)), 'floor')
ratio('fanout-large deliveries/s, quorvel / gathered-write floor (writev of 16)',
      median('deliveries_per_s', 'fanout-large', q), floor_write.get((1000, 16)), 'floor')
ratio('fanout-small deliveries/s, quorvel / write floor (200 sockets)',
      median('deliveries_per_s', 'fanout-small', q), floor_write.get((200, 1)), 'floor')
ratio('churn-tls cycles/s, quorvel / OpenSSL-only server', median('cycles_per_s', 'churn-tls', q), raw_tls, 'floor')
ratio('churn-tls server CPU per cycle, quorvel / OpenSSL-only server',
      median('server_cpu_ms_per_cycle', 'churn-tls', q), median('server_cpu_ms_per_cycle', 'churn-tls', 'floor'), 'floor')
for s in ['churn', 'churn-tls']:
    b, who = best('server_cpu_ms_per_cycle', s, True)
    ratio(f'{s} server CPU per cycle, quorvel / best peer', median('server_cpu_ms_per_cycle', s, q), b, who)
ratio('churn-tls cycles/s, quorvel / in-process handshake pairs on 2 threads',
      median('cycles_per_s', 'churn-tls', q), inproc.get(2), 'floor')
if ratios:
    lines.append('\nRatios (medians):\n')
    lines.extend(ratios)

problems = [f'- {r["contender"]} {r.get("label") or r["scenario"]} round {r["round"]}: ' +
            ', '.join(f'{k}={r[k]}' for k in ('missing', 'bad_format', 'bad_prefix', 'own_message', 'wrong_room',
                                               'gaps', 'late_or_duplicate', 'dropped', 'connect_failures',
                                               'failed_cycles', 'bad_messages') if r.get(k))
            for r in runs if any(r.get(k) for k in ('missing', 'bad_format', 'bad_prefix', 'own_message', 'wrong_room',
                                                     'gaps', 'late_or_duplicate', 'dropped', 'connect_failures',
                                                     'failed_cycles', 'bad_messages'))]
if problems:
    lines.append('\nFaults seen (counts per run):\n')
    lines.extend(problems)

text = '\n'.join(lines) + '\n'
open(f'{out_dir}/table.md', 'w').write(text)
print(text)

# Chart: one panel per metric with data, rows = scenarios, columns = contenders (medians);
# the gnuplot script is written next to the data so that empty panels are left out.
panels = [
    ('deliveries/s, log scale (higher is better)', 'deliveries_per_s', ['fanout-small', 'rooms', 'fanout-large', 'fanout-xl'], True),
    ('p99 latency, ms, log scale (lower is better)', 'p99_ms', ['fanout-small', 'rooms', 'fanout-large'], True),
    ('server CPU s per million deliveries (lower is better)', 'server_cpu_per_m',
     ['fanout-small', 'rooms', 'fanout-large'], False),
    ('RSS KiB per idle connection (lower is better)', 'rss_per_conn_kib', ['idle', 'idle-tls'], False),
    ('churn cycles/s (higher is better)', 'cycles_per_s', ['churn', 'churn-tls'], False),
]
plots = []
for index, (title, key, scen, log) in enumerate(panels):
    rows = [(sc, [median(key, sc, c) for c in contenders]) for sc in scen]
    rows = [(sc, row) for sc, row in rows if any(v is not None for v in row)]
    if not rows:
        continue
    name = f'{out_dir}/chart-{index}.dat'
    with open(name, 'w') as f:
        f.write('scenario ' + ' '.join(contenders) + '\n')
        for sc, row in rows:
            f.write(sc + ' ' + ' '.join('NaN' if v is None else f'{v:.6g}' for v in row) + '\n')
    plots.append(f'set title "{title}"\n' +
                 ('set logscale y\nset yrange [*:*]\n' if log else 'unset logscale y\nset yrange [0:*]\n') +
                 f"plot for [i=2:*] '{name}' using i:xtic(1)\n")
columns = 3 if len(plots) > 4 else 2
with open(f'{out_dir}/chart.gp', 'w') as f:
    f.write(f"""set terminal pngcairo size 1500,900 font "sans,10"
set output '{out_dir}/chart.png'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set yrange [0:*]
set key top left autotitle columnheader
set multiplot layout {(len(plots) + columns - 1) // columns},{columns} title "quorvel-server and peers on this machine, medians of bench/run.sh"
""")
    for p in plots:
        f.write(p)
    f.write('unset multiplot\n')
