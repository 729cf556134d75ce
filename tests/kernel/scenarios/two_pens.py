#!/usr/bin/python3
"""Two pens and udisks2, the program's window open throughout: a whole-disk pen and a
partitioned one mounted through udisks2 before it starts; the second chosen, installed to,
the first pulled meanwhile; the chosen one ejected while a file on it is open, then again once
it is closed; a pen nobody mounted, mounted by the program through udisks2. Then a slow pen in
the second slot: a copy to it while the window keeps answering, and a restore onto it that an
eject pressed meanwhile waits for. Then backups of the second slot's pen: one pulled out midway,
one swapped for another pen of the same label while the folder is chosen; a pen of many
packages backed up, backed up again unchanged and after one change, and restored onto an empty pen.
  two_pens.py EVIDENCE_DIR BUILD_DIR [SCENARIO...]   (default: all, in order)"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'guest'))
from kpen import DelayDisk, Image, Pen, mountpoint_of, package_bytes, run, wait_until  # noqa: E402
from suite import BOOKS, HEADER, PENS, GuiBoot, check, package_difference, source, write_file  # noqa: E402
from texts import (BACKUP, BACKUP_COUNTS, BACKUP_OTHER_PEN, BACKUP_PEN_GONE, CHOOSE_BACKUP_FOLDER, CLOSE, COPY, EJECT,  # noqa: E402
                   EJECT_FAILED, EJECT_WAITING, EJECTED, MANIFEST, NO_PEN, RESTORE, TRANSFER_COUNTS, UNPLUGGED,
                   custom, fill)

boot = GuiBoot(__doc__)
program = boot.program
SERIAL1, SERIAL2, SLOW_SERIAL = 'PENONE00001', 'PENTWO00002', 'PENSLOW0003'
FULL_SERIAL, EMPTY_SERIAL = 'PENFULL0004', 'PENEMPTY005'
ROUND_TRIP = 240  # packages on the pen backed up and restored
DRIVER = boot.built('tests', 'penshelf_pendrive')
# Every read and write of a slow pen's medium waits this long; for the copy longer, so that any
# of its I/O done on the window's thread would stop the window that long.
DELAY_MS = 300
COPY_DELAY_MS = 1000
# Seconds the window may take to answer one read while a slow pen works; twice its longest answer
# before, when that is more (an emulated processor on a loaded machine is slow).
ANSWER_BOUND = 2.0
SOURCE = source('second.dab', '第二支笔的书', 2 * 1024 * 1024 + 5, 7)

image1 = Image(f'{PENS}/one.img', label='PEN ONE', serial=SERIAL1, volid='1111AAAA',
               files={'USER/CUSTOM/001.dar': package_bytes('第一支笔', 4096, 1)})
image2 = Image(f'{PENS}/two.img', label='PEN TWO', serial=SERIAL2, volid='2222BBBB', partitioned=True,
               files={'USER/CUSTOM/005.dar': package_bytes('第二支笔', 4096, 5)})
pen1 = Pen(1, image1.path, serial='SERIALONE01')
pen2 = Pen(2, image2.path, serial='SERIALTWO02')
disks = []


def stickers():
    return [row[1] for row in program.rows()]


def listed():
    return [item for item in program.pens() if item != NO_PEN]


def both_at_start(log):
    for pen in (pen1, pen2):
        pen.plug()
        log(pen.mount_udisks())
    program.start(log)
    program.wait(lambda: len(listed()) == 2, lambda: f'two pens listed (listed: {program.pens()})')
    # The selector starts on the first disk, the whole-disk pen.
    program.wait(lambda: program.serial() == SERIAL1 and stickers() == [custom('001')],
                 lambda: f'the first pen shown (serial {program.serial()!r}, rows {program.rows()})')
    program.shot('both-listed')
    return (f'{pen1.dev} (whole disk) and {pen2.dev} (partition) listed: {program.pens()}; '
            f'the first shows serial {SERIAL1} and its package 001')


def chosen_installed_other_pulled(log):
    program.choose_pen(1, SERIAL2)
    program.wait(lambda: stickers() == [custom('005')], 'the second pen\'s package listed')
    message = program.install(SOURCE.path, '042')
    check(message is None, f'the install dialog stayed open saying {message!r}')
    program.wait(lambda: sorted(stickers()) == [custom('005'), custom('042')], 'the install listed on the chosen pen')
    pen1.unplug()
    log('pen 1, not selected, pulled')
    program.wait(lambda: len(listed()) == 1, 'one pen left')
    # (each read waits: the window may be busy a while with the pulled pen)
    serial = program.wait(lambda: program.serial(), 'the serial shown')
    check(serial == SERIAL2, f'the selector now shows serial {serial!r}')
    rows = program.wait(lambda: program.rows(), 'the rows shown')
    check(sorted(row[1] for row in rows) == [custom('005'), custom('042')], f'rows after the other pen went: {rows}')
    program.shot('other-pulled')
    pen1.drop_stale_mount()
    check('042.dar' not in image1.listing(), f'the pen not chosen got the install: {image1.listing()}')
    return f'pen 2 chosen (serial {SERIAL2}), 042 installed to it; pen 1 pulled, pen 2 still chosen with {stickers()}'


def busy_eject_then_retry(log):
    mountpoint = pen2.mountpoint
    holder = subprocess.Popen(['bash', '-c', 'exec 3<"$1"; read -r _ < /dev/stdin', 'hold',
                               os.path.join(mountpoint, 'USER/CUSTOM/005.dar')], stdin=subprocess.PIPE)
    try:
        program.eject()
        program.wait_message(EJECT_FAILED, 600)
        program.wait(lambda: len(listed()) == 1 and program.serial() == SERIAL2, 'the pen still listed after the failed eject')
        check(os.path.ismount(mountpoint), 'the pen was unmounted although the eject failed')
        program.shot('eject-busy')
        log('eject refused while a file is open; closing it')
    finally:
        holder.communicate(b'\n', timeout=30)
    program.wait(lambda: program.message() == EJECT_FAILED, 'the message to stay')
    program.eject()
    program.wait_message(EJECTED, 600)
    program.wait(lambda: program.pens() == [NO_PEN], 'the ejected pen gone from the selector')
    program.shot('ejected')
    check(not os.path.ismount(mountpoint), f'{mountpoint} is still mounted')
    wait_until(lambda: not os.path.exists(pen2.dev), f'{pen2.dev} gone after the power-off', 300)
    differs = package_difference(SOURCE.bytes, image2, 'USER/CUSTOM/042.dar', past=HEADER)
    check(not differs, f'042.dar on the ejected pen is not the whole package: it {differs}')
    clean, report = image2.fsck()
    check(clean, f'fsck.fat after the eject: {report}')
    return (f'{EJECT_FAILED} while 005.dar was held open, the pen stayed listed and mounted; the retry said '
            f'{EJECTED}, {pen2.dev} unmounted and powered off; 042.dar whole on its medium, fsck clean')


def mounted_by_program(log):
    pen1.plug()
    log(f'pen 1 back as {pen1.dev}, nobody mounts it')
    program.wait(lambda: stickers() == [custom('001')], lambda: f'its package listed (rows {program.rows()})', 600)
    where = mountpoint_of(pen1.dev)
    check(where is not None, f'{pen1.dev} is not mounted')
    with open('/run/mount/utab') as utab:
        helper = [line for line in utab if 'uhelper=udisks2' in line]
    check(helper, 'udisks2 did not record the mount')
    program.shot('mounted-by-program')
    return f'{pen1.dev} mounted through udisks2 at {where} by the program, its package listed'


def slow_second_pen(name, image, log, delay_ms=DELAY_MS):
    """Pen 2 (the gadget of the second slot) serves `image` behind a delay on every read and
    write, plugged in and mounted through udisks2, listed beside pen 1."""
    disk = DelayDisk(name, image.path, delay_ms)
    disks.append(disk)
    pen2.serve(disk.path)
    pen2.plug()
    log(pen2.mount_udisks())
    program.wait(lambda: len(listed()) == 2, lambda: f'two pens listed (listed: {program.pens()})', 600)
    return disk


def let_go(disk):
    """Pulls pen 2 and takes its delay away: the image is then read as is."""
    pen2.serve('')
    disk.close()
    disks.remove(disk)


def copy_to_slow_pen_window_answers(log):
    """A package copied from pen 1 to a slow pen 2: while the pen chooser and then the copy's
    window are up, the main window answers each read of its selector within the bound."""
    if not mountpoint_of(pen1.dev):
        log(pen1.mount_udisks())
    book = package_bytes('复制到慢笔的书', 8 * 1024 * 1024 + 11, 11)
    write_file(os.path.join(mountpoint_of(pen1.dev), 'USER/CUSTOM/003.dar'), book)
    os.sync()
    target = Image(f'{PENS}/slow-copy.img', label='SLOW PEN', serial=SLOW_SERIAL, volid='3333CCCC')
    disk = slow_second_pen('slowcopy', target, log, COPY_DELAY_MS)
    program.choose_serial(SERIAL1)
    program.press_refresh()
    program.wait(lambda: sorted(stickers()) == [custom('001'), custom('003')],
                 lambda: f'pen 1 listed with 003 (rows {program.rows()})', 600)
    program.select_row('003')
    answers = {'idle': [program.answer_time() for _ in range(5)], 'chooser': [], 'copy': []}
    program.press(COPY)

    def answered_while(phase, probe):
        answers[phase].append(program.answer_time())
        return probe()
    chooser = program.wait(lambda: answered_while('chooser', lambda: program.shown(COPY)), 'the pen chooser', 600)
    for _ in range(5):
        answers['chooser'].append(program.answer_time())
    program.shot('chooser')
    program.accept(chooser)
    started = time.monotonic()
    window = program.wait(lambda: answered_while('copy', program.transfer_shown), 'the copy\'s window', 600)
    summary = program.wait(lambda: answered_while('copy', lambda: program.transfer_summary(window)),
                           'the copy\'s summary', 900)
    took = time.monotonic() - started
    program.shot('copied')
    program.press(CLOSE, window)
    longest = {phase: max(times) for phase, times in answers.items() if times}
    bound = max(ANSWER_BOUND, 2 * longest['idle'])
    figures = ', '.join(f'{phase} {len(answers[phase])} reads, longest {longest[phase]:.2f} s' for phase in answers)
    log(f'answer times: {figures}; bound {bound:.2f} s; the copy took {took:.1f} s; summary: {summary!r}')
    during = max(longest['chooser'], longest['copy'])
    check(during < bound, f'the window took up to {during:.2f} s to answer, more than {bound:.2f} s ({figures})')
    check(took > 2 * bound, f'the copy took only {took:.1f} s: too quick to tell a window that waits for it '
          f'from one that answers within {bound:.2f} s')
    check(fill(TRANSFER_COUNTS, 1, 0, 0) in summary, f'the copy\'s summary: {summary!r}')
    let_go(disk)
    differs = package_difference(book, target, 'USER/CUSTOM/003.dar')
    check(not differs, f'003.dar on the slow pen {differs}')
    listing = target.listing(hidden=True)
    clean, report = target.fsck()
    check(listing == ['003.dar'] and clean, f'on the slow pen: {listing}; fsck: {report}')
    return f'{figures}, bound {bound:.2f} s; the copy took {took:.1f} s, 003.dar whole on the slow pen, fsck clean'


def eject_waits_for_restore(log):
    """弹出 pressed while a backup is restored onto a slow pen: the eject says it waits, the
    restore ends with its summary, then the pen is unmounted and ejected; every package whole,
    no temporary copy left."""
    books = {f'{n:03d}.dar': package_bytes(f'恢复的书{n}', 2 * 1024 * 1024 + n, n) for n in (21, 22, 23)}
    holder = f'{BOOKS}/restored-pen/USER/CUSTOM'
    for name, content in books.items():
        write_file(f'{holder}/{name}', content)
    backup = f'{BOOKS}/backup'
    shutil.rmtree(backup, ignore_errors=True)
    os.makedirs(backup)
    made = run(DRIVER, 'backup', holder + '/', SLOW_SERIAL, backup, check=False)
    log(f'backup: {made.stdout.strip()} (exit {made.returncode})')
    check(made.returncode == 0, f'the backup said {made.stdout.strip()!r} {made.stderr.strip()!r}')
    target = Image(f'{PENS}/slow-restore.img', label='SLOW PEN', serial=SLOW_SERIAL, volid='4444DDDD')
    disk = slow_second_pen('slowrestore', target, log)
    mountpoint = pen2.mountpoint
    program.choose_serial(SLOW_SERIAL)
    program.wait(lambda: program.rows() == [], lambda: f'the slow pen listed empty (rows {program.rows()})', 600)
    program.press(RESTORE)
    program.choose_path(CHOOSE_BACKUP_FOLDER, backup)
    window = program.transfer_window(600)
    check(program.transfer_summary(window) is None, 'the restore ended before 弹出 could be pressed')
    before = program.message()
    check(before not in (EJECT_WAITING, EJECTED, EJECT_FAILED), f'the message line already says {before!r}')
    program.press(EJECT)
    pressed = time.monotonic()
    seen = {}

    def watch():
        # The mount first: seen gone while no summary is shown, it went before the restore ended.
        mounted = os.path.ismount(mountpoint)
        summary = program.transfer_summary(window)
        message = program.message()
        for event, happened in (('waiting shown while restoring', message == EJECT_WAITING and summary is None),
                                ('unmounted while restoring', not mounted and summary is None),
                                ('summary', summary is not None), ('unmounted', not mounted),
                                ('ejected shown', message == EJECTED), ('eject failed', message == EJECT_FAILED)):
            if happened and event not in seen:
                seen[event] = time.monotonic() - pressed
                log(f'{seen[event]:6.1f} s {event}: message {message!r}, summary {summary!r}')
        seen['summary text'] = summary
        return {'ejected shown', 'unmounted'} <= seen.keys() or 'eject failed' in seen
    program.wait(watch, lambda: f'the eject after the restore (seen: {seen})', 900)
    program.shot('ejected')
    check('eject failed' not in seen, f'the eject said {EJECT_FAILED} ({seen})')
    check('waiting shown while restoring' in seen, f'{EJECT_WAITING} never shown while the restore ran ({seen})')
    check('unmounted while restoring' not in seen, f'the pen was unmounted before the restore ended ({seen})')
    check(seen.get('summary', float('inf')) <= seen['ejected shown'],
          f'{EJECTED} shown before the restore\'s summary ({seen})')
    check(fill(TRANSFER_COUNTS, len(books), 0, 0) in (seen['summary text'] or ''),
          f'the restore\'s summary: {seen["summary text"]!r}')
    program.press(CLOSE, window)
    wait_until(lambda: not os.path.exists(pen2.dev), f'{pen2.dev} gone after the power-off', 300)
    let_go(disk)
    for name, content in books.items():
        differs = package_difference(content, target, f'USER/CUSTOM/{name}')
        check(not differs, f'{name} on the pen {differs}')
    listing = target.listing(hidden=True)
    clean, report = target.fsck()
    log(f'medium: {listing}; fsck: {report}')
    check(listing == sorted(books), f'on the medium: {listing}')
    check(clean, f'fsck.fat after the eject: {report}')
    return (f'{EJECT_WAITING} shown {seen["waiting shown while restoring"]:.1f} s after 弹出, the summary at '
            f'{seen["summary"]:.1f} s, unmounted at {seen["unmounted"]:.1f} s, {EJECTED} at '
            f'{seen["ejected shown"]:.1f} s; {len(books)} packages whole on the medium, no copy left, fsck clean')


def backup_folder_state(folder):
    """What a backup folder holds: its manifest's serial, and each entry checked against the
    file of its name ({name: None when whole, else what is wrong}); entries in the folder that
    the manifest does not list are named too."""
    listed = {'serial': None, 'files': []}
    if os.path.exists(os.path.join(folder, MANIFEST)):
        with open(os.path.join(folder, MANIFEST), encoding='utf-8') as manifest:
            listed = json.load(manifest)
    problems = {}
    for entry in listed['files']:
        path = os.path.join(folder, entry['name'])
        if not os.path.isfile(path):
            problems[entry['name']] = 'missing'
            continue
        with open(path, 'rb') as backed_up:
            content = backed_up.read()
        if len(content) != entry['size'] or hashlib.sha256(content).hexdigest() != entry['sha256']:
            problems[entry['name']] = f'{len(content)} bytes, not the {entry["size"]} with the manifest\'s hash'
        else:
            problems[entry['name']] = None
    for name in sorted(os.listdir(folder)):
        if name != MANIFEST and name not in problems:
            problems[name] = 'in the folder, not in the manifest'
    return listed['serial'], problems


def backup_into_new_folder(name):
    """备份… of the chosen pen into a new, empty folder; returns the folder and the backup's window."""
    folder = f'{BOOKS}/{name}'
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    program.press(BACKUP)
    program.choose_path(CHOOSE_BACKUP_FOLDER, folder)
    return folder, program.transfer_window(600)


