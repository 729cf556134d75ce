#pragma once

#include "BookRemoval.h"
#include "InstallTexts.h"
#include "ListData.h"
#include "PackageFolder.h"
#include "PenBackup.h"
#include "PenCheck.h"
#include "PenRecord.h"
#include "PenSession.h"
#include "PenTransfer.h"
#include "SetInstall.h"
#include "StickerChange.h"
#include "VolumeSpace.h"

#include <QString>

// Every text the main window and its backup, restore and copy windows show, and the one place
// where what the logic reports becomes a text. The install dialog keeps its own texts beside it
// (InstallTexts.h), which the sticker change shares.
namespace AppText {
inline const QString NoPen = QStringLiteral("请连接点读系列产品！");
inline const QString NoVolume = QStringLiteral("未找到点读笔存储，无法安装！");
inline const QString EjectFailed = QStringLiteral("点读笔弹出失败，请关闭正在使用点读笔的程序后重试！");
inline const QString Ejecting = QStringLiteral("正在弹出点读笔……");
inline const QString Ejected = QStringLiteral("点读笔已弹出，可以安全拔下。");
inline const QString Unplugged = InstallText::PenGone;

inline const QString RemoveQuestion = QStringLiteral("是否删除此点读包？");
inline const QString RemoveWarning = QStringLiteral("删除点读包后将不能恢复！");
inline const QString Remove = QStringLiteral("删除");
inline const QString Cancel = QStringLiteral("取消");
inline const QString RemoveFailed = QStringLiteral("删除点读包失败！");
inline const QString RemoveNotFlushed
    = QStringLiteral("点读包已删除，但未能写入点读笔，请检查点读笔后再拔出！");

inline const QString Continue = QStringLiteral("继续");

inline const QString StickerShared = QStringLiteral("共享教材无法更改贴号！");
inline const QString StickerExists = QStringLiteral("教材已存在无法更改贴号！");
inline const QString StickerFailed = QStringLiteral("更改贴号失败，请检查点读笔后重试！");
inline const QString StickerOldNameKept
    = QStringLiteral("已更改为新贴号，但原贴号的文件未能删除，请检查点读笔！");

inline const QString FolderMissing
    = QStringLiteral("点读笔上没有 USER/CUSTOM 文件夹，安装点读包时会创建它。");
inline const QString FolderNotFolder = QStringLiteral("点读笔上的 USER/CUSTOM 不是文件夹！");
inline const QString FolderLink = QStringLiteral("点读笔上的 USER/CUSTOM 是指向别处的链接，不能使用！");
inline const QString FolderOtherVolume
    = QStringLiteral("点读笔上的 USER/CUSTOM 不在点读笔自己的存储上，不能使用！");
inline const QString FolderUnreadable = QStringLiteral("无法读取点读笔上的 USER/CUSTOM 文件夹！");

inline const QString BackupOtherPen = QStringLiteral("该文件夹里是另一支点读笔的备份，请选择其他文件夹！");
inline const QString NoDisplay
    = QStringLiteral("没有可用的显示器，无法打开窗口。不用窗口的命令见 penshelf --help。");
inline const QString BackupFolderMissing = QStringLiteral("备份文件夹不存在，请选择其他文件夹！");
inline const QString BackupFolderOnPen = QStringLiteral("备份文件夹在这支点读笔上，请选择电脑上的文件夹！");
inline const QString BackupNotBackup
    = QStringLiteral("该文件夹不是空的，也不是点读笔的备份，请选择一个空文件夹！");
inline const QString BackupBadManifest = QStringLiteral("无法读取该文件夹里的备份清单！");
inline const QString BackupNone = QStringLiteral("该文件夹里没有可以恢复的备份！");
inline const QString BackupNoPen = FolderUnreadable;
inline const QString BackupNoSpace = QStringLiteral("电脑上的空间不足，无法备份！");
inline const QString BackupPenGone = QStringLiteral("点读笔已断开，备份没有完成；已备份的文件都是完整的。");
inline const QString BackupFailed = QStringLiteral("备份时出错，请检查点读笔和备份文件夹后重试！");
inline const QString BackupListingIncomplete = QStringLiteral(
    "无法把点读笔上的 USER/CUSTOM 文件夹读完，备份不完整；已备份的文件都是完整的。请检查点读笔后重试！");

inline const QString TransferNoSpace = QStringLiteral("点读笔空间不足，无法复制这些点读包！");
inline const QString TransferPenGone
    = QStringLiteral("点读笔已断开，复制没有完成；点读笔上没有留下不完整的点读包。请重新连接后检查！");
inline const QString TransferFailed = QStringLiteral("复制点读包失败，请检查点读笔后重试！");
inline const QString TransferNoPen = QStringLiteral("无法打开点读笔上的 USER/CUSTOM 文件夹！");
inline const QString TransferSourcePenGone = QStringLiteral(
    "被复制的点读笔已断开，复制没有完成；另一支点读笔上没有留下不完整的点读包。请重新连接后重试！");
// The backup is at fault, not the pen: the user is sent to the backup folder.
inline const QString TransferBackupDamaged
    = QStringLiteral("部分备份文件已损坏或无法读取，这些点读包没有恢复，请检查备份文件夹！");

// Backup, restore and copy to another pen: what they ask and say.
inline const QString CopyNoVolume = QStringLiteral("未找到点读笔存储，无法复制！");
inline const QString CopyNoRows = QStringLiteral("请先在列表中选择要复制的点读包。");
inline const QString ChooseBackupFolder = QStringLiteral("选择备份文件夹");
inline const QString CopyToPenTitle = QStringLiteral("复制到另一支笔");
inline const QString Cancelled = QStringLiteral("已取消。");
inline const QString Cancelling = QStringLiteral("正在取消，当前文件复制完后停止……");
inline const QString Planning = QStringLiteral("正在查看点读笔上的点读包……");
inline const QString FullVerify = QStringLiteral("完整校验（重新读取并校验每个文件）");
inline const QString FullVerifyDescription = QStringLiteral(
    "不勾选时，只读取大小、修改时间或文件头与上次备份不同的点读包；勾选后，每个点读包都重新读取并与备份核对。");
inline const QString Skip = QStringLiteral("跳过");
inline const QString CannotMove = QStringLiteral("此点读包不能改贴号，只能跳过或替换");
inline const QString ReplaceChoice = QStringLiteral("替换原有的点读包");

// The check and repair of a pen's file system.
inline const QString FilesystemClean = QStringLiteral("文件系统没有问题。");
inline const QString FilesystemDamaged = QStringLiteral("文件系统有错误，建议先备份再修复。");
inline const QString FilesystemRepaired = QStringLiteral("文件系统已修复。");
inline const QString FilesystemNotRepaired
    = QStringLiteral("文件系统未能修复，请先备份点读笔上的点读包，再检查点读笔！");
inline const QString FilesystemNoService
    = QStringLiteral("无法检查文件系统：系统没有提供磁盘服务（udisks2）。");
inline const QString FilesystemNotAuthorised = QStringLiteral("没有权限检查文件系统。");
inline const QString FilesystemBusy
    = QStringLiteral("点读笔正在被使用，无法检查文件系统，请关闭正在使用点读笔的程序后重试！");
inline const QString FilesystemFailed = QStringLiteral("检查文件系统失败，请检查点读笔后重试！");
inline const QString FilesystemNotMounted = QStringLiteral("点读笔未能重新挂载，请拔下后重新连接。");

// The session's refusals and the eject that waits.
inline const QString EjectWaits = QStringLiteral("点读笔正在写入，写完后弹出……");
inline const QString EjectPending = InstallText::EjectPending;
}

