#!/usr/bin/python3
"""In the real-kernel guest booted with four pens and udisks (--pens 4 --udisks): one set of five
packages (7.5 MiB) installed from the command line (`penshelf install FILE... --all`) onto each
pen alone, onto two pens and onto four, and from the window's 装到多支笔… onto four (the stall
benchmark's case `set`, which reports the main thread's longest stall meanwhile). Each round runs
these cases in a shuffled order, RUNS rounds (default 3); every case gets fresh images on only
its own pens, plugged and mounted through udisks2 as a desktop mounts them, and every medium is
checked afterwards (the set whole, each package as an install writes it, fsck.fat clean).
The baseline, in the same rounds: the five files copied with `cp` and flushed with `sync -f`
onto pen 1 alone and onto the four pens at once (one `cp` per pen), which shows how much four
pens at once can gain on this machine at all (the gadgets, the emulated controllers and the file
system share its processors).
Prints the medians, the ratio of four pens to the slowest single pen beside the same ratio of
`cp`, and the window's stall; the
table also goes to OUT_DIR/many-pens.txt, what each run printed to OUT_DIR/many-pens.log.
  bench/many-pens-guest.py BUILD_DIR OUT_DIR [RUNS]
For example, as root on the host, from the repository:
  mkdir -p /var/tmp/many-pens
  tests/kernel/boot.sh --pens 4 --udisks --share /var/tmp/many-pens --log /var/tmp/many-pens/guest.log \\
      --timeout 3600 -- /usr/bin/python3 bench/many-pens-guest.py build /var/tmp/many-pens 3"""
import os
import random
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'kernel', 'guest'))
from kpen import Image, Pen, mountpoint_of, package_bytes, run, settle  # noqa: E402
from suite import installed_difference, write_file  # noqa: E402

WORK = '/run/many-pens-bench'  # the images and the set, in the guest's memory
PENS = (1, 2, 3, 4)
SET = [(f'set{n}.dab', f'全班的书{n}', 1536 * 1024 + 101 * n, 40 + n) for n in range(1, 6)]
WINDOW = 'window, 4 pens'
CP_ONE, CP_FOUR = 'cp onto pen 1', 'cp onto pens 1,2,3,4'
STALL = re.compile(r'^开始 \(set onto (\d+) pens\)\s+longest stall\s+([\d.]+) ms \(\s*([\d.]+) ms less pauses\)'
                   r'\s+done after\s+([\d.]+) ms')


