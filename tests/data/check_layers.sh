#!/usr/bin/env bash
# The runtime's layering: every file of src/vekton lies in a subsystem folder, and no file of a
# folder includes a header of a folder above it (the order below, lowest first). Prints the
# folders with their files, lines and the folders they use; exits 1 on a breach.
#   check_layers.sh <source dir>
set -euo pipefail
cd "$1"
exec python3 - <<'PY'
import os, re, sys
order = 'core device layout host_ops description accelerator async model'.split()
rank = {d: i for i, d in enumerate(order)}
SRC = 'src/vekton'
if not os.path.isdir(SRC):
    sys.exit('check_layers: run at the root of a checkout')
inc_rx = re.compile(r'^\s*#\s*include\s*["<]vekton/([^">]+)[">]|__has_include\s*\(\s*["<]vekton/([^">]+)[">]', re.M)
bad, stats = [], {d: [0, 0, set()] for d in order}
for d, _, fs in os.walk(SRC):
    for f in sorted(fs):
        p = os.path.join(d, f)
        rel = os.path.relpath(p, SRC)
        top = rel.split('/')[0]
        if '/' not in rel or top not in rank:
            bad.append(f'{p}: not in a subsystem folder ({" ".join(order)})')
            continue
        text = open(p, errors='replace').read()
        stats[top][0] += 1
        stats[top][1] += text.count('\n')
        for m in inc_rx.finditer(text):
            h = m.group(1) or m.group(2)
            if os.path.exists(os.path.join('include/vekton', h)) and '/' not in h:
                continue  # the public API, below every folder
            if not os.path.exists(os.path.join(SRC, h)):
                if m.group(1):
                    bad.append(f'{p}: includes vekton/{h}, which is neither public nor a runtime header')
                continue
            other = h.split('/')[0]
            if other not in rank or '/' not in h:
                bad.append(f'{p}: includes vekton/{h}, outside the subsystem folders')
            elif rank[other] > rank[top]:
                bad.append(f'{p}: includes vekton/{h}: {top}/ uses {other}/, which stands above it')
            elif other != top:
                stats[top][2].add(other)
for p in sorted(os.listdir('include/vekton')):
    for m in inc_rx.finditer(open(os.path.join('include/vekton', p)).read()):
        h = m.group(1) or m.group(2)
        if not os.path.exists(os.path.join('include/vekton', h)):
            bad.append(f'include/vekton/{p}: the public API includes vekton/{h}')
print(f'{"folder":13s} {"files":>5s} {"lines":>6s}  uses')
for d in order:
    n, lines, uses = stats[d]
    print(f'{d + "/":13s} {n:5d} {lines:6d}  {" ".join(x + "/" for x in order if x in uses) or "-"}')
print(f'{"total":13s} {sum(s[0] for s in stats.values()):5d} {sum(s[1] for s in stats.values()):6d}')
if bad:
    print('\nlayering breaches:', file=sys.stderr)
    for b in bad:
        print(f'  {b}', file=sys.stderr)
    sys.exit(1)
print('no folder includes a header of a folder above it')
PY