// One set of packages onto several pens: the result of each package on each pen.
namespace SetText {
inline const QString Installed = QStringLiteral("已安装");
inline const QString AlreadyThere = QStringLiteral("点读笔上已有此点读包，未重复安装");
inline const QString NoFreeNumber = InstallText::NoFreeNumber;
inline const QString OutOfRange = QStringLiteral("贴号只能是 000 到 999，未安装");
inline const QString SpaceUnknown = QStringLiteral("无法查看点读笔的剩余空间，未安装");
inline const QString SharedTargetMoved = QStringLiteral("它共用的点读包没有放到原来的贴号，未安装");
inline const QString CannotMove = QStringLiteral("共用的点读包不能改贴号，未安装");
inline const QString Duplicate = QStringLiteral("与前面的点读包是同一个，只安装一次");
inline const QString NotReached = QStringLiteral("这支点读笔的安装已中止，此点读包没有安装。");
// The set's file is at fault, not the pen.
inline const QString SourceUnreadable = QStringLiteral("无法读取此点读包文件，无法安装！");
// The report's columns, as a spreadsheet shows them.
inline const QString ColumnSerial = QStringLiteral("序列号");
inline const QString ColumnLabel = QStringLiteral("卷标");
inline const QString ColumnFile = QStringLiteral("文件");
inline const QString ColumnTitle = QStringLiteral("书名");
inline const QString ColumnKind = QStringLiteral("类型");
inline const QString ColumnNumber = QStringLiteral("书名贴号");
inline const QString ColumnStart = QStringLiteral("起始贴号");
inline const QString ColumnResult = QStringLiteral("结果");
}