def backup_of_pulled_pen(log):
    """A slow pen pulled out while it is backed up: the window says the pen was disconnected
    (not a failure of the computer), soon, with the bar where the backup got to; the folder holds
    only whole copies and a manifest that lists exactly them."""
    books = {f'{n:03d}.dar': package_bytes(f'备份中拔出的书{n}', 1024 * 1024 + n, n) for n in range(31, 39)}
    image = Image(f'{PENS}/pulled-backup.img', label='SLOW PEN', serial=SLOW_SERIAL, volid='5555EEEE',
                  files={f'USER/CUSTOM/{name}': content for name, content in books.items()})
    disk = slow_second_pen('pulledbackup', image, log)
    program.choose_serial(SLOW_SERIAL)
    program.wait(lambda: len(stickers()) == len(books), lambda: f'the slow pen listed (rows {program.rows()})', 600)
    folder, window = backup_into_new_folder('pulled-backup')
    # Pulled while the backup reads the pen: each package is read before it is copied, and what
    # was read stays in the page cache, so a pull after the reads would not be felt.
    time.sleep(3)
    check(program.transfer_summary(window) is None, 'the backup ended before the pen could be pulled')
    at_pull = program.progress(window)
    pen2.unplug()
    pulled = time.monotonic()
    log(f'pulled with the bar at {at_pull}')
    summary = program.wait(lambda: program.transfer_summary(window), 'the backup\'s summary', 600)
    took = time.monotonic() - pulled
    value, maximum = program.progress(window)
    program.shot('backup-pulled')
    log(f'{took:.1f} s after the pull: {summary!r}, bar {value} of {maximum}')
    program.press(CLOSE, window)
    let_go(disk)
    check(summary.startswith(BACKUP_PEN_GONE), f'the backup of a pulled pen said {summary!r}')
    check(value < maximum, f'the bar shows {value} of {maximum} for a backup that did not finish')
    serial, entries = backup_folder_state(folder)
    bad = {name: why for name, why in entries.items() if why}
    log(f'folder: manifest of {serial}, entries {sorted(entries)}; problems {bad}')
    check(serial in (SLOW_SERIAL, None), f'the manifest names the pen {serial!r}')
    check(not bad, f'in the backup folder: {bad}')
    check(len(entries) < len(books), f'the folder lists {sorted(entries)}')
    for name in entries:
        with open(os.path.join(folder, name), 'rb') as copy:
            check(copy.read() == books[name], f'{name} in the folder is not the pen\'s package')
    return (f'pulled at {at_pull}; {took:.1f} s later {BACKUP_PEN_GONE!r}, bar {value} of {maximum}; '
            f'{len(entries)} of {len(books)} packages in the folder, each whole and listed, nothing else')


