#!/usr/bin/python3
"""Four pens on four controllers and udisks2, for a class set of books: the command line lists
them, installs two books onto one pen, then the set of five onto every pen at once: one pen too
small for the set (refused, nothing written), one already holding two of the books (counted as
already there), one slow pen pulled out midway (its part fails, nothing half-written), one that
takes them all. Each medium is then read with mtools: every installed package is the source's
bytes with the header fields an install writes, and fsck.fat finds nothing. Then, on fresh
pens, the same set from the command line onto one, two and four pens (the times compared), and
from the window's 装到多支笔… onto four while the window keeps answering.
  many_pens.py EVIDENCE_DIR BUILD_DIR [SCENARIO...]   (default: all, in order)"""
import csv
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'guest'))
from kpen import DelayDisk, Image, Pen, mountpoint_of, package_bytes, wait_until  # noqa: E402
from suite import BOOKS, PENS, GuiBoot, check, installed_difference, source  # noqa: E402
from texts import (CHOOSE_SET_FOLDER, CLOSE, EJECTED, MANY_PENS, MANY_PENS_TITLE, NO_PEN, SET_ALREADY_THERE,  # noqa: E402
                   SET_DONE, SET_INSTALLED, SET_RESULTS, START)
from gui import find, find_all, press  # noqa: E402
import atspi  # noqa: E402  (on the path once gui is imported)

boot = GuiBoot(__doc__)
program = boot.program
CLI = boot.built('app', 'penshelf')
DELAY_MS = 300
SERIALS = {'roomy': 'PENMANYA001', 'small': 'PENMANYB002', 'holder': 'PENMANYC003', 'slow': 'PENMANYD004'}
BOOKS_SET = [source(f'set{n}.dab', f'全班的书{n}', 1536 * 1024 + 101 * n, 40 + n) for n in range(1, 6)]
images = {
    'roomy': Image(f'{PENS}/roomy.img', label='CLASS PEN', serial=SERIALS['roomy'], volid='A1A1A1A1'),
    # Room for a book or two of the set, not for the five.
    'small': Image(f'{PENS}/small.img', label='CLASS PEN', serial=SERIALS['small'], volid='B2B2B2B2', size_mib=6),
    'holder': Image(f'{PENS}/holder.img', label='CLASS PEN', serial=SERIALS['holder'], volid='C3C3C3C3',
                    partitioned=True),
    'slow': Image(f'{PENS}/slow.img', label='CLASS PEN', serial=SERIALS['slow'], volid='D4D4D4D4'),
}
slow_disk = DelayDisk('slowset', images['slow'].path, DELAY_MS)
order = ['roomy', 'small', 'holder', 'slow']
backing = {'roomy': images['roomy'].path, 'small': images['small'].path, 'holder': images['holder'].path,
           'slow': slow_disk.path}
pens = {name: Pen(n, backing[name], serial=f'USBMANY000{n}') for n, name in enumerate(order, start=1)}
state = {}