class Bench:
    def __init__(self, build, out):
        self.cli = os.path.join(build, 'app', 'penshelf')
        self.stall = os.path.join(build, 'bench', 'penshelf_bench_stall')
        self.out = out
        self.log_file = open(os.path.join(out, 'many-pens.log'), 'a')
        os.makedirs(WORK, exist_ok=True)
        self.folder = os.path.join(WORK, 'set')
        self.books = {}
        for name, title, size, seed in SET:
            content = package_bytes(title, size, seed)
            self.books[write_file(os.path.join(self.folder, name), content)] = content
        self.pens = {n: Pen(n, '', serial=f'USBBENCH{n:04d}') for n in PENS}
        self.images = {}
        self.failures = []

    def log(self, text):
        self.log_file.write(text.rstrip() + '\n')
        self.log_file.flush()

    def fresh(self, numbers):
        """Only the pens `numbers` plugged, each with a fresh empty medium, mounted through udisks2;
        their mount points."""
        self.let_go()
        for n in numbers:
            self.images[n] = Image(f'{WORK}/pen{n}.img', label=f'BENCH PEN{n}', serial=f'PENBENCH{n:03d}',
                                   volid=f'{n}{n}{n}{n}BEEF')
            pen = self.pens[n]
            pen.serve(self.images[n].path)
            pen.plug()
            pen.mount_udisks()
        return [self.pens[n].mountpoint for n in numbers]

    def let_go(self):
        """Every pen unmounted (which writes back what is cached), pulled and without medium."""
        for pen in self.pens.values():
            if pen.disk:
                where = mountpoint_of(pen.dev)
                if where and run('udisksctl', 'unmount', '--no-user-interaction', '-b', pen.dev,
                                 check=False).returncode != 0:
                    run('umount', where, check=False)
                pen.mountpoint = mountpoint_of(pen.dev)
            pen.serve('')
        settle()

    def media_wrong(self):
        """{pen: what is wrong} for the media of the last case that do not hold the set whole."""
        self.let_go()
        wrong = {}
        for n, image in self.images.items():
            listing = image.listing(hidden=True)
            clean, fsck = image.fsck()
            found = []
            for entry in listing:
                got = image.read(f'USER/CUSTOM/{entry}')
                number = int(entry[:3]) if entry[:3].isdigit() else -1
                found += [path for path, content in self.books.items()
                          if not installed_difference(content, got, number)]
            if len(listing) != len(self.books) or sorted(found) != sorted(self.books) or not clean:
                wrong[n] = f'{listing}, books found {len(found)}, fsck {"clean" if clean else fsck}'
        self.images = {}
        return wrong

    def failed(self, case, why):
        line = f'FAILED {case}: {why}'
        print(line, flush=True)
        self.log(line)
        self.failures.append(line)

    def cli_case(self, numbers):
        """The set from the command line onto the pens `numbers`: seconds, or None when it failed."""
        case = label(tuple(numbers))
        self.fresh(numbers)
        started = time.monotonic()
        try:
            done = subprocess.run([self.cli, 'install', *self.books, '--all'], capture_output=True, text=True,
                                  timeout=1800)
        except subprocess.TimeoutExpired:
            self.media_wrong()
            self.failed(case, 'not done within 30 minutes')
            return None
        took = time.monotonic() - started
        self.log(f'== {case}: exit {done.returncode} after {took:.1f} s\n{done.stdout}{done.stderr}')
        wrong = self.media_wrong()
        if done.returncode != 0 or wrong:
            self.failed(case, f'exit {done.returncode}, media {wrong}: {done.stderr.strip()}')
            return None
        return took

    def cp_case(self, numbers):
        """The baseline: the set's files copied with cp and flushed onto the pens `numbers` at
        once, one cp per pen; seconds, or None when a copy failed."""
        volumes = self.fresh(numbers)
        copy = 'd="$1/USER/CUSTOM"; shift; mkdir -p "$d" && cp "$@" "$d/" && sync -f "$d"'
        started = time.monotonic()
        copies = [subprocess.Popen(['sh', '-c', copy, 'cp', volume, *self.books], stderr=subprocess.PIPE, text=True)
                  for volume in volumes]
        said = [(copy.wait(timeout=1800), copy.stderr.read()) for copy in copies]
        took = time.monotonic() - started
        case = CP_ONE if len(numbers) == 1 else CP_FOUR
        self.let_go()
        held = {n: len(self.images[n].listing(hidden=True)) for n in numbers}
        self.images = {}
        if any(status for status, _ in said) or any(count != len(self.books) for count in held.values()):
            self.failed(case, f'cp said {said}, files on the media {held}')
            return None
        return took

    def window_case(self):
        """The set from 装到多支笔… onto the four pens: (seconds, longest stall ms, the same less
        pauses ms), or None when it failed."""
        volumes = self.fresh(PENS)
        env = dict(os.environ, QT_QPA_PLATFORM=os.environ.get('QT_QPA_PLATFORM', 'offscreen'))
        try:
            done = subprocess.run([self.stall, '--set-volumes', ','.join(volumes), '--set-folder', self.folder],
                                  capture_output=True, text=True, env=env, timeout=1800)
        except subprocess.TimeoutExpired:
            self.media_wrong()
            self.failed(WINDOW, 'not done within 30 minutes')
            return None
        self.log(f'== {WINDOW}: exit {done.returncode}\n{done.stdout}{done.stderr}')
        found = [STALL.match(line) for line in done.stdout.splitlines()]
        found = [match for match in found if match and int(match.group(1)) == len(PENS)]
        wrong = self.media_wrong()
        if done.returncode != 0 or not found or wrong:
            said = done.stderr.strip()[-400:] if done.returncode else '' if found else 'no line of the set onto 4 pens'
            self.failed(WINDOW, f'exit {done.returncode}, media {wrong}: {said}')
            return None
        return float(found[0].group(4)) / 1000, float(found[0].group(2)), float(found[0].group(3))


def label(case):
    if case in (WINDOW, CP_ONE, CP_FOUR):
        return case
    return f'cli onto pen{"s" if len(case) > 1 else ""} {",".join(map(str, case))}'


