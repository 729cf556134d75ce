#!/usr/bin/python3
"""Four pens on four controllers and udisks2, for a class set of books: the command line lists
them, installs two books onto one pen, then the set of five onto every pen at once: one pen too
small for the set (refused, nothing written), one already holding two of the books (counted as
already there), one slow pen pulled out midway (its part fails, nothing half-written), one that
takes them all. Each medium is then read with mtools: every installed package is the source's
bytes with the header fields an install writes, and fsck.fat finds nothing. Then, on fresh
pens, the same set from the command line onto one, two and four pens (the times compared), and
from the window's 装到多支笔… onto four while the window keeps answering. Then, the window closed,
one plan for every pen: a set of four books of three kinds, planned with --dry-run (nothing
written) and installed so that each book has one book sticker number on every pen, a number
taken on one pen by another book resolved as asked, each header checked byte for byte; and a
backup restored onto its own pen (nothing written) and onto an empty one.
  many_pens.py EVIDENCE_DIR BUILD_DIR [SCENARIO...]   (default: all, in order)"""
import csv
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
from collections import namedtuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'guest'))
from kpen import DelayDisk, Image, Pen, mountpoint_of, package_bytes, wait_until  # noqa: E402
from suite import BOOKS, PENS, GuiBoot, check, difference, installed_difference, source  # noqa: E402
from texts import (CHOOSE_SET_FOLDER, CLOSE, EJECTED, MANIFEST, MANY_PENS, MANY_PENS_TITLE, NO_PEN,  # noqa: E402
                   SET_ALREADY_THERE, SET_DONE, SET_INSTALLED, SET_RESULTS, START)
from gui import find, find_all, press  # noqa: E402
import atspi  # noqa: E402  (on the path once gui is imported)

boot = GuiBoot(__doc__)
program = boot.program
CLI = boot.built('app', 'penshelf')
DELAY_MS = 300
SERIALS = {'roomy': 'PENMANYA001', 'small': 'PENMANYB002', 'holder': 'PENMANYC003', 'slow': 'PENMANYD004'}
BOOKS_SET = [source(f'set{n}.dab', f'全班的书{n}', 1536 * 1024 + 101 * n, 40 + n) for n in range(1, 6)]
HOLDER_FIRST = 40  # the number the holder's two books of the set are installed at, and the next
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


def cell(text):
    """A report cell as a spreadsheet shows it: ="004" is 004, and the ' that keeps a text from
    being taken for a formula is not shown."""
    if len(text) >= 3 and text.startswith('="') and text.endswith('"'):
        return text[2:-1]
    return text[1:] if text.startswith("'") else text