def cli(*arguments, timeout=900):
    """Runs the command line; (exit status, standard output, standard error)."""
    done = subprocess.run([CLI, *arguments], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def report_rows(path):
    """The CSV report's rows after its header, as dicts by the header's names."""
    with open(path, encoding='utf-8-sig', newline='') as report:
        rows = list(csv.reader(report))
    return [dict(zip(rows[0], row)) for row in rows[1:]]


def all_listed(log):
    for name in order:
        pens[name].plug()
    # Nobody mounts them: the command line mounts what it uses through udisks2.
    status, out, err = cli('pens', timeout=600)
    log(f'pens (exit {status}):\n{out}\n{err}')
    check(status == 0, f'penshelf pens ended with {status}: {err.strip()}')
    lines = [line for line in out.splitlines() if line.startswith('PENMANY')]
    serials = sorted(line.split('\t')[0] for line in lines)
    check(serials == sorted(SERIALS.values()), f'penshelf pens listed {serials}')
    return f'penshelf pens lists the four pens by serial: {serials}'


def two_onto_one(log):
    status, out, err = cli('install', BOOKS_SET[0].path, BOOKS_SET[1].path, '--pen', SERIALS['holder'],
                           '--number', '40')
    log(f'install onto the holder (exit {status}):\n{out}\n{err}')
    check(status == 0, f'the install of two books ended with {status}: {out.strip()} {err.strip()}')
    where = wait_until(lambda: mountpoint_of(f'/dev/{pens["holder"].part}'), 'the holder mounted', 60)
    names = sorted(os.listdir(os.path.join(where, 'USER/CUSTOM')))
    check(names == ['040.dar', '041.dar'], f'on the holder: {names}')
    return f'penshelf install --pen {SERIALS["holder"]} --number 40: {names} on the holder'


def set_onto_four(log):
    report = f'{BOOKS}/class-report.csv'
    if os.path.exists(report):
        os.unlink(report)
    started = time.monotonic()
    process = subprocess.Popen([CLI, 'install', *[book.path for book in BOOKS_SET], '--all', '--csv', report],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    slow = pens['slow']

    def one_on_slow_pen():
        where = mountpoint_of(slow.dev)
        if not where:
            return None
        try:
            return [name for name in os.listdir(os.path.join(where, 'USER/CUSTOM')) if not name.startswith('.')]
        except OSError:
            return None
    try:
        # The pen's jobs run one after another: a second name means the first book is done.
        first = wait_until(lambda: (names := one_on_slow_pen()) and len(names) >= 2 and names,
                           'two books on the slow pen', 600)
    except RuntimeError:
        process.kill()
        raise
    slow.mountpoint = mountpoint_of(slow.dev)
    slow.unplug()
    pulled = time.monotonic() - started
    log(f'the slow pen pulled {pulled:.1f} s in, holding {first}')
    out, err = process.communicate(timeout=900)
    took = time.monotonic() - started
    log(f'install --all (exit {process.returncode}) after {took:.1f} s:\n{out}\n{err}')
    check(process.returncode == 1, f'install --all ended with {process.returncode}, not 1 (a pen failed)')
    rows = report_rows(report)
    log(f'report: {rows}')
    by_pen = {}
    for row in rows:
        by_pen.setdefault(row['序列号'], []).append(row)
    state['report'] = by_pen
    results = {serial: [row['结果'] for row in items] for serial, items in by_pen.items()}
    log(f'results: {results}')
    check(set(by_pen) == set(SERIALS.values()), f'the report names {sorted(by_pen)}')
    check(results[SERIALS['roomy']] == [SET_INSTALLED] * 5, f'the roomy pen: {results[SERIALS["roomy"]]}')
    check(SET_INSTALLED not in results[SERIALS['small']] and SET_ALREADY_THERE not in results[SERIALS['small']],
          f'the small pen: {results[SERIALS["small"]]}')
    check(sorted(results[SERIALS['holder']]) == sorted([SET_ALREADY_THERE] * 2 + [SET_INSTALLED] * 3),
          f'the holder: {results[SERIALS["holder"]]}')
    slow_results = results[SERIALS['slow']]
    ended = next((i for i, result in enumerate(slow_results) if result != SET_INSTALLED), len(slow_results))
    check(0 < ended < len(slow_results) and SET_INSTALLED not in slow_results[ended:],
          f'the slow pen: {slow_results}')
    state['took'] = took
    return (f'exit 1 after {took:.1f} s; roomy 5 installed, small refused ({results[SERIALS["small"]][0]!r}), '
            f'holder 2 already there + 3 installed, slow pulled at {pulled:.1f} s with '
            f'{slow_results.count(SET_INSTALLED)} installed')


def media_whole(log):
    # The roomy pen ejected from the command line; the others pulled, their mounts let go of.
    status, out, err = cli('eject', '--pen', SERIALS['roomy'], timeout=300)
    log(f'eject (exit {status}): {out.strip()} {err.strip()}')
    check(status == 0 and EJECTED in out + err, f'penshelf eject ended with {status}: {out.strip()} {err.strip()}')
    for name in order:
        if pens[name].disk:
            pens[name].mountpoint = mountpoint_of(pens[name].dev)
        pens[name].serve('')
    slow_disk.close()
    seen = {}
    for name in order:
        image = images[name]
        listing = image.listing(hidden=True)
        clean, fsck = image.fsck()
        log(f'{name}: {listing}; fsck: {fsck}')
        check(clean, f'fsck.fat on the {name} pen: {fsck}')
        rows = state['report'][SERIALS[name]]
        whole = [row for row in rows if row['结果'] in (SET_INSTALLED, SET_ALREADY_THERE)]
        expected = sorted(f'{row["贴号"]}.dar' for row in whole)
        # The package being copied when its pen was pulled may have reached its name on the
        # medium before the pull; said to have failed, it must still be whole or absent.
        caught = [row for row in rows if row not in whole and f'{row["贴号"]}.dar' in listing]
        extra = sorted(set(listing) - set(expected) - {f'{row["贴号"]}.dar' for row in caught})
        check(set(expected) <= set(listing) and not extra,
              f'on the {name} pen {listing}, the report says {expected}')
        for row in whole + caught:
            book = next(book for book in BOOKS_SET if os.path.basename(book.path) == row['点读包'])
            differs = installed_difference(book.bytes, image.read(f'USER/CUSTOM/{row["贴号"]}.dar'), int(row['贴号']))
            check(not differs, f'{row["贴号"]}.dar on the {name} pen {differs}')
        seen[name] = listing + [f'({row["贴号"]}.dar whole, said failed)' for row in caught]
    return (f'{SERIALS["roomy"]} ejected by penshelf eject; on the media {seen}: each package its source with the '
            f'header an install writes, no temporary copy, fsck clean')


def fresh_pens(tag, names):
    """The pens `names` given fresh, empty media of their own and plugged; the others let go."""
    made = {}
    for n, name in enumerate(order, start=1):
        pen = pens[name]
        if pen.disk:
            pen.mountpoint = mountpoint_of(pen.dev)
        pen.serve('')
        if name in names:
            made[name] = Image(f'{PENS}/{tag}-{name}.img', label='CLASS PEN', serial=f'PEN{tag.upper()}{n:04d}'[:11],
                               volid=f'{n}{n}{n}{n}EEEE')
            pen.serve(made[name].path)
            pen.plug()
    return made


def let_go_of(made):
    for name in made:
        pen = pens[name]
        if pen.disk:
            pen.mountpoint = mountpoint_of(pen.dev)
        pen.serve('')


def whole_sets(made):
    """Each medium of `made` holds the five books, each at one number, as an install writes it;
    {name: what is wrong} for those that do not, fsck included."""
    wrong = {}
    for name, image in made.items():
        listing = image.listing(hidden=True)
        clean, fsck = image.fsck()
        found = []
        for entry in listing:
            got = image.read(f'USER/CUSTOM/{entry}')
            number = int(entry[:3]) if entry[:3].isdigit() else -1
            found += [book.path for book in BOOKS_SET if not installed_difference(book.bytes, got, number)]
        if len(listing) != len(BOOKS_SET) or sorted(found) != sorted(book.path for book in BOOKS_SET) or not clean:
            wrong[name] = f'{listing}, books found {len(found)}, fsck {"clean" if clean else fsck}'
    return wrong


def cli_timings(log):
    """The same set from the command line onto one, two and four fresh pens: the times."""
    times = {}
    for count in (1, 2, 4):
        made = fresh_pens(f'c{count}', order[:count])
        status, out, err = cli('pens', timeout=600)
        check(status == 0 and out.count('PENC') == count, f'{count} pens not listed: {out} {err}')
        started = time.monotonic()
        status, out, err = cli('install', *[book.path for book in BOOKS_SET], '--all')
        times[count] = time.monotonic() - started
        log(f'{count} pen(s): exit {status} after {times[count]:.1f} s\n{out}\n{err}')
        check(status == 0, f'install --all onto {count} pen(s) ended with {status}: {err.strip()}')
        let_go_of(made)
        wrong = whole_sets(made)
        check(not wrong, f'after the set onto {count} pen(s): {wrong}')
    state['cli times'] = times
    return (f'the set of five ({sum(len(book.bytes) for book in BOOKS_SET) / 2**20:.1f} MiB) onto 1, 2 and 4 pens: '
            f'{times[1]:.1f}, {times[2]:.1f} and {times[4]:.1f} s (4 pens: {times[4] / times[1]:.2f} times one pen), '
            f'every medium whole')


def window_set(log):
    """装到多支笔… in the window: the folder of the set chosen, the four pens (all ticked), 开始;
    the main window answers meanwhile, each pen's row ends with 完成, each medium holds the set."""
    folder = f'{BOOKS}/class-set'
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for book in BOOKS_SET:
        shutil.copy(book.path, folder)
    made = fresh_pens('win', order)
    program.start(log)
    program.wait(lambda: len([p for p in program.pens() if p != NO_PEN]) == 4,
                 lambda: f'four pens listed ({program.pens()})', 600)
    for name in order:
        wait_until(lambda: mountpoint_of(pens[name].dev), f'the {name} pen mounted by the program', 300)
    idle = max(program.answer_time() for _ in range(5))
    press(find(program.window, 'push button', MANY_PENS))
    window = program.app.window(MANY_PENS_TITLE, 300)
    press(find(window, 'push button', '选择文件夹'))
    program.choose_path(CHOOSE_SET_FOLDER, folder)
    program.wait(lambda: atspi.is_enabled(find(window, 'push button', START)), '开始 enabled', 300)
    press(find(window, 'push button', START))
    started = time.monotonic()
    answers = []

    def done():
        answers.append(program.answer_time())
        return len(find_all(window, 'label', lambda name: name == SET_DONE)) == 4
    program.wait(done, lambda: f'four rows saying {SET_DONE} (labels: {[n.name for n in find_all(window, "label")]})',
                 900)
    took = time.monotonic() - started
    summary = atspi.text(find(window, 'text', SET_RESULTS))
    program.shot('many-pens-done')
    log(f'done after {took:.1f} s; answers: idle max {idle:.2f} s, during {max(answers):.2f} s over {len(answers)}; '
        f'summary:\n{summary}')
    press(find(window, 'push button', CLOSE))
    let_go_of(made)
    wrong = whole_sets(made)
    check(not wrong, f'after the set from the window: {wrong}')
    one = state.get('cli times', {}).get(1)
    return (f'the set onto four pens from the window in {took:.1f} s'
            + (f' ({took / one:.2f} times one pen from the command line)' if one else '')
            + f'; the main window answered within {max(answers):.2f} s meanwhile (idle {idle:.2f} s); '
            f'every medium holds the five books, fsck clean')


@boot.at_end
def let_go():
    for pen in pens.values():
        pen.serve('')
    if os.path.exists(slow_disk.path):
        slow_disk.close()


with boot:
    boot.run([
        ('cli-four-pens-listed', all_listed),
        ('cli-two-books-onto-one-pen', two_onto_one),
        ('cli-set-onto-four-pens', set_onto_four),
        ('four-media-whole', media_whole),
    ])
    boot.run([
        ('cli-set-onto-one-two-four-pens', cli_timings),
        ('window-set-onto-four-pens', window_set),
    ])