def pen_swapped_while_backup_folder_chosen(log):
    """Two pens of one model share a volume label and so a mount point. A folder holds a backup of
    the first; 备份 pressed for it, and while the folder is chosen the pen is swapped for the
    other: the first pen's backup stays as it was, and the second pen's book is in no backup of
    the first."""
    first = Image(f'{PENS}/swap-first.img', label='SAME PEN', serial='SWAPFIRST01', volid='6666AAAA',
                  files={'USER/CUSTOM/012.dar': package_bytes('第一支笔的书', 600 * 1024, 12)})
    second = Image(f'{PENS}/swap-second.img', label='SAME PEN', serial='SWAPSECOND2', volid='7777BBBB',
                   files={'USER/CUSTOM/012.dar': package_bytes('第二支笔的书', 500 * 1024, 13)})
    pen2.serve(first.path)
    pen2.plug()
    # The program mounts a pen nobody mounted, through udisks2.
    where = pen2.mountpoint = wait_until(lambda: mountpoint_of(pen2.dev), f'{pen2.dev} mounted', 300)
    log(f'the first pen mounted at {where}')
    program.wait(lambda: len(listed()) == 2, lambda: f'two pens listed (listed: {program.pens()})', 600)
    program.choose_serial('SWAPFIRST01')
    program.wait(lambda: stickers() == [custom('012')], lambda: f'the first pen listed (rows {program.rows()})', 600)
    folder, window = backup_into_new_folder('swap-backup')
    summary = program.wait(lambda: program.transfer_summary(window), 'the first backup\'s summary', 600)
    program.press(CLOSE, window)
    before = backup_folder_state(folder)
    check(before[0] == 'SWAPFIRST01' and before[1] == {'012.dar': None}, f'the first backup: {summary!r}, {before}')

    program.press(BACKUP)
    program.wait(lambda: program.shown(CHOOSE_BACKUP_FOLDER), 'the folder chooser', 600)
    pen2.unplug()
    # The desktop lets go of the pulled pen's mount, then mounts the other where it was.
    pen2.drop_stale_mount()
    pen2.serve(second.path)
    pen2.plug()
    # Mounted where the first was, by the program or, while its chooser is open, as a desktop's
    # automounter would.
    try:
        pen2.mountpoint = wait_until(lambda: mountpoint_of(pen2.dev), f'{pen2.dev} mounted', 20)
        log(f'the program mounted the second pen at {pen2.mountpoint}')
    except RuntimeError:
        log(f'the program did not mount the second pen within 20 s: {pen2.mount_udisks()}')
    check(pen2.mountpoint == where, f'the second pen was mounted at {pen2.mountpoint}, not at {where}')
    program.shot('swapped-chooser-open')
    program.choose_path(CHOOSE_BACKUP_FOLDER, folder)
    said = program.wait(lambda: (program.transfer_summary(program.transfer_shown()) if program.transfer_shown()
                                 else None) or (program.message() if program.message() == UNPLUGGED else None),
                        'what the backup says', 600)
    program.shot('swapped-backup')
    if program.transfer_shown():
        program.press(CLOSE, program.transfer_shown())
    after = backup_folder_state(folder)
    log(f'the backup said {said!r}; folder {after}')
    check(said.startswith((BACKUP_OTHER_PEN, UNPLUGGED)), f'the backup after the swap said {said!r}')
    check(after == before, f'the first pen\'s backup changed: {before} became {after}')
    pen2.serve('')
    return f'after the swap the backup said {said.splitlines()[0]!r}; the first pen\'s backup unchanged: {after}'


