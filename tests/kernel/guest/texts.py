"""What the program's windows say, as the suite reads them over the accessibility bus or from
penshelf_pendrive's output: each text once, copied from the program's sources (session/Texts.h,
install/InstallTexts.h, catalogue/Catalogue.h, package/PackageKind.cpp and the .ui files), which
decide; kernel_texts_test checks that each is still there."""

# Windows and their controls (app/MainWindow.ui, install/InstWindow.ui).
TITLE = '点读笔管理'
INSTALL_TITLE = '安装点读包'
CHOOSE_PACKAGES = '请选择需要安装的点读包或故事包'  # the install's file chooser
INSTALL = '安装'  # the main window's 安装… by its accessible name, and the install dialog's button
REMOVE = '删除'  # the main window's button, and the confirmation's
APPLY = '应用贴号'
REFRESH = '刷新'
EJECT = '弹出'
CANCEL = '取消'
BACKUP = '备份'  # 备份… by its accessible name
RESTORE = '从备份恢复'  # 从备份恢复… by its accessible name
COPY = '复制到另一支笔'  # 复制到另一支笔… by its accessible name, and the title of its pen chooser
CLOSE = '关闭'  # the transfer window's button once the work has ended (app/TransferWindow.ui)
SERIAL_CAPTION = '序列号：'
STICKER_CAPTION = '书名贴号：'
MESSAGE_DESCRIPTION = '提示信息'  # the message line's accessible description

# The main window's message line (session/Texts.h).
NO_PEN = '请连接点读系列产品！'
UNPLUGGED = '点读笔已拔出。'
EJECTED = '点读笔已弹出，可以安全拔下。'
EJECT_FAILED = '点读笔弹出失败，请关闭正在使用点读笔的程序后重试！'
FOLDER_LINK = '点读笔上的 USER/CUSTOM 是指向别处的链接，不能使用！'
EJECT_WAITING = '点读笔正在写入，写完后弹出……'
REMOVE_QUESTION = '是否删除此点读包？'

# Backup, restore and copy (session/Texts.h, session/Texts.cpp).
CHOOSE_BACKUP_FOLDER = '选择备份文件夹'
TRANSFER_COUNTS = '已复制 %1 个，跳过 %2 个，失败 %3 个。'
MANY_PENS = '装到多支笔'  # 装到多支笔… by its accessible name, and its window's title
MANY_PENS_TITLE = '装到多支笔'
CHOOSE_SET_FOLDER = '选择点读包所在的文件夹或备份文件夹'
START = '开始'
SET_DONE = '完成'
SET_RESULTS = '安装结果'
SET_INSTALLED = '已安装'  # a package of a set, in the set's report
SET_ALREADY_THERE = '点读笔上已有此点读包，未重复安装'
BACKUP_COUNTS = '已备份 %1 个，未改动 %2 个，失败 %3 个。'
BACKUP_PEN_GONE = '点读笔已断开，备份没有完成；已备份的文件都是完整的。'
BACKUP_OTHER_PEN = '该文件夹里是另一支点读笔的备份，请选择其他文件夹！'
MANIFEST = 'penshelf-backup.json'  # the backup folder's manifest (backup/BackupManifest.h)

# The install dialog (install/InstallTexts.h).
INSTALLING = '正在安装点读包……'
INSTALL_FAILED = '点读包安装失败，请检查点读笔后重试！'
EXISTS = '此贴号点读包已存在！'
INSTALL_CANCELLED = '安装已取消，点读笔上没有留下不完整的点读包。'

# The check window (app/CheckWindow.ui, session/Texts.h, session/Texts.cpp).
CHECK = '检查点读笔'  # 检查点读笔… by its accessible name, and the start of its window's title
CHECK_START = '开始检查'
CHECK_AGAIN = '再检查一次'
CHECK_FINDINGS = '检查结果'  # the findings' list by its accessible name
FILESYSTEM_LINE = '文件系统检查的结果'  # the file system's line by its accessible description
FILESYSTEM_DAMAGED = '文件系统有错误，建议先备份再修复。'
FILESYSTEM_REPAIRED = '文件系统已修复。'
REPAIR_BUTTON = '修复文件系统'  # 修复文件系统… by its accessible name
REPAIR = '修复'
REPAIR_QUESTION = '修复会改动点读笔的文件系统，可能删掉已损坏的文件。修复前建议先备份点读笔上的点读包。\\n现在修复吗？'  # as the source writes it
SHARED_WARNING = '以下共享点读包指向贴号 %1 的点读包，%2后将无法播放：'
CONTINUE = '继续'

# The package table (catalogue/Catalogue.h, package/PackageKind.cpp).
UNUSABLE_ENTRY = '（无法使用的条目）'
CUSTOM_KIND = '自制-'  # a .dar package's row: 自制-012


def fill(text, *values):
    """A text with its %1, %2... filled in, as QString::arg fills them."""
    for n, value in reversed(list(enumerate(values, start=1))):
        text = text.replace(f'%{n}', str(value))
    return text


def custom(number):
    """The table's sticker cell of the .dar package with that number: custom('001') is 自制-001."""
    return CUSTOM_KIND + number
