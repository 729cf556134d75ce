#!/usr/bin/python3
"""The check of a pen from the command line, with udisks2: a clean pen called clean (its file
system checked through udisks2 and the pen mounted again); a shared package whose target was
renumbered, a package with a damaged header byte and a copy an interrupted install left, each
reported with its title and number, the leftover removed when asked; a FAT left dirty by a pen
pulled while it was written, found by the check and made clean by the repair with every package
still whole; the same from the window: a renumber of a shared package's target warned about
first, then the check window reporting the shared package and the dirty FAT, and its repair
(after offering a backup) leaving fsck.fat clean and every package whole; a medium with an
unreadable sector under one package, reported without a hang.
  check_pen.py EVIDENCE_DIR BUILD_DIR [SCENARIO...]   (default: all, in order)"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'guest'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import atspi  # noqa: E402
from atspi import find_all  # noqa: E402
from kpen import FailingDisk, Image, Pen, fat_layout, first_cluster, mountpoint_of, package_bytes, run, wait_until  # noqa: E402,E501
from suite import PENS, TEMPORARY, GuiBoot, check, installed_difference, source  # noqa: E402
from texts import (CHECK, CHECK_AGAIN, CHECK_FINDINGS, CHECK_START, CLOSE, CONTINUE, FILESYSTEM_DAMAGED,  # noqa: E402
                   FILESYSTEM_LINE, FILESYSTEM_REPAIRED, REPAIR, REPAIR_BUTTON, REPAIR_QUESTION, SHARED_WARNING,
                   custom, fill)

boot = GuiBoot(__doc__)
program = boot.program
CLI = boot.built('app', 'penshelf')
DRIVER = boot.built('tests', 'penshelf_pendrive')
SERIAL = 'PENCHECK001'
TITLES = {n: f'检查用书{n}' for n in (10, 11, 12)}
BOOKS = {n: source(f'check{n}.dab', TITLES[n], 512 * 1024 + 37 * n, 60 + n) for n in TITLES}
SHARED = package_bytes('ATT012', 4096, 9)  # plays 012.dar
NO_FLUSH = 'nosuid,nodev,relatime,shortname=mixed,utf8=1,showexec'  # vfat's options without flush
LEFTOVER = f'{TEMPORARY}k3rn3l00.tmp'

image = Image(f'{PENS}/check.img', label='CHECK PEN', serial=SERIAL, volid='C0C0C0C0',
              files={'USER/CUSTOM/020.dar': SHARED})
pen = Pen(1, image.path, serial='USBCHECK0001')
state = {'disks': []}


def cli(*arguments, timeout=900):
    """Runs the command line; (exit status, standard output, standard error)."""
    done = subprocess.run([CLI, *arguments], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def checked(log, *options, timeout=900):
    """penshelf check --json: (exit status, the pen's object of its JSON document, the time it took)."""
    started = time.monotonic()
    status, out, err = cli('check', '--json', *options, timeout=timeout)
    took = time.monotonic() - started
    log(f'penshelf check {" ".join(options)}: exit {status} after {took:.1f} s\n{out}{err}')
    lines = out.strip().splitlines()
    check(lines, f'penshelf check printed nothing: {err.strip()}')
    return status, json.loads(lines[-1])['pens'][0], took


def findings(result):
    return sorted((f['finding'], f['file'], f['book_number'], f['title']) for f in result['findings'])


def folder():
    where = mountpoint_of(pen.dev)
    check(where, f'{pen.dev} is not mounted')
    return os.path.join(where, 'USER', 'CUSTOM')


def plug_and_mount():
    pen.plug()
    pen.mount_udisks()
    wait_until(lambda: mountpoint_of(pen.dev), f'{pen.dev} mounted', 300)


def let_go():
    """Unmounted through udisks2 (what is cached is written) and pulled; the image is then read."""
    if pen.disk:
        if mountpoint_of(pen.dev):
            run('udisksctl', 'unmount', '--no-user-interaction', '-b', pen.dev)
        pen.unplug()


def clean_pen(log):
    plug_and_mount()
    status, out, err = cli('install', *[book.path for book in BOOKS.values()], '--number', '10')
    check(status == 0, f'the books were not installed: {out} {err}')
    status, result, took = checked(log)
    check(status == 0 and result['clean'], f'a clean pen: exit {status}, {result}')
    check(findings(result) == [], f'findings on a clean pen: {findings(result)}')
    filesystem = result.get('filesystem', {})
    check(filesystem.get('verdict') == 'clean' and filesystem.get('remounted'), f'the file system: {filesystem}')
    check(mountpoint_of(pen.dev), 'the pen is not mounted again after the check')
    check(sorted(os.listdir(folder())) == ['010.dar', '011.dar', '012.dar', '020.dar'],
          f'on the pen: {sorted(os.listdir(folder()))}')
    return (f'three books installed at 010-012 beside a shared package of 012; penshelf check: exit 0 after '
            f'{took:.1f} s, no finding, file system {filesystem["verdict"]}, mounted again at {filesystem["mount_point"]}')


def shared_target_renumbered(log):
    base = folder() + '/'
    done = subprocess.run([DRIVER, 'renumber', base, base + '012.dar', 'D', 'dab', '012', '013', '0000'],
                          capture_output=True, text=True, timeout=120)
    check(done.returncode == 0, f'the renumber said {done.stdout.strip()} {done.stderr.strip()}')
    status, result, _ = checked(log)
    found = findings(result)
    check(status == 1 and not result['clean'], f'exit {status} for a shared package without its target')
    shared = [f for f in result['findings'] if f['finding'] == 'shared-target-missing']
    check([(f['file'], f['book_number'], f['detail']) for f in shared] == [('020.dar', '020', '012')],
          f'findings: {found}')
    # The renumbered package keeps its book code: a note, not a fault.
    check(('renumbered', '013.dar', '013', TITLES[12]) in found, f'findings: {found}')
    notes = [f for f in result['findings'] if f['finding'] == 'renumbered']
    check(notes and notes[0]['fault'] is False, f'the renumbered package counted as a fault: {notes}')
    # Back where it was for what follows.
    done = subprocess.run([DRIVER, 'renumber', base, base + '013.dar', 'D', 'dab', '013', '012', '0000'],
                          capture_output=True, text=True, timeout=120)
    check(done.returncode == 0, f'the renumber back said {done.stdout.strip()}')
    return f'012.dar renumbered to 013: penshelf check exit 1, {found}'


def damaged_header_byte(log):
    path = os.path.join(folder(), '011.dar')
    with open(path, 'r+b') as package:
        package.seek(374)  # a byte of the masked book code
        original = package.read(1)
        package.seek(374)
        package.write(bytes([original[0] ^ 0x5A]))
        package.flush()
        os.fsync(package.fileno())
    status, result, _ = checked(log)
    found = findings(result)
    with open(path, 'r+b') as package:
        package.seek(374)
        package.write(original)
        package.flush()
        os.fsync(package.fileno())
    check(status == 1, f'exit {status} for a damaged header')
    check(found == [('book-code-damaged', '011.dar', '011', TITLES[11])], f'findings: {found}')
    return f'byte 374 of 011.dar changed: reported as {found[0]} (exit 1); the byte put back'


def leftover_removed(log):
    path = os.path.join(folder(), LEFTOVER)
    with open(path, 'wb') as copy:
        copy.write(BOOKS[10].bytes[:100000])
        os.fsync(copy.fileno())
    status, result, _ = checked(log)
    check(status == 1 and [f[:2] for f in findings(result)] == [('leftover', LEFTOVER)],
          f'exit {status}, {findings(result)}')
    check(os.path.exists(path), 'the check removed the leftover without being asked')
    status, result, _ = checked(log, '--remove-leftovers')
    removed = [f for f in result['findings'] if f['finding'] == 'leftover']
    check(status == 0 and removed and removed[0].get('removed') is True, f'exit {status}, {result}')
    check(not os.path.exists(path), 'the leftover is still there')
    status, result, _ = checked(log)
    check(status == 0 and findings(result) == [], f'after the removal: exit {status}, {findings(result)}')
    return f'{LEFTOVER} found (exit 1), left alone, removed with --remove-leftovers (exit 0), clean after'


def fat_entries(path):
    """(offset of each FAT copy, bytes per entry, number of clusters) of a whole-disk FAT image."""
    with open(path, 'rb') as medium:
        boot_sector = medium.read(512)
    reserved = int.from_bytes(boot_sector[14:16], 'little')
    fats = boot_sector[16]
    fat_size = int.from_bytes(boot_sector[22:24], 'little') or int.from_bytes(boot_sector[36:40], 'little')
    per_cluster, data, total = fat_layout(path)
    clusters = (total - data) // per_cluster
    check(clusters >= 4085, f'{path}: FAT12 ({clusters} clusters)')
    width = 2 if clusters < 65525 else 4
    return [(reserved + n * fat_size) * 512 for n in range(fats)], width, clusters


def lose_a_cluster(path):
    """Marks the last free cluster as the end of a chain no file owns, in every FAT copy: what a
    pen pulled after its allocation reached the FAT, before its directory entry, leaves."""
    starts, width, clusters = fat_entries(path)
    with open(path, 'r+b') as medium:
        for cluster in range(clusters + 1, 2, -1):
            medium.seek(starts[0] + cluster * width)
            if int.from_bytes(medium.read(width), 'little') & 0x0FFFFFFF == 0:
                break
        end = (0xFFFF if width == 2 else 0x0FFFFFFF).to_bytes(width, 'little')
        for start in starts:
            medium.seek(start + cluster * width)
            medium.write(end)
    return cluster


def make_dirty(log, numbers):
    """The pen pulled while a file was written without vfat's flush option, as a child pulls a
    pen; a cluster no file owns added where the pull left the FAT clean. The packages `numbers`
    are whole before. Returns whether the cluster was added."""
    let_go()
    for n in numbers:
        got = image.read(f'USER/CUSTOM/{n:03d}.dar')
        check(not installed_difference(BOOKS[n].bytes, got, n),
              f'{n:03d}.dar is not whole before the pull')
    pen.plug()
    where = pen.mount(options=NO_FLUSH)
    big = package_bytes('拔出时正在写的书', 3 * 1024 * 1024, 77)
    with open(os.path.join(where, 'USER', 'CUSTOM', 'pulled.bin'), 'wb') as copy:
        copy.write(big)
    pen.unplug()
    pen.drop_stale_mount()
    clean, report = image.fsck()
    log(f'fsck.fat -n after the pull: {"clean" if clean else "faults"}\n{report}')
    added = None
    if clean:
        added = lose_a_cluster(image.path)
        clean, report = image.fsck()
        log(f'cluster {added} marked used by no file; fsck.fat -n now:\n{report}')
    check(not clean, f'the pulled pen\'s FAT is clean: {report}')
    return added is not None


def dirty_fat_repaired(log):
    added = make_dirty(log, BOOKS)
    plug_and_mount()
    status, result, _ = checked(log)
    filesystem = result.get('filesystem', {})
    check(status == 1 and filesystem.get('verdict') == 'damaged', f'the check of a dirty FAT: exit {status}, {filesystem}')
    check(filesystem.get('remounted'), f'not mounted again after the check: {filesystem}')
    status, result, took = checked(log, '--repair')
    filesystem = result.get('filesystem', {})
    check(filesystem.get('verdict') == 'repaired' and filesystem.get('remounted'), f'the repair: {filesystem}')
    check(status == 0 and result['clean'], f'after the repair: exit {status}, {findings(result)}')
    let_go()
    clean, report = image.fsck()
    check(clean, f'fsck.fat -n after the repair: {report}')
    for n in BOOKS:
        got = image.read(f'USER/CUSTOM/{n:03d}.dar')
        check(not installed_difference(BOOKS[n].bytes, got, n), f'{n:03d}.dar is not whole after the repair')
    check(image.read('USER/CUSTOM/020.dar') == SHARED, 'the shared package changed')
    return (f'pulled while writing without flush ({"and a lost cluster added" if added else "as it was"}): '
            f'the check said damaged (exit 1); --repair said repaired (exit 0) in {took:.1f} s; fsck.fat -n clean, '
            f'010-012 and 020 whole')


def check_window():
    return program.app.window(lambda title: (title or '').startswith(CHECK), 300, role_names=('dialog',))


def check_ended(window, what, timeout=900):
    """Waits for the check window to end its work (its start button reads 再检查一次 and is
    enabled again); the findings (file, kind) and the file system's line."""
    program.wait(lambda: program.enabled(CHECK_AGAIN, window), what, timeout)
    table = program.wait(lambda: [n for n in find_all(window, None, CHECK_FINDINGS)], 'the findings')[0]
    rows = [tuple(row) for row in atspi.table_rows(table)] if atspi.is_showing(table) else []
    line = [n.name for n in find_all(window, 'label') if n.description == FILESYSTEM_LINE]
    return rows, (line[0] if line else None)


def window_renumber_warned_repaired(log):
    added = make_dirty(log, (10, 11, 12))
    plug_and_mount()
    program.start(log)
    program.wait(lambda: {custom('010'), custom('012'), custom('020')} <= {row[1] for row in program.rows()},
                 lambda: f'the pen listed (rows {program.rows()})', 600)
    # The renumber of 012, which the shared 020 plays, is warned about before it runs.
    program.renumber('012', '013')
    warning = program.question(fill(SHARED_WARNING, '012', '改贴号'))
    warned = [n.name for n in find_all(warning, 'label') if n.name and '020' in n.name]
    program.shot('renumber-warning')
    check(os.path.exists(os.path.join(folder(), '012.dar')), '012.dar renumbered before the answer')
    program.press(CONTINUE, warning)
    program.wait(lambda: custom('013') in [row[1] for row in program.rows()], 'the renumber listed', 600)
    check(sorted(os.listdir(folder())) == ['010.dar', '011.dar', '013.dar', '020.dar'] or
          'pulled.bin' in os.listdir(folder()), f'on the pen: {sorted(os.listdir(folder()))}')

    program.press(CHECK)
    window = check_window()
    program.press(CHECK_START, window)
    rows, line = check_ended(window, 'the check to end')
    program.shot('check-report')
    log(f'the check window: rows {rows}, file system: {line!r}')
    shared = [row for row in rows if row[2] == '020.dar']
    check(shared and '012' in shared[0][3], f'the shared package without its target not reported: {rows}')
    check(line == FILESYSTEM_DAMAGED, f'the file system line: {line!r}')
    check(mountpoint_of(pen.dev), 'the pen is not mounted again after the check')

    program.press(REPAIR_BUTTON, window)
    question = program.question(REPAIR_QUESTION.split('\\n')[0])
    offered = [b.name for b in find_all(question, 'push button')]
    program.shot('repair-question')
    program.press(REPAIR, question)
    rows, line = check_ended(window, 'the repair and the check after it')
    program.shot('repaired')
    log(f'after the repair: rows {rows}, file system: {line!r}')
    check(line is not None and line.startswith(FILESYSTEM_REPAIRED), f'the file system line after the repair: {line!r}')
    check(mountpoint_of(pen.dev), 'the pen is not mounted again after the repair')
    program.wait(lambda: custom('013') in [row[1] for row in program.rows()], 'the pen listed after the repair', 600)
    program.press(CLOSE, window)
    program.close()

    let_go()
    clean, report = image.fsck()
    check(clean, f'fsck.fat -n after the repair from the window: {report}')
    for n, name in ((10, '010.dar'), (11, '011.dar'), (12, '013.dar')):
        got = image.read(f'USER/CUSTOM/{name}')
        # A renumber keeps the book code an install wrote: 013.dar still carries 012's.
        check(not installed_difference(BOOKS[n].bytes, got, n), f'{name} is not whole after the repair')
    check(image.read('USER/CUSTOM/020.dar') == SHARED, 'the shared package changed')
    plug_and_mount()
    return (f'012 renumbered to 013 from the window after the warning {warned}; the check window reported '
            f'{shared[0][2:4]} and {FILESYSTEM_DAMAGED!r} ({"lost cluster added" if added else "as pulled"}); '
            f'the repair (offered: {offered}) said {line!r}; fsck.fat -n clean, 010, 011, 013 and 020 whole')


def as_installed(package, number):
    """`package` as an install at book sticker `number` leaves it on the pen: the book code and
    its masked copy agreeing (what installed_difference checks)."""
    code = (number + 56000).to_bytes(4, 'little')
    key = package[343]
    head = bytearray(package)
    head[336:340] = code
    head[373:377] = bytes(b ^ key ^ 0x3B for b in code)
    head[379:383] = bytes(4)
    return bytes(head)


def unreadable_sector(log):
    bad = Image(f'{PENS}/check-bad.img', label='CHECK PEN', serial='PENCHECK002', volid='C1C1C1C1', files={
        'USER/CUSTOM/001.dar': as_installed(package_bytes('好书', 4096, 1), 1),
        'USER/CUSTOM/002.dar': as_installed(package_bytes('读不出的书', 65536, 2), 2)})
    per_cluster, data, _ = fat_layout(bad.path)
    start = data + (first_cluster(bad, 'USER/CUSTOM/002.dar') - 2) * per_cluster
    disk = FailingDisk('checkbad', bad, start, start + per_cluster)
    state['disks'].append(disk)
    pen.serve(disk.path)
    plug_and_mount()
    status, result, took = checked(log, timeout=600)
    found = findings(result)
    pen.serve('')
    disk.close()
    state['disks'].remove(disk)
    check(status == 1, f'exit {status} with an unreadable package')
    check(('unreadable', '002.dar') in [f[:2] for f in found], f'findings: {found}')
    check(all(f[1] != '001.dar' for f in found), f'the readable package reported: {found}')
    return f'the first cluster of 002.dar failing: {found} (exit 1) after {took:.1f} s'


@boot.at_end
def cleanup():
    pen.serve('')
    for disk in state['disks']:
        disk.close()


with boot:
    boot.run([
        ('check-clean-pen', clean_pen),
        ('check-shared-target-renumbered', shared_target_renumbered),
        ('check-damaged-header-byte', damaged_header_byte),
        ('check-leftover-removed', leftover_removed),
        ('check-dirty-fat-repaired', dirty_fat_repaired),
        ('check-window-renumber-warned-repaired', window_renumber_warned_repaired),
    ])
    boot.run([('check-unreadable-sector', unreadable_sector)])