def plug_second(image, log):
    """Pen 2 serves `image`, plugged in and mounted (by the program through udisks2, else as a
    desktop's automounter would), listed beside pen 1."""
    pen2.serve(image.path)
    pen2.plug()
    try:
        pen2.mountpoint = wait_until(lambda: mountpoint_of(pen2.dev), f'{pen2.dev} mounted', 60)
    except RuntimeError:
        log(pen2.mount_udisks())
    program.wait(lambda: len(listed()) == 2, lambda: f'two pens listed (listed: {program.pens()})', 600)


def backup_again(folder):
    """备份… of the chosen pen into `folder` once more; returns its summary and the seconds from
    the chosen folder to the summary."""
    program.press(BACKUP)
    program.choose_path(CHOOSE_BACKUP_FOLDER, folder)
    started = time.monotonic()
    window = program.transfer_window(600)
    summary = program.wait(lambda: program.transfer_summary(window), 'the backup\'s summary', 1200)
    took = time.monotonic() - started
    program.press(CLOSE, window)
    return summary, took


def full_pen_round_trip(log):
    """A pen full of packages backed up into a new folder, backed up again with nothing changed,
    and again after one package was rewritten with the same size; then the folder restored onto
    an empty pen of the same model: each copy in the folder is the pen's bytes, each later
    backup copies exactly what changed, and the new pen holds every package byte for byte."""
    books = {f'{n:03d}.dar': package_bytes(f'整笔备份的书{n}', 12 * 1024 + n * 211, n) for n in range(1, ROUND_TRIP + 1)}
    full = Image(f'{PENS}/full.img', label='FULL PEN', serial=FULL_SERIAL, volid='8888CCCC',
                 files={f'USER/CUSTOM/{name}': content for name, content in books.items()})
    log(f'the image made with {len(books)} packages')
    plug_second(full, log)
    log(f'plugged and mounted at {pen2.mountpoint}')
    program.choose_serial(FULL_SERIAL)
    program.wait(lambda: program.row_count() == len(books), lambda: f'the full pen listed ({program.row_count()} rows)', 900)
    log(f'{len(books)} rows listed')

    folder = f'{BOOKS}/full-backup'
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    first, first_took = backup_again(folder)
    log(f'first backup, {first_took:.1f} s: {first.splitlines()[0]!r}')
    check(fill(BACKUP_COUNTS, len(books), 0, 0) in first, f'the first backup said {first!r}')
    serial, entries = backup_folder_state(folder)
    check(serial == FULL_SERIAL and set(entries) == set(books) and not any(entries.values()),
          f'the folder after the first backup: {serial}, {dict((k, v) for k, v in entries.items() if v)}')
    differing = [name for name, content in books.items() if open(f'{folder}/{name}', 'rb').read() != content]
    check(not differing, f'copies that are not the pen\'s bytes: {differing}')

    unchanged, unchanged_took = backup_again(folder)
    log(f'nothing changed, {unchanged_took:.1f} s: {unchanged.splitlines()[0]!r}')
    check(fill(BACKUP_COUNTS, 0, len(books), 0) in unchanged, f'the backup with nothing changed said {unchanged!r}')

    # Same name and size, other bytes (a book fixed and put back by hand): the backup sees it.
    changed_name = f'{ROUND_TRIP // 2:03d}.dar'
    books[changed_name] = package_bytes('改过的书', len(books[changed_name]), 250)
    time.sleep(2.5)  # a FAT time has two-second steps
    write_file(os.path.join(pen2.mountpoint, 'USER/CUSTOM', changed_name), books[changed_name])
    os.sync()
    one, one_took = backup_again(folder)
    log(f'one changed, {one_took:.1f} s: {one.splitlines()[0]!r}')
    check(fill(BACKUP_COUNTS, 1, len(books) - 1, 0) in one and changed_name in one, f'the backup after one change said {one!r}')
    check(open(f'{folder}/{changed_name}', 'rb').read() == books[changed_name], f'{changed_name} in the folder is the old copy')
    check(backup_folder_state(folder)[1] == {name: None for name in books}, f'the folder after the third backup: {backup_folder_state(folder)}')

    empty = Image(f'{PENS}/empty.img', label='FULL PEN', serial=EMPTY_SERIAL, volid='9999DDDD')
    plug_second(empty, log)
    program.choose_serial(EMPTY_SERIAL)
    program.wait(lambda: program.row_count() == 0, lambda: f'the empty pen listed empty ({program.row_count()} rows)', 600)
    program.press(RESTORE)
    program.choose_path(CHOOSE_BACKUP_FOLDER, folder)
    started = time.monotonic()
    window = program.transfer_window(600)
    restored = program.wait(lambda: program.transfer_summary(window), 'the restore\'s summary', 1800)
    restore_took = time.monotonic() - started
    program.shot('restored')
    program.press(CLOSE, window)
    log(f'restore, {restore_took:.1f} s: {restored.splitlines()[0]!r}')
    check(fill(TRANSFER_COUNTS, len(books), 0, 0) in restored, f'the restore said {restored!r}')
    pen2.serve('')
    differing = {name: why for name, content in books.items()
                 if (why := package_difference(content, empty, f'USER/CUSTOM/{name}'))}
    check(not differing, f'restored packages that differ: {dict(list(differing.items())[:5])}')
    listing = empty.listing(hidden=True)
    clean, report = empty.fsck()
    check(listing == sorted(books), f'on the new pen\'s medium: {len(listing)} entries, not the {len(books)} packages')
    check(clean, f'fsck.fat of the new pen: {report}')
    return (f'{len(books)} packages backed up in {first_took:.1f} s, again with nothing changed in '
            f'{unchanged_took:.1f} s (none copied), with {changed_name} rewritten in {one_took:.1f} s (it alone '
            f'copied); restored onto an empty pen in {restore_took:.1f} s, every package byte for byte, fsck clean')


@boot.at_end
def let_go_of_disks():
    if disks:
        pen2.serve('')
    for disk in disks:
        disk.close()


with boot:
    boot.run([
        ('two-pens-at-start', both_at_start),
        ('chosen-pen-installed-other-pulled', chosen_installed_other_pulled),
        ('busy-eject-then-retry', busy_eject_then_retry),
        ('unmounted-pen-mounted-through-udisks', mounted_by_program),
    ])
    # On slow media of their own in the second slot, beside pen 1.
    boot.run([
        ('copy-to-slow-pen-window-answers', copy_to_slow_pen_window_answers),
        ('eject-waits-for-restore', eject_waits_for_restore),
        ('backup-of-pulled-pen', backup_of_pulled_pen),
        ('pen-swapped-while-backup-folder-chosen', pen_swapped_while_backup_folder_chosen),
        ('full-pen-backup-incremental-restore', full_pen_round_trip),
    ], chained=False, needs=boot.program_running)