def spread(values, unit='s', digits=1):
    if not values:
        return 'no run succeeded'
    return (f'{statistics.median(values):.{digits}f} {unit} (min {min(values):.{digits}f}, '
            f'max {max(values):.{digits}f}, {len(values)} runs)')


def main(build, out, runs):
    os.makedirs(out, exist_ok=True)
    bench = Bench(os.path.abspath(build), out)
    seed = int(time.time())
    shuffle = random.Random(seed)
    cases = [(n,) for n in PENS] + [PENS[:2], PENS, WINDOW, CP_ONE, CP_FOUR]
    times = {case: [] for case in cases}
    slowest_single = []  # per round whose four single-pen runs all succeeded
    stalls, unpaused = [], []
    print(f'the set: {len(SET)} packages, {sum(len(c) for c in bench.books.values()) / 2**20:.1f} MiB; '
          f'{runs} rounds, order seed {seed}', flush=True)
    try:
        for number in range(1, runs + 1):
            order = cases[:]
            shuffle.shuffle(order)
            print(f'=== round {number}: {", ".join(label(case) for case in order)}', flush=True)
            single = {}
            for case in order:
                try:
                    if case == WINDOW:
                        result = bench.window_case()
                    elif case in (CP_ONE, CP_FOUR):
                        result = bench.cp_case([1] if case == CP_ONE else list(PENS))
                    else:
                        result = bench.cli_case(list(case))
                except Exception as error:  # a pen not plugged or mounted: the next case goes on
                    bench.images = {}
                    bench.failed(label(case), f'{type(error).__name__}: {error}')
                    continue
                if case in (CP_ONE, CP_FOUR):
                    if result is not None:
                        times[case].append(result)
                        print(f'{case}: {result:.1f} s', flush=True)
                    continue
                if case == WINDOW:
                    if result:
                        times[case].append(result[0])
                        stalls.append(result[1])
                        unpaused.append(result[2])
                        print(f'{WINDOW}: {result[0]:.1f} s, longest stall {result[1]:.1f} ms '
                              f'({result[2]:.1f} ms less pauses)', flush=True)
                    continue
                if result is None:
                    continue
                times[case].append(result)
                if len(case) == 1:
                    single[case] = result
                print(f'{label(case)}: {result:.1f} s', flush=True)
            if len(single) == len(PENS):
                slowest_single.append(max(single.values()))
    finally:
        bench.let_go()

    lines = ['', '| the set of five from | time |', '|---|---|']
    lines += [f'| the command line, pen {case[0]} alone | {spread(times[case])} |' for case in cases[:len(PENS)]]
    lines.append(f'| the command line, the slowest single pen of each round | {spread(slowest_single)} |')
    lines.append(f'| the command line, 2 pens | {spread(times[PENS[:2]])} |')
    lines.append(f'| the command line, 4 pens | {spread(times[PENS])} |')
    lines.append(f'| 装到多支笔… in the window, 4 pens (开始 until every row says 完成) | {spread(times[WINDOW])} |')
    lines.append(f'| `cp` + `sync -f`, pen 1 alone (baseline) | {spread(times[CP_ONE])} |')
    lines.append(f'| `cp` + `sync -f`, 4 pens at once (baseline) | {spread(times[CP_FOUR])} |')
    lines.append('')
    if times[PENS] and slowest_single:
        ratio = statistics.median(times[PENS]) / statistics.median(slowest_single)
        lines.append(f'4 pens / the slowest single pen (medians): {ratio:.2f} (goal: at most 1.3)')
    if times[CP_ONE] and times[CP_FOUR]:
        ratio = statistics.median(times[CP_FOUR]) / statistics.median(times[CP_ONE])
        lines.append(f'the baseline, cp onto 4 pens / onto 1 (medians): {ratio:.2f}')
    lines.append(f"the window's longest main-thread stall during the 4-pen set: {spread(stalls, 'ms')}; "
                 f"less process pauses: {spread(unpaused, 'ms')}")
    lines += bench.failures
    table = '\n'.join(lines)
    print(table, flush=True)
    with open(os.path.join(out, 'many-pens.txt'), 'w') as written:
        written.write(table + '\n')
    return 1 if bench.failures else 0


if __name__ == '__main__':
    if len(sys.argv) in (3, 4):
        sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 3))
    print(__doc__.strip(), file=sys.stderr)
    sys.exit(2)