// The window that installs one set onto several pens.
namespace ManyPensText {
inline const QString ChooseFolder = QStringLiteral("选择点读包所在的文件夹或备份文件夹");
inline const QString NoPackagesInFolder = QStringLiteral("该文件夹里没有点读包或故事包（.dab、.dsb）。");
inline const QString Planned = QStringLiteral("已查看点读笔，等待安装……");
inline const QString PlanShown
    = QStringLiteral("有的点读包不能按计划的贴号装到每支笔上，请看下面的计划；选好“贴号被占用时”怎么办，再按“按计划安装”。");
inline const QString CarryOut = QStringLiteral("按计划安装");
inline const QString Automatic = QStringLiteral("自动");
inline const QString NoStart = QStringLiteral("—");
inline const QString Done = QStringLiteral("完成");
inline const QString SaveReport = QStringLiteral("保存报告");
inline const QString ReportFilter = QStringLiteral("CSV 文件 (*.csv)");
inline const QString ReportFileName = QStringLiteral("安装报告.csv");
inline const QString ReportNotSaved = QStringLiteral("无法保存报告，请选择其他位置后重试！");
}

// The window that checks a pen and puts right what it may.
namespace CheckText {
inline const QString Title = QStringLiteral("检查点读笔");
inline const QString Start = QStringLiteral("开始检查");
inline const QString Again = QStringLiteral("再检查一次");
inline const QString CheckingPackages = QStringLiteral("正在检查点读包 %1/%2");
inline const QString CheckingFilesystem = QStringLiteral("正在检查文件系统，点读笔已暂时卸载……");
inline const QString Cancelling = QStringLiteral("正在取消，当前这一步完成后停止……");
inline const QString PackagesClean = QStringLiteral("点读包没有问题。");
inline const QString PackagesFound = QStringLiteral("检查了 %1 项，发现 %2 个问题。");
inline const QString NotesOnly = QStringLiteral("检查了 %1 项，没有发现问题（%2 条提示）。");
inline const QString CancelledPart = QStringLiteral("检查已取消，下面是取消前检查到的结果。");
inline const QString FilesystemNotChecked = QStringLiteral("文件系统未检查。");
inline const QString PenGone = QStringLiteral("点读笔已拔出，检查没有完成。");
inline const QString RemoveLeftoversQuestion
    = QStringLiteral("删除检查发现的 %1 个临时文件吗？它们是安装或恢复中断后留下的，不是完整的点读包。");
inline const QString LeftoversRemoved = QStringLiteral("已删除 %1 个临时文件。");
inline const QString RemovePackagesQuestion = QStringLiteral("从点读笔删除以下 %1 个点读包吗？");
inline const QString PackagesRemoved = QStringLiteral("已删除 %1 个点读包。");
inline const QString RepairQuestion = QStringLiteral(
    "修复会改动点读笔的文件系统，可能删掉已损坏的文件。修复前建议先备份点读笔上的点读包。\n现在修复吗？");
inline const QString Repair = QStringLiteral("修复");
inline const QString BackupFirst = QStringLiteral("先备份…");
inline const QString BackupOtherPen = QStringLiteral("请在主窗口选择这支点读笔后再备份。");
}