def report_rows(path):
    """The CSV report's rows after its header, as dicts by the header's names, each cell as a
    spreadsheet shows it."""
    with open(path, encoding='utf-8-sig', newline='') as report:
        rows = [[cell(text) for text in row] for row in csv.reader(report)]
    short = [row for row in rows[1:] if len(row) != len(rows[0])]
    check(not short, f'report rows without a cell for each of the header\'s {rows[0]}: {short}')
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
                           '--number', str(HOLDER_FIRST))
    log(f'install onto the holder (exit {status}):\n{out}\n{err}')
    check(status == 0, f'the install of two books ended with {status}: {out.strip()} {err.strip()}')
    where = wait_until(lambda: mountpoint_of(f'/dev/{pens["holder"].part}'), 'the holder mounted', 60)
    names = sorted(os.listdir(os.path.join(where, 'USER/CUSTOM')))
    check(names == ['040.dar', '041.dar'], f'on the holder: {names}')
    return f'penshelf install --pen {SERIALS["holder"]} --number {HOLDER_FIRST}: {names} on the holder'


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
    # One number per book wherever it is; the two on the holder keep theirs, free on the others.
    numbers = {}
    for row in rows:
        if row['结果'] in (SET_INSTALLED, SET_ALREADY_THERE):
            numbers.setdefault(row['文件'], set()).add(row['书名贴号'])
    held = {os.path.basename(book.path): {f'{HOLDER_FIRST + i:03d}'} for i, book in enumerate(BOOKS_SET[:2])}
    check(all(len(each) == 1 for each in numbers.values()) and all(numbers.get(name) == held[name] for name in held),
          f'the numbers of each book on the pens: {numbers}, the holder had {held}')
    state['took'] = took
    given = ', '.join(f'{name} {min(each)}' for name, each in sorted(numbers.items()))
    return (f'exit 1 after {took:.1f} s; roomy 5 installed, small refused ({results[SERIALS["small"]][0]!r}), '
            f'holder 2 already there + 3 installed, slow pulled at {pulled:.1f} s with '
            f'{slow_results.count(SET_INSTALLED)} installed; one number per book on every pen ({given})')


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
        expected = sorted(f'{row["书名贴号"]}.dar' for row in whole)
        # The package being copied when its pen was pulled may have reached its name on the
        # medium before the pull; said to have failed, it must still be whole or absent.
        caught = [row for row in rows if row not in whole and f'{row["书名贴号"]}.dar' in listing]
        extra = sorted(set(listing) - set(expected) - {f'{row["书名贴号"]}.dar' for row in caught})
        check(set(expected) <= set(listing) and not extra,
              f'on the {name} pen {listing}, the report says {expected}')
        for row in whole + caught:
            book = next(book for book in BOOKS_SET if os.path.basename(book.path) == row['文件'])
            differs = installed_difference(book.bytes, image.read(f'USER/CUSTOM/{row["书名贴号"]}.dar'),
                                           int(row['书名贴号']))
            check(not differs, f'{row["书名贴号"]}.dar on the {name} pen {differs}')
        seen[name] = listing + [f'({row["书名贴号"]}.dar whole, said failed)' for row in caught]
    return (f'{SERIALS["roomy"]} ejected by penshelf eject; on the media {seen}: each package its source with the '
            f'header an install writes, no temporary copy, fsck clean')


FRESH_LABEL = 'CLASS PEN'


def fresh_serial(tag, name):
    """The serial fresh_pens(tag, ...) gives the pen `name`."""
    return f'PEN{tag.upper()}{order.index(name) + 1:04d}'[:11]