// The command line: what it says beside the window's texts.
namespace CliText {
inline const QString SeveralPens = QStringLiteral("插着 %1 支点读笔（%2），请用 --pen 序列号 选择一支，或用 --all。");
inline const QString NotMounted = QStringLiteral("点读笔未挂载：%1");
inline const QString Usage = QStringLiteral("用法错误：%1。请看 penshelf --help。");
inline const QString UnknownCommand = QStringLiteral("未知的命令 “%1”");
inline const QString NoFiles = QStringLiteral("没有给出要安装的点读包");
inline const QString BadNumber = QStringLiteral("--number 需要 0 到 999 之间的书名贴号（三位数字）");
inline const QString BadStart = QStringLiteral("--start 需要四位数字的起始贴号");
inline const QString CountPerFile = QStringLiteral("%1 给一次（用于每个文件），或者每个文件给一次（共 %2 个）");
inline const QString BadWhenTaken = QStringLiteral("--if-taken 只能是 skip、next 或 replace");
inline const QString DryRun = QStringLiteral("只是计划，没有写入任何东西。");
inline const QString OneFolder = QStringLiteral("需要一个文件夹");
inline const QString PenOrAll = QStringLiteral("--pen 和 --all 不能同时使用");
inline const QString Checking = CheckText::CheckingPackages;
inline const QString CheckClean = QStringLiteral("检查完毕，点读笔没有问题。");
inline const QString LeftoverRemoved = QStringLiteral("已删除");
inline const QString CsvNotWritten = QStringLiteral("无法写入报告文件 %1");
inline const QString Unmounted = QStringLiteral("未挂载");
inline const QString Timeout = QStringLiteral("点读笔长时间没有响应。");
// Ctrl-C or a termination: the work under way is taken back, then the command ends.
inline const QString Interrupted = QStringLiteral("已中断，正在取消……");
inline const QString InterruptedDone = QStringLiteral("已中断：没有完成的点读包都已从点读笔上删除。");

// The command table: what each command does, as `penshelf help` lists it.
inline const QString AboutPens = QStringLiteral("列出插着的点读笔：序列号、设备、挂载点、卷标和型号");
inline const QString AboutList = QStringLiteral("列出点读笔上的点读包");
inline const QString AboutInstall = QStringLiteral("把点读包装到点读笔上，每本书在每支笔上用同一个书名贴号");
inline const QString AboutBackup = QStringLiteral("把点读笔备份到文件夹");
inline const QString AboutRestore = QStringLiteral("把文件夹里的备份恢复到点读笔上");
inline const QString AboutEject = QStringLiteral("弹出点读笔");
inline const QString AboutCheck = QStringLiteral("检查点读笔上的点读包和文件系统");
inline const QString AboutHelp = QStringLiteral("显示帮助；给出命令时显示这个命令的帮助");
inline const QString PensDetails = QStringLiteral(
    "每行一支点读笔：序列号、设备、挂载点、卷标、型号，以制表符分隔；没有序列号时写 -，未挂载时写“未挂载”。");
inline const QString ListDetails = QStringLiteral(
    "每行一个点读包：列表标签和书名贴号、书名、文件名，以制表符分隔；剩余空间写到标准错误。\n"
    "用 --all 时，每支点读笔的部分以一行“点读笔 序列号（设备）：”开头。");
inline const QString InstallDetails = QStringLiteral(
    "每本书的书名贴号：要求的贴号；否则它在某支笔上已有、在其他笔上也空着的贴号；\n"
    "否则每支笔上都空着的最小贴号。点读笔上已有的同一本书不再安装。--all 时各支点读笔同时安装。\n"
    "没有足够空间装下全部点读包的点读笔一个也不装。");
inline const QString BackupDetails = QStringLiteral(
    "与窗口的备份相同：文件夹要已经存在；再次备份到同一个文件夹时只复制新的和有改动的点读包。\n"
    "用 --all 时每支点读笔备份到 文件夹/序列号（没有时创建）。文件夹不能在被备份的点读笔上。");
inline const QString RestoreDetails = QStringLiteral(
    "每个点读包按备份时的贴号恢复；点读笔上已有的书（任何贴号）不再复制。\n"
    "贴号被别的书占用时按 --if-taken 处理（默认 skip，算作失败）。备份里的每本书都在点读笔上时退出状态为 0。");
inline const QString EjectDetails = QStringLiteral("通过 udisks2 弹出点读笔；成功后可以安全拔下。");
inline const QString CheckDetails = QStringLiteral(
    "先检查点读包文件夹里的每一项，再通过 udisks2 检查文件系统（检查时点读笔暂时卸载，之后重新挂载）。\n"
    "每行一个发现：书名贴号、书名、文件名和发现的问题，以制表符分隔。\n"
    "点读笔没有问题时退出状态才为 0（改过贴号的点读包只是提示，不算问题）。");
inline const QString HelpDetails = QStringLiteral("penshelf 命令 --help 也显示这个命令的帮助。");

// The options, the same with every command that takes them.
inline const QString AboutPenOption = QStringLiteral("要用的点读笔：序列号，或设备（/dev/sdc1 或 sdc1）");
inline const QString AboutAllOption = QStringLiteral("用插着的每一支点读笔");
inline const QString AboutJsonOption = QStringLiteral("在标准输出上只打印一个 JSON 文档");
inline const QString AboutNumberOption = QStringLiteral(
    "书名贴号（0 到 999）：给一次时第一个文件用它、下一个文件加一……；每个文件给一次时各用各的");
inline const QString AboutStartOption
    = QStringLiteral("自制（.dar）书的起始贴号（四位数字）：给一次用于所有文件，或每个文件给一次（默认 0000）");
inline const QString AboutIfTakenOption = QStringLiteral(
    "书名贴号被别的书占用时：skip 不装（默认，算作失败），next 装到第一个空贴号，replace 替换那本书");
inline const QString AboutDryRunOption = QStringLiteral("只打印计划，不写入任何东西");
inline const QString AboutCsvOption = QStringLiteral("把报告另写成 CSV 文件（普通文件或新的文件名）");
inline const QString AboutRepairOption = QStringLiteral("修复文件系统，而不只是检查（请先备份）");
inline const QString AboutRemoveLeftoversOption = QStringLiteral("删除中断的安装留下的临时文件");
inline const QString AboutHelpOption = QStringLiteral("显示帮助；在命令前后都可以");
inline const QString AboutVersionOption = QStringLiteral("显示版本");
// What the help calls the arguments and the options' values.
inline const QString FilesArgument = QStringLiteral("文件...");
inline const QString FolderArgument = QStringLiteral("文件夹");
inline const QString CommandArgument = QStringLiteral("[命令]");
inline const QString PenValue = QStringLiteral("序列号|设备");
inline const QString NumberValue = QStringLiteral("贴号");
inline const QString StartValue = QStringLiteral("起始贴号");
inline const QString IfTakenValue = QStringLiteral("skip|next|replace");
inline const QString CsvValue = QStringLiteral("报告文件");

// The help.
inline const QString HelpUsage = QStringLiteral("用法：penshelf [选项] 命令 [参数...]\n"
                                                "      penshelf [点读包文件...]");
inline const QString HelpWindow
    = QStringLiteral("不带命令时打开窗口“点读笔管理”（可以带上要安装的 .dab、.dsb 文件）。命令不需要显示器。");
inline const QString HelpCommands = QStringLiteral("命令：");
inline const QString HelpOptions = QStringLiteral("选项：");
inline const QString HelpNotes = QStringLiteral(
    "不带 --pen 或 --all 时，使用插着的唯一一支点读笔。选项可以放在命令前面或后面；-- 之后的都是参数。\n"
    "用 --json 时，标准输出上只有一个 JSON 文档（带 \"version\": 1 的一个对象，占一行），其他信息都写到标准错误。\n"
    "书名、文件名里的控制字符在文字输出中写成 \\n、\\t、\\x1b 这样的转义。\n"
    "Ctrl-C 停止命令；没有装完的点读包会从点读笔上删除。");
inline const QString HelpJson
    = QStringLiteral("用 --json 时，标准输出上只有一个 JSON 文档（带 \"version\": 1），其他信息都写到标准错误。");
inline const QString HelpStatuses = QStringLiteral("退出状态：\n"
                                                   "  0    要求的都做完了\n"
                                                   "  1    有没做完的事，信息里说明是什么\n"
                                                   "  2    命令行用法错误\n"
                                                   "  3    没有点读笔、没有所给序列号或设备的点读笔，或插着几支却没有用 --pen\n"
                                                   "  130  被中断（Ctrl-C 或 SIGTERM），正在做的已撤销");
inline const QString UsedBy = QStringLiteral("（%1）");
inline const QString HelpMore = QStringLiteral("每个命令的帮助：penshelf help 命令");
inline const QString HelpStatusesMore = QStringLiteral("退出状态见 penshelf --help。");

// Usage errors: what is wrong, then the command's usage.
inline const QString UsageError = QStringLiteral("用法错误：%1。");
inline const QString UsageLine = QStringLiteral("用法：%1");
inline const QString SeeCommandHelp = QStringLiteral("请看 penshelf help %1。");
inline const QString CommandList = QStringLiteral("命令：%1");
inline const QString NoCommand = QStringLiteral("没有给出命令");
inline const QString UnknownOption = QStringLiteral("未知的选项 %1");
inline const QString NotTaken = QStringLiteral("%1 不接受选项 %2");
inline const QString MissingValue = QStringLiteral("%1 需要一个值");
inline const QString NoValueTaken = QStringLiteral("%1 不带值");
inline const QString GivenTwice = QStringLiteral("%1 只能给一次");
inline const QString ExtraArgument = QStringLiteral("多余的参数 “%1”");
inline const QString CsvNotRegular
    = QStringLiteral("--csv 只能写到普通文件或新的文件名，%1 不是普通文件");

// Choosing the pen.
inline const QString NoSuchPenOrDevice = QStringLiteral("没有序列号或设备为 %1 的点读笔。插着的点读笔：%2");
inline const QString SerialShared
    = QStringLiteral("有 %1 支点读笔的序列号都是 %2（%3），请用 --pen 设备 选择一支。");
inline const QString SeveralPensOneOnly = QStringLiteral("插着 %1 支点读笔（%2），请用 --pen 序列号或设备 选择一支。");
// Before each pen's part, where a command works on several.
inline const QString PenHeading = QStringLiteral("点读笔 %1：");

// A pen pulled out while a command read it.
inline const QString ListPenGone = QStringLiteral("点读笔已拔出，没有列完。");
inline const QString BackupOnPen
    = QStringLiteral("备份文件夹 %1 在要备份的点读笔 %2 上，请选择电脑上的文件夹。");
inline const QString FolderNotMade = QStringLiteral("无法创建文件夹 %1");
inline const QString OutputFailed = QStringLiteral("无法写入标准输出。");
}

// How a message stands out in the message line.
enum class MessageTone {
    Problem, // a failure or a refusal: in red
    News, // what went well, or what is under way
};

// A change of a package that the shared packages playing it do not survive.
enum class SharedChange {
    Removal,
    Renumber,
};
// The warning before it: the package's book sticker number and the shared packages that will
// stop playing, at most ten of them by name, then how many there are.
QString sharedWarning(SharedChange change, const QString& number, const BookList& shared);

// The texts of results; empty where the window has nothing to say.
QString textOf(RemovalResult result);
QString textOf(const StickerChangeResult& result);
QString textOf(PackageFolder::Problem problem);
QString textOf(BackupProblem problem);
QString textOf(TransferProblem problem);
// Why the session did not run a job; empty for a cancel, which the user asked for.
QString textOf(JobRefusal refusal);
QString textOf(BackupListing listing);
QString textOf(FilesystemVerdict verdict);
// What a check came to, and a line more when the pen was left unmounted.
QString textOf(const FilesystemCheckReport& report);
// What the check of a pen's packages found, and what became of a leftover it was asked to remove
// (empty when it is gone).
QString textOf(PenFindingKind kind);
// What the user can do about a finding; empty where nothing can be done here.
QString textOf(PenFindingAction action);
QString textOf(LeftoverRemoval removal);