def fresh_pens(tag, names):
    """The pens `names` given fresh, empty media of their own and plugged; the others let go."""
    made = {}
    for n, name in enumerate(order, start=1):
        pen = pens[name]
        if pen.disk:
            pen.mountpoint = mountpoint_of(pen.dev)
        pen.serve('')
        if name in names:
            made[name] = Image(f'{PENS}/{tag}-{name}.img', label=FRESH_LABEL, serial=fresh_serial(tag, name),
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


# One plan for every pen: a set of four books of three kinds. Only a .dar keeps a start sticker:
# the ones given for the .das and the .dsr must be ignored.
SetBook = namedtuple('SetBook', 'source file title extension deb start')


def set_book(file, title, size, seed, extension, start):
    return SetBook(source(file, title, size, seed), file, title, extension, title.startswith('deb '), start)


SAME_SET = [
    set_book('same1.dab', '同一贴号的书一', 640 * 1024 + 11, 61, '.dar', '0005'),
    set_book('same2.dab', '同一贴号的书二', 512 * 1024 + 23, 62, '.dar', '0012'),
    set_book('same3.dab', 'deb 同一贴号的智能书', 576 * 1024 + 37, 63, '.das', '0099'),
    set_book('same4.dsb', '同一贴号的故事', 448 * 1024 + 41, 64, '.dsr', '0100'),
]
SAME_FILES = [book.file for book in SAME_SET]
SAME_STARTS = [argument for book in SAME_SET for argument in ('--start', book.start)]
SAME_FIRST = 30  # the number asked for the set's first book; the next ones for the others
OTHER_BOOK = source('other.dab', '别的书', 320 * 1024 + 5, 70)
# The pens the set goes onto, fresh: pen A holds the set's first two books, pen B another book at
# the second's number, pen C nothing.
HOLDS, CLASHES, EMPTY = 'roomy', 'small', 'holder'
ACTIONS = {'install', 'already_there', 'replace', 'other_number', 'skip', 'fail'}
PLACED = {'install', 'already_there', 'replace', 'other_number'}  # the book is on the pen after it
REPORT_COLUMNS = ['序列号', '卷标', '文件', '书名', '类型', '书名贴号', '起始贴号', '结果']
REPORT_KEYS = ['file', 'title', 'kind', 'book_number', 'start_sticker', 'result']  # 文件 to 结果, in the JSON


def start_on_pen(book):
    """The start sticker an install writes into the book; None for a kind that keeps none."""
    return int(book.start) if book.extension == '.dar' else None


def shown_titles(book):
    """The titles a report may give the book: its deb tag may be cut off, as the table cuts it."""
    return {book.title, book.title[len('deb '):]} if book.deb else {book.title}


def mounted(name):
    """The mount point of the pen `name`, mounted through udisks2 when nobody has mounted it."""
    pen = pens[name]
    if not mountpoint_of(pen.dev):
        pen.mount_udisks()
    pen.mountpoint = wait_until(lambda: mountpoint_of(pen.dev), f'the {name} pen mounted', 60)
    return pen.mountpoint


def volume_state(name):
    """Every folder and file of the mounted pen `name`: {path: (size, mtime, sha256)}, a folder's
    size and hash None; what any write would change."""
    where = mounted(name)
    found = {}
    for top, folders, files in os.walk(where):
        for entry in folders:
            path = os.path.join(top, entry)
            found[os.path.relpath(path, where)] = (None, os.lstat(path).st_mtime_ns, None)
        for entry in files:
            path = os.path.join(top, entry)
            with open(path, 'rb') as content:
                digest = hashlib.sha256(content.read()).hexdigest()
            info = os.lstat(path)
            found[os.path.relpath(path, where)] = (info.st_size, info.st_mtime_ns, digest)
    return found


def changes(before, after):
    """The paths added, removed or changed from one volume_state() to the other."""
    return sorted(path for path in before.keys() | after.keys() if before.get(path) != after.get(path))


def packages_on(found):
    """The names in the package folder of a volume_state()."""
    return {os.path.basename(path) for path in found if os.path.dirname(path) == 'USER/CUSTOM'}


def cli_json(log, *arguments):
    """Runs the command line with --json among `arguments`: (exit status, the JSON document)."""
    status, out, err = cli(*arguments)
    log(f'penshelf {" ".join(arguments)} (exit {status}):\n{out}\n{err}')
    try:
        return status, json.loads(out)
    except ValueError as error:
        raise AssertionError(f'penshelf {arguments[0]} --json (exit {status}): its output is not one JSON document '
                             f'({error}): {out[:300]!r} {err.strip()[:300]!r}')


def pens_of(doc, serials, dry_run, files):
    """The books of each pen in the JSON of an install or restore, {pen name: {file: book}}, once
    its shape is checked: version 1, dry_run as run, complete a truth value, each pen of
    `serials` ({name: serial}) once with its label and device and no problem, each of `files`
    once on each pen, with a known action."""
    check(doc.get('version') == 1 and doc.get('dry_run') is dry_run and isinstance(doc.get('complete'), bool),
          f'version {doc.get("version")!r}, dry_run {doc.get("dry_run")!r}, complete {doc.get("complete")!r}')
    listed = [pen.get('serial') for pen in doc.get('pens', [])]
    check(sorted(listed) == sorted(serials.values()), f'the pens {listed}, not {sorted(serials.values())}')
    by_serial = {pen['serial']: pen for pen in doc['pens']}
    plan = {}
    for name, serial in serials.items():
        pen = by_serial[serial]
        said = (pen.get('label'), pen.get('device'), pen.get('problem'))
        # Three pens of one label: the system's label links name one of them, and the others are
        # known by the folder udisks2 mounted them in ("CLASS PEN1").
        where = os.path.basename((mountpoint_of(pens[name].dev) or '').rstrip('/'))
        check(said[0] in (FRESH_LABEL, where) and said[1:] == (pens[name].dev, ''),
              f'{serial}: label, device and problem {said}')
        books = [book.get('file') for book in pen.get('books', [])]
        check(sorted(books) == sorted(files), f'{serial} lists {books}, not {sorted(files)}')
        actions = {book['file']: book.get('action') for book in pen['books']}
        check(set(actions.values()) <= ACTIONS, f'{serial}: actions {actions}')
        plan[name] = {book['file']: book for book in pen['books']}
    return plan


def kinds_apart(pairs):
    """Checks the kinds of (installed extension, kind) pairs: one for each extension, none empty,
    none shared by two extensions."""
    kinds = {}
    for extension, kind in pairs:
        kinds.setdefault(extension, set()).add(kind)
    check(all(len(each) == 1 and '' not in each for each in kinds.values())
          and len(set().union(*kinds.values())) == len(kinds), f'the kinds by installed extension: {kinds}')


def check_set_plan(plan, before, asked):
    """What every plan of SAME_SET and every result comes to, pens_of() given. Each book: its
    title, asked (the first book's number asked for, the next ones after it; None: none asked),
    and where it is placed its start sticker and a number, the one asked unless another was
    taken, then the first free number of that pen; one number on every pen it is installed onto or replaces another
    on. On each pen (before: its volume_state() first): installed at a name that was free, a
    replace at a name that was taken, already there at a name that was there, no two books of the
    set at one name."""
    for name, books in plan.items():
        names = []
        for i, book in enumerate(SAME_SET):
            got = books[book.file]
            where = f'{book.file} on the {name} pen ({got})'
            check(got.get('title') in shown_titles(book), f'{where}: not its title')
            check(got.get('asked') == ('' if asked is None else f'{asked + i:03d}'), f'{where}: not the number asked')
            if got['action'] not in PLACED:
                continue
            check(got.get('start_sticker') == ('' if start_on_pen(book) is None else book.start),
                  f'{where}: not its start sticker')
            number = got.get('book_number') or ''
            check(re.fullmatch(r'\d{3}', number), f'{where}: no book sticker number')
            if asked is not None and got['action'] == 'other_number':
                # The first number free on that pen: what the pen held and what the set gave before.
                free = next(n for n in range(1, 999) if f'{n:03d}{book.extension}' not in packages_on(before[name])
                            and f'{n:03d}{book.extension}' not in names)
                check(int(number) == free, f'{where}: not the first free number ({free:03d})')
            elif asked is not None:
                check(number == f'{asked + i:03d}', f'{where}: not the number asked')
            installed = number + book.extension
            was = installed in packages_on(before[name])
            check(was == (got['action'] in ('replace', 'already_there')),
                  f'{where}: {installed} {"was" if was else "was not"} on the pen before')
            names.append(installed)
        check(len(set(names)) == len(names), f'two books of the set at one name on the {name} pen: {names}')
    kinds_apart((book.extension, plan[name][book.file].get('kind') or '') for name in plan for book in SAME_SET)
    for book in SAME_SET:
        numbers = {name: books[book.file]['book_number'] for name, books in plan.items()
                   if books[book.file]['action'] in ('install', 'replace')}
        check(len(set(numbers.values())) <= 1, f'{book.file} at more than one number: {numbers}')


def actions_of(plan):
    return {name: [books[book.file]['action'] for book in SAME_SET] for name, books in plan.items()}


def asked_actions(clash):
    """The actions of the set with the numbers asked from SAME_FIRST on, the second book's on pen
    B being `clash`."""
    return {HOLDS: ['already_there', 'already_there', 'install', 'install'],
            CLASHES: ['install', clash, 'install', 'install'],
            EMPTY: ['install'] * len(SAME_SET)}


# The set with numbers asked: --if-taken (none: the default), what becomes of the second book on
# pen B, where its number is taken, and whether the plan is complete (None: not looked at).
ASKED_PLANS = [
    ([], 'skip', False),
    (['--if-taken', 'next'], 'other_number', None),
    (['--if-taken', 'replace'], 'replace', True),
]


def class_set_same_numbers(log):
    """A set of four books onto three pens, one holding two of them, one with the second's number
    taken by another book: planned (--dry-run, nothing written) with the numbers proposed and
    asked, each --if-taken; installed with --if-taken replace, each book at one number on every
    pen; the JSON, the CSV report and each header on the media checked."""
    made = fresh_pens('same', [HOLDS, CLASHES, EMPTY])
    serials = {name: fresh_serial('same', name) for name in made}
    paths = [book.source.path for book in SAME_SET]
    setup = [('the first two onto pen A', ['install', *paths[:2], '--pen', serials[HOLDS], '--number', str(SAME_FIRST),
                                          *SAME_STARTS[:4]]),
             ('another book onto pen B', ['install', OTHER_BOOK.path, '--pen', serials[CLASHES],
                                          '--number', str(SAME_FIRST + 1)])]
    for what, arguments in setup:
        status, out, err = cli(*arguments)
        log(f'{what}: penshelf {" ".join(arguments)} (exit {status}):\n{out}\n{err}')
        check(status == 0, f'{what}: exit {status}: {out.strip()} {err.strip()}')
    before = {name: volume_state(name) for name in made}
    held = {name: sorted(packages_on(found)) for name, found in before.items()}
    log(f'before the set: {held}')
    check(held == {HOLDS: [f'{SAME_FIRST:03d}.dar', f'{SAME_FIRST + 1:03d}.dar'],
                   CLASHES: [f'{SAME_FIRST + 1:03d}.dar'], EMPTY: []}, f'on the pens before the set: {held}')

    def dry_run(what, *options):
        status, doc = cli_json(log, 'install', *paths, '--all', *SAME_STARTS, *options, '--dry-run', '--json')
        changed = {name: changes(before[name], volume_state(name)) for name in made}
        check(not any(changed.values()), f'{what}: the dry run changed {changed}')
        plan = pens_of(doc, serials, True, SAME_FILES)
        check(status in (0, 1) and (status == 0) == doc['complete'],
              f'{what}: exit {status}, complete {doc["complete"]}')
        return doc, plan

    # Numbers proposed: the first book keeps the one it has on pen A, free on the others; the
    # second's is taken on pen B, so it gets one free on every pen.
    doc, plan = dry_run('numbers proposed')
    check_set_plan(plan, before, None)
    first, second = SAME_FILES[:2]
    actions = actions_of(plan)
    check(doc['complete'] and actions[CLASHES] == actions[EMPTY] == ['install'] * len(SAME_SET)
          and actions[HOLDS][0] == 'already_there' and actions[HOLDS][1] in ('already_there', 'install')
          and actions[HOLDS][2:] == ['install'] * (len(SAME_SET) - 2), f'numbers proposed: {actions}')
    firsts = {name: books[first]['book_number'] for name, books in plan.items()}
    check(firsts == dict.fromkeys(plan, f'{SAME_FIRST:03d}'), f'numbers proposed: the first book at {firsts}')
    proposed = plan[EMPTY][second]['book_number']
    check(all(f'{proposed}.dar' not in packages_on(found) for found in before.values()),
          f'numbers proposed: the second book at {proposed}, not free on every pen')
    proposals = {book.file: plan[EMPTY][book.file]['book_number'] for book in SAME_SET}

    plans = {}
    for options, clash, complete in ASKED_PLANS:
        what = ' '.join(options) or 'the default --if-taken'
        doc, plan = dry_run(what, '--number', str(SAME_FIRST), *options)
        check_set_plan(plan, before, SAME_FIRST)
        check(actions_of(plan) == asked_actions(clash), f'{what}: {actions_of(plan)}')
        check(complete is None or doc['complete'] is complete, f'{what}: complete {doc["complete"]}')
        plans[clash] = plan
    moved = plans['other_number'][CLASHES][second]['book_number']

    report = f'{BOOKS}/same-numbers.csv'
    if os.path.exists(report):
        os.unlink(report)
    status, doc = cli_json(log, 'install', *paths, '--all', '--number', str(SAME_FIRST), *SAME_STARTS,
                           '--if-taken', 'replace', '--json', '--csv', report)
    done = pens_of(doc, serials, False, SAME_FILES)
    check(status == 0 and doc['complete'] is True, f'the install: exit {status}, complete {doc["complete"]}')
    check_set_plan(done, before, SAME_FIRST)

    def placed(plan):
        return {name: [(books[book.file]['action'], books[book.file]['book_number']) for book in SAME_SET]
                for name, books in plan.items()}
    check(placed(done) == placed(plans['replace']), f'the install did {placed(done)}, its plan said '
          f'{placed(plans["replace"])}')
    result_of = {'install': SET_INSTALLED, 'already_there': SET_ALREADY_THERE}
    wrong = {(name, file): (book['action'], book.get('result')) for name, books in done.items()
             for file, book in books.items()
             if not book.get('result') or result_of.get(book['action'], book['result']) != book['result']}
    check(not wrong, f'the install\'s results: {wrong}')
    rows = report_rows(report)
    log(f'report: {rows}')
    check(rows and list(rows[0]) == REPORT_COLUMNS, f'the report\'s columns: {list(rows[0]) if rows else "no rows"}')
    said = sorted(tuple(row[column] for column in REPORT_COLUMNS) for row in rows)
    meant = sorted((pen['serial'], pen['label'], *(book[key] for key in REPORT_KEYS))
                   for pen in doc['pens'] for book in pen['books'])
    check(said == meant, f'the report says {said}, the JSON {meant}')
    # Already there: pen A's copies not written again.
    after = volume_state(HOLDS)
    rewritten = [entry for entry in held[HOLDS]
                 if after.get(f'USER/CUSTOM/{entry}') != before[HOLDS][f'USER/CUSTOM/{entry}']]
    check(not rewritten, f'already there on pen A, yet written: {rewritten}')

    let_go_of(made)
    expected = {f'{SAME_FIRST + i:03d}{book.extension}': (SAME_FIRST + i, book) for i, book in enumerate(SAME_SET)}
    for name, image in made.items():
        listing = image.listing(hidden=True)
        clean, fsck = image.fsck()
        log(f'{name}: {listing}; fsck: {fsck}')
        check(listing == sorted(expected), f'on the {name} pen: {listing}')
        for entry, (number, book) in expected.items():
            got = image.read(f'USER/CUSTOM/{entry}')
            differs = installed_difference(book.source.bytes, got, number, start=start_on_pen(book), deb=book.deb)
            check(not differs, f'{entry} on the {name} pen {differs}')
        check(clean, f'fsck.fat on the {name} pen: {fsck}')
    return (f'nothing written by 4 dry runs: numbers proposed {proposals} (the first kept from pen A); '
            f'asked from {SAME_FIRST:03d}: the second on pen B skip, next ({moved}) or replace as asked; '
            f'install --if-taken replace exit 0 as planned: {sorted(expected)} on each of the 3 pens, '
            f'{SAME_FIRST + 1:03d}.dar on pen B replaced, pen A\'s two left as they were, every header byte for byte, '
            f'the CSV as the JSON, fsck clean')


def which_book(entry, content):
    """The book of SAME_SET that `content`, named `entry` on a pen, is as installed; else None."""
    number = int(entry[:3]) if entry[:3].isdigit() else -1
    return next((book for book in SAME_SET if entry.endswith(book.extension) and not installed_difference(
        book.source.bytes, content, number, start=start_on_pen(book), deb=book.deb)), None)


def restore_same_and_empty(log):
    """A backup of a pen holding the set restored onto that pen (every book already there,
    nothing written), planned onto an empty pen (nothing written) and restored onto it (every
    book restored, each package the backup's bytes)."""
    made = fresh_pens('rest', [HOLDS, EMPTY])
    serials = {name: fresh_serial('rest', name) for name in made}
    folder = f'{BOOKS}/same-backup'
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for what, arguments in (('the set onto pen A', ['install', *[book.source.path for book in SAME_SET],
                                                    '--pen', serials[HOLDS], *SAME_STARTS]),
                            ('its backup', ['backup', folder, '--pen', serials[HOLDS]])):
        status, out, err = cli(*arguments)
        log(f'{what}: penshelf {" ".join(arguments)} (exit {status}):\n{out}\n{err}')
        check(status == 0, f'{what}: exit {status}: {out.strip()} {err.strip()}')
    backup = {}
    for entry in sorted(os.listdir(folder)):
        if entry != MANIFEST:
            with open(os.path.join(folder, entry), 'rb') as content:
                backup[entry] = content.read()
    before = {name: volume_state(name) for name in made}
    on_pen = {os.path.basename(path): digest for path, (size, mtime, digest) in before[HOLDS].items()
              if os.path.dirname(path) == 'USER/CUSTOM'}
    check(os.path.exists(os.path.join(folder, MANIFEST))
          and {entry: hashlib.sha256(content).hexdigest() for entry, content in backup.items()} == on_pen,
          f'the backup holds {sorted(backup)}, pen A {sorted(on_pen)}')
    books = {entry: which_book(entry, content) for entry, content in backup.items()}
    check(all(books.values()) and sorted(book.file for book in books.values()) == sorted(SAME_FILES),
          f'the set installed onto pen A: {({entry: book and book.file for entry, book in books.items()})}')

    def restore(what, name, action, *options):
        status, doc = cli_json(log, 'restore', folder, '--pen', serials[name], *options, '--json')
        plan = pens_of(doc, {name: serials[name]}, '--dry-run' in options, list(backup))[name]
        check(status == 0 and doc['complete'] is True, f'{what}: exit {status}, complete {doc["complete"]}')
        wrong = {}
        for entry, got in plan.items():
            book = books[entry]
            meant = {'action': action, 'book_number': entry[:3],
                     'start_sticker': '' if start_on_pen(book) is None else book.start}
            if {key: got.get(key) for key in meant} != meant or got.get('title') not in shown_titles(book):
                wrong[entry] = got
        check(not wrong, f'{what}: {wrong}')
        kinds_apart((books[entry].extension, got.get('kind') or '') for entry, got in plan.items())
        return plan

    plan = restore('onto the same pen', HOLDS, 'already_there')
    results = {entry: got.get('result') for entry, got in plan.items()}
    check(set(results.values()) == {SET_ALREADY_THERE}, f'onto the same pen: {results}')
    changed = changes(before[HOLDS], volume_state(HOLDS))
    check(not changed, f'the restore onto the same pen changed {changed}')
    restore('planned onto the empty pen', EMPTY, 'install', '--dry-run')
    changed = changes(before[EMPTY], volume_state(EMPTY))
    check(not changed, f'the dry run onto the empty pen changed {changed}')
    restore('onto the empty pen', EMPTY, 'install')

    let_go_of(made)
    for name, image in made.items():
        listing = image.listing(hidden=True)
        clean, fsck = image.fsck()
        log(f'{name}: {listing}; fsck: {fsck}')
        check(listing == sorted(backup), f'on the {name} pen: {listing}, the backup {sorted(backup)}')
        differing = {entry: why for entry, content in backup.items()
                     if (why := difference(content, image.read(f'USER/CUSTOM/{entry}')))}
        check(not differing, f'on the {name} pen, not the backup\'s bytes: {differing}')
        check(clean, f'fsck.fat on the {name} pen: {fsck}')
    return (f'backup of pen A ({sorted(backup)}): restored onto it, exit 0, all already there, not a byte or '
            f'time changed; planned onto an empty pen, nothing written; restored onto it, exit 0, each package '
            f'the backup\'s bytes on both media, fsck clean')


def script_over_two_pens(log):
    """What a script does with a class of pens, on two fresh pens: `pens --json` piped into
    python3 -m json.tool, `--json --all list` with the options before the command, `backup --all`
    into one folder per serial (each folder the bytes of its medium), `check --all --json`,
    `--json pens` with no display and no session bus, and a wrong option: status 2, the option
    named, nothing on standard output, nothing written, no window."""
    # Serials of eleven characters, as the pens' product.ini holds them.
    made = fresh_pens('scrp', order[:2])
    serials = {name: fresh_serial('scrp', name) for name in made}
    status, out, err = cli('install', BOOKS_SET[0].path, BOOKS_SET[1].path, '--all')
    log(f'install --all (exit {status}):\n{out}\n{err}')
    check(status == 0, f'install --all: exit {status}: {err.strip()}')
    piped = subprocess.run(f'{CLI} pens --json | python3 -m json.tool', shell=True, capture_output=True, text=True,
                           timeout=600)
    log(f'pens --json | python3 -m json.tool (exit {piped.returncode}):\n{piped.stdout}\n{piped.stderr}')
    check(piped.returncode == 0, f'json.tool did not take the output of pens --json: {piped.stderr.strip()}')
    found = json.loads(piped.stdout)
    check(found.get('version') == 1 and sorted(pen.get('serial') for pen in found.get('pens', []))
          == sorted(serials.values()), f'pens --json: {found}')

    status, out, err = cli('--json', '--all', 'list')
    log(f'--json --all list (exit {status}):\n{out}\n{err}')
    listed = json.loads(out)
    numbers = {pen.get('serial'): sorted(package.get('book_number') for package in pen.get('packages', []))
               for pen in listed.get('pens', [])}
    check(status == 0 and listed.get('version') == 1 and set(numbers) == set(serials.values())
          and all(len(found) == 2 for found in numbers.values()) and len({tuple(n) for n in numbers.values()}) == 1,
          f'--json --all list: exit {status}, numbers {numbers}')

    folder = f'{BOOKS}/class-backups'
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    status, out, err = cli('backup', '--all', folder)
    log(f'backup --all (exit {status}):\n{out}\n{err}')
    check(status == 0 and sorted(os.listdir(folder)) == sorted(serials.values()),
          f'backup --all: exit {status}, folders {sorted(os.listdir(folder))}: {err.strip()}')

    status, out, err = cli('check', '--all', '--json', timeout=900)
    log(f'check --all --json (exit {status}):\n{out}\n{err}')
    checked = json.loads(out)
    check(status == 0 and len(checked.get('pens', [])) == 2, f'check --all --json: exit {status}: {checked}')

    bare = {key: value for key, value in os.environ.items()
            if key not in ('DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'QT_QPA_PLATFORM')}
    done = subprocess.run([CLI, '--json', 'pens'], capture_output=True, text=True, timeout=600, env=bare)
    log(f'--json pens without a display or session bus (exit {done.returncode}):\n{done.stdout}\n{done.stderr}')
    check(done.returncode == 0 and len(json.loads(done.stdout).get('pens', [])) == 2,
          f'--json pens without a display: exit {done.returncode}: {done.stderr.strip()}')
    before = {name: volume_state(name) for name in made}
    done = subprocess.run([CLI, 'install', BOOKS_SET[2].path, '--all', '--bogus'], capture_output=True, text=True,
                          timeout=600, env=bare)
    log(f'install --bogus (exit {done.returncode}):\n{done.stdout}\n{done.stderr}')
    check(done.returncode == 2 and '--bogus' in done.stderr and not done.stdout.strip(),
          f'a wrong option: exit {done.returncode}, out {done.stdout!r}, err {done.stderr!r}')
    changed = {name: changes(before[name], volume_state(name)) for name in made}
    check(not any(changed.values()), f'a wrong option changed {changed}')

    let_go_of(made)
    for name, image in made.items():
        serial = serials[name]
        for entry in image.listing():
            with open(os.path.join(folder, serial, entry), 'rb') as copy:
                check(copy.read() == image.read(f'USER/CUSTOM/{entry}'),
                      f'{serial}/{entry} is not the bytes of its medium')
    return (f'pens --json through json.tool: {sorted(serials.values())}; --json --all list: the same numbers '
            f'{next(iter(numbers.values()))} on both; backup --all: one folder per serial, each its medium\'s bytes; '
            f'check --all --json clean; --json pens without a display or bus; --bogus: status 2, nothing written')


def window_closed(log):
    """The window's part is over: closed, so that only the command line uses the pens."""
    if program.alive():
        program.close()
        log('the window closed')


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
    boot.run([
        ('cli-class-set-same-numbers', class_set_same_numbers),
        ('cli-restore-onto-same-and-empty-pen', restore_same_and_empty),
        ('cli-script-over-two-pens', script_over_two_pens),
    ], chained=False, before=window_closed)