// The main window's line for a pen, e.g. "可用 1.2 GB，共 3.9 GB".
QString freeSpaceText(const VolumeUsage& usage);

// What tells a pen from another of the same model: its serial, and the label and free space of
// its volume ("未挂载" when `volumePath` is empty).
QString penDetails(const PenRecord& pen, const QString& volumePath, const QString& label,
    const std::optional<VolumeUsage>& usage);
// The line beside the serial: the volume's label; empty when it is not mounted.
QString volumeLabelLine(const QString& label);

// A package's part in a transfer summary: "012.dar", or "012.dar → 006.dar" for one moved to
// another number; a skipped shared package says which package it shares.
QString textOf(const CopiedPackage& package);
QString textOf(const SkippedPackage& package);
QStringList textsOf(const QList<CopiedPackage>& packages);
QStringList textsOf(const QList<SkippedPackage>& packages);

// The summaries of the backup and transfer windows.
QString backupSummary(const BackupReport& report);
QString transferSummary(const TransferReport& report, const QStringList& refused = {});
// The entries of a copy or restore that are no package file.
QString refusedLine(const QStringList& refused);

// The texts of the backup, restore and copy windows.
QString backupTask(const QString& serial, const QString& folder);
QString restoreTask(const QString& folder, const QString& serial);
QString copyTask(qsizetype count, const QString& serial);
QString copyQuestion(qsizetype count);
QString moveChoice(const QString& name);
QString choiceName(const QString& name);

// A package of a set on one pen: "已安装", "贴号 012 已被占用，已安装到贴号 013", or why it is not
// there.
QString textOf(const SetItemReport& item);
// Why a pen's part of a set ended early or was refused; empty when every package was tried.
QString textOf(const SetPenReport& pen);
// What the plan says of a book on a pen that is not put there as asked; `number` is the number
// it has or would get there, `asked` the one asked for.
QString textOf(PlanReason reason, const QString& number, const QString& asked);
// The kind of a package by its installed extension, as the book list's label names it ("自制").
QString kindText(const QString& extension);
// The report of a set as CSV (see ReportCsv): one record per package and pen (serial, volume
// label, file, title, kind, book sticker number, start sticker, result).
QByteArray setReportCsv(const QList<SetPenReport>& pens);

// The many-pens window: the packages chosen, a pen's row ("PENSERIAL01  卷标：PEN ONE"), its
// status while it is written, and its summary once done.
QString chosenPackagesText(qsizetype count);
QString backupChosenText(const QString& serial, qsizetype count);
QString penRowText(const QString& serial, const QString& label);
QString setInstallingText(int n, int m, const QString& package);
// The plan of a set on one pen before anything is written: a line per book that is not simply
// installed at its number (already there, another number, replaced, left out).
QString setPenPlanText(const SetPenReport& pen);
// "PENSERIAL01（PEN ONE）：已安装 2 个，已有 1 个，改贴号 1 个，失败 1 个", then a line for each
// package moved or failed, and why the pen's part ended.
QString setPenSummary(const SetPenReport& pen);
QString reportSavedText(const QString& path);
