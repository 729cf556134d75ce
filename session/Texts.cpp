/*
 * Turns the session's results into the Chinese texts the user sees. Each textOf overload maps one
 * outcome to a message and returns an empty string where nothing needs saying; the summary
 * functions join such lines for backups, transfers and sets. The set texts build on each other:
 * setFailureText and textOf(PlanReason) explain one failure, textOf(SetItemReport) chooses between
 * them by outcome, and setPenSummary, setPenPlanText and setReportCsv render a pen's items as
 * lines or as CSV rows through ReportCsv.
 */
#include "Texts.h"

#include "PackageKind.h"
#include "ReportCsv.h"

#include <algorithm>

QString textOf(RemovalResult result)
{
    // Removed gives empty text; Failed, and any value outside the cases, falls through to
    // RemoveFailed.
    switch (result) {
    case RemovalResult::Removed:
        return {};
    case RemovalResult::NotFlushed:
        return AppText::RemoveNotFlushed;
    case RemovalResult::Failed:
        break;
    }
    return AppText::RemoveFailed;
}

QString textOf(PenFindingKind kind)
{
    // Each kind has its own text; empty text comes only for a value outside the enum.
    switch (kind) {
    case PenFindingKind::KindMismatch:
        return QStringLiteral("点读包的类型与扩展名不符");
    case PenFindingKind::LengthMismatch:
        return QStringLiteral("点读包已损坏：文件长度与包头不符");
    case PenFindingKind::TitleUnreadable:
        return QStringLiteral("点读包已损坏：书名无法读取");
    case PenFindingKind::BookCodeMismatch:
        return QStringLiteral("贴号改过：包内记的是原来的贴号");
    case PenFindingKind::BookCodeDamaged:
        return QStringLiteral("点读包已损坏：书码不完整");
    case PenFindingKind::SharedTargetMissing:
        return QStringLiteral("共享教材所用的点读包不在点读笔上");
    case PenFindingKind::DuplicateNumber:
        return QStringLiteral("贴号与另一个同类点读包重复");
    case PenFindingKind::Leftover:
        return QStringLiteral("安装中断后留下的临时文件");
    case PenFindingKind::Unreadable:
        return QStringLiteral("无法读取，请检查点读笔");
    case PenFindingKind::NotAFile:
        return QStringLiteral("不是点读包文件（链接、文件夹或特殊文件）");
    }
    return {};
}

QString textOf(PenFindingAction action)
{
    // None gives empty text, so no action is shown.
    switch (action) {
    case PenFindingAction::None:
        return {};
    case PenFindingAction::RemoveLeftover:
        return QStringLiteral("可以删除");
    case PenFindingAction::RemovePackage:
        return QStringLiteral("可以从点读笔删除");
    case PenFindingAction::Reinstall:
        return QStringLiteral("删除后从电脑重新安装");
    case PenFindingAction::Renumber:
        return QStringLiteral("给其中一个改贴号");
    }
    return {};
}

QString textOf(LeftoverRemoval removal)
{
    // Removed says nothing; Failed and values outside the cases get the general failure text.
    switch (removal) {
    case LeftoverRemoval::Removed:
        return {};
    case LeftoverRemoval::NotLeftover:
        return QStringLiteral("不是本程序留下的临时文件，未删除");
    case LeftoverRemoval::InUse:
        return QStringLiteral("正在安装中，未删除");
    case LeftoverRemoval::NotFlushed:
        return QStringLiteral("临时文件已删除，但未能写入点读笔，请检查点读笔后再拔出！");
    case LeftoverRemoval::Failed:
        break;
    }
    return QStringLiteral("删除临时文件失败！");
}

// Lists at most ten shared packages, so the question stays on screen. When there are more, one
// line gives the full count rather than the rest: with 14 shared, ten are listed and the count
// line says 14.
QString sharedWarning(SharedChange change, const QString& number, const BookList& shared)
{
    // A long list would push the question off the screen.
    constexpr qsizetype Listed = 10;
    QString changed;
    switch (change) {
    case SharedChange::Removal:
        changed = QStringLiteral("删除");
        break;
    case SharedChange::Renumber:
        changed = QStringLiteral("改贴号");
        break;
    }
    QStringList lines {
        QStringLiteral("以下共享点读包指向贴号 %1 的点读包，%2后将无法播放：").arg(number, changed)
    };
    // first(min) keeps a shorter list from being read past its end.
    for (const ListData& row : shared.first(std::min(shared.size(), Listed)))
        lines.append(QStringLiteral("%1  %2").arg(row.stat, row.name));
    if (shared.size() > Listed)
        lines.append(QStringLiteral("等 %1 个").arg(shared.size()));
    lines.append(QStringLiteral("仍要继续吗？"));
    return lines.join(QLatin1Char('\n'));
}

QString textOf(const StickerChangeResult& result)
{
    // An invalid change is explained by its check result through that check's textOf.
    switch (result.outcome) {
    case StickerChangeOutcome::Done:
        return {};
    case StickerChangeOutcome::Invalid:
        return textOf(result.check);
    case StickerChangeOutcome::Shared:
        return AppText::StickerShared;
    case StickerChangeOutcome::Exists:
        return AppText::StickerExists;
    case StickerChangeOutcome::OldNameKept:
        return AppText::StickerOldNameKept;
    case StickerChangeOutcome::Failed:
        break;
    }
    return AppText::StickerFailed;
}

QString textOf(PackageFolder::Problem problem)
{
    // None and NoVolume both give empty text.
    switch (problem) {
    case PackageFolder::Problem::None:
    case PackageFolder::Problem::NoVolume:
        break;
    case PackageFolder::Problem::Missing:
        return AppText::FolderMissing;
    case PackageFolder::Problem::NotFolder:
        return AppText::FolderNotFolder;
    case PackageFolder::Problem::Link:
        return AppText::FolderLink;
    case PackageFolder::Problem::OtherVolume:
        return AppText::FolderOtherVolume;
    case PackageFolder::Problem::Unreadable:
        return AppText::FolderUnreadable;
    }
    return {};
}

QString textOf(BackupProblem problem)
{
    switch (problem) {
    case BackupProblem::None:
        return {};
    case BackupProblem::OtherPen:
        return AppText::BackupOtherPen;
    case BackupProblem::NotBackup:
        return AppText::BackupNotBackup;
    case BackupProblem::BadManifest:
        return AppText::BackupBadManifest;
    case BackupProblem::NoPen:
        return AppText::BackupNoPen;
    case BackupProblem::NoSpace:
        return AppText::BackupNoSpace;
    case BackupProblem::PenGone:
        return AppText::BackupPenGone;
    case BackupProblem::ListingIncomplete:
        return AppText::BackupListingIncomplete;
    case BackupProblem::FolderMissing:
        return AppText::BackupFolderMissing;
    case BackupProblem::FolderOnPen:
        return AppText::BackupFolderOnPen;
    case BackupProblem::Failed:
        break;
    }
    return AppText::BackupFailed;
}

QString textOf(TransferProblem problem)
{
    switch (problem) {
    case TransferProblem::None:
        return {};
    case TransferProblem::NoPen:
        return AppText::TransferNoPen;
    case TransferProblem::NoSpace:
        return AppText::TransferNoSpace;
    case TransferProblem::PenGone:
        return AppText::TransferPenGone;
    case TransferProblem::SourcePenGone:
        return AppText::TransferSourcePenGone;
    case TransferProblem::LeftBehind:
        return InstallText::LeftBehind;
    case TransferProblem::BackupDamaged:
        return AppText::TransferBackupDamaged;
    case TransferProblem::Failed:
        break;
    }
    return AppText::TransferFailed;
}

QString textOf(JobRefusal refusal)
{
    // A cancel gives empty text here; setFailureText shows the cancelled text for it itself.
    switch (refusal) {
    case JobRefusal::Cancelled:
        return {};
    case JobRefusal::EjectPending:
        return AppText::EjectPending;
    case JobRefusal::OtherPen:
    case JobRefusal::PenGone:
        break;
    }
    // Another pen where this one was is this one pulled out, as far as its work goes.
    return AppText::Unplugged;
}

QString textOf(BackupListing listing)
{
    switch (listing) {
    case BackupListing::Ok:
        return {};
    case BackupListing::NoManifest:
    case BackupListing::Empty:
        return AppText::BackupNone;
    case BackupListing::Unreadable:
        break;
    }
    return AppText::BackupBadManifest;
}

QString textOf(FilesystemVerdict verdict)
{
    switch (verdict) {
    case FilesystemVerdict::Clean:
        return AppText::FilesystemClean;
    case FilesystemVerdict::Damaged:
        return AppText::FilesystemDamaged;
    case FilesystemVerdict::Repaired:
        return AppText::FilesystemRepaired;
    case FilesystemVerdict::NotRepaired:
        return AppText::FilesystemNotRepaired;
    case FilesystemVerdict::ServiceMissing:
        return AppText::FilesystemNoService;
    case FilesystemVerdict::NotAuthorised:
        return AppText::FilesystemNotAuthorised;
    case FilesystemVerdict::Busy:
        return AppText::FilesystemBusy;
    case FilesystemVerdict::Failed:
        break;
    }
    return AppText::FilesystemFailed;
}

QString textOf(const FilesystemCheckReport& report)
{
    // When a pen was unmounted for the check and not mounted again, a second line says so.
    if (report.unmounted && !report.remounted)
        return textOf(report.result) + QLatin1Char('\n') + AppText::FilesystemNotMounted;
    return textOf(report.result);
}

QString textOf(const CopiedPackage& package)
{
    // Shows name → target only when the package was copied under another name.
    return package.target == package.name ? package.target
                                          : package.name + QStringLiteral(" → ") + package.target;
}

QString textOf(const SkippedPackage& package)
{
    // A skipped package shows its shared target only when it has one.
    if (package.sharedTarget.isEmpty())
        return package.name;
    return QStringLiteral("%1（共享教材的 %2 没有按原贴号复制）").arg(package.name, package.sharedTarget);
}

QStringList textsOf(const QList<CopiedPackage>& packages)
{
    QStringList texts;
    for (const CopiedPackage& package : packages)
        texts.append(textOf(package));
    return texts;
}

QStringList textsOf(const QList<SkippedPackage>& packages)
{
    QStringList texts;
    for (const SkippedPackage& package : packages)
        texts.append(textOf(package));
    return texts;
}

// Both sizes go through humanSize.
QString freeSpaceText(const VolumeUsage& usage)
{
    return QStringLiteral("可用 %1，共 %2").arg(humanSize(usage.available), humanSize(usage.total));
}

// Joins the serial, or a placeholder when there is none, with the label and free space; an
// unmounted pen shows neither, and the free space appears only when usage is known.
QString penDetails(const PenRecord& pen, const QString& volumePath, const QString& label,
    const std::optional<VolumeUsage>& usage)
{
    QStringList parts;
    const QString serial = pen.serialText();
    parts.append(QStringLiteral("序列号：%1").arg(serial.isEmpty() ? QStringLiteral("（无）") : serial));
    if (volumePath.isEmpty()) {
        parts.append(QStringLiteral("未挂载"));
    } else {
        parts.append(volumeLabelLine(label));
        if (usage)
            parts.append(freeSpaceText(*usage));
    }
    return parts.join(QStringLiteral("，"));
}

QString volumeLabelLine(const QString& label) { return QStringLiteral("卷标：%1").arg(label); }

// The problem and the cancel notice come first, then a count line that is always present, then a
// list line for each list that is not empty, all joined by line breaks.
QString backupSummary(const BackupReport& report)
{
    QStringList lines;
    if (report.problem != BackupProblem::None)
        lines.append(textOf(report.problem));
    if (report.cancelled)
        lines.append(AppText::Cancelled);
    if (report.incremental)
        lines.append(QStringLiteral("该文件夹里已有这支点读笔的备份：只复制了新的和有改动的文件。"));
    lines.append(QStringLiteral("已备份 %1 个，未改动 %2 个，失败 %3 个。")
                     .arg(report.copied.size())
                     .arg(report.unchanged.size())
                     .arg(report.failed.size()));
    if (!report.copied.isEmpty())
        lines.append(QStringLiteral("已备份：") + report.copied.join(QStringLiteral("，")));
    if (!report.failed.isEmpty())
        lines.append(QStringLiteral("失败：") + report.failed.join(QStringLiteral("，")));
    if (!report.unreadable.isEmpty())
        lines.append(
            QStringLiteral("点读笔上读不出来，未备份：") + report.unreadable.join(QStringLiteral("，")));
    if (!report.notCopied.isEmpty())
        lines.append(
            QStringLiteral("不是点读包文件，未备份：") + report.notCopied.join(QStringLiteral("，")));
    return lines.join(QLatin1Char('\n'));
}

QString refusedLine(const QStringList& refused)
{
    return QStringLiteral("不是点读包文件，未复制：") + refused.join(QStringLiteral("，"));
}

// Same layout as backupSummary; the refused files, which were never offered to the copy, come last
// through refusedLine.
QString transferSummary(const TransferReport& report, const QStringList& refused)
{
    QStringList lines;
    if (report.problem != TransferProblem::None)
        lines.append(textOf(report.problem));
    if (report.cancelled)
        lines.append(AppText::Cancelled);
    lines.append(QStringLiteral("已复制 %1 个，跳过 %2 个，失败 %3 个。")
                     .arg(report.restored.size())
                     .arg(report.skipped.size())
                     .arg(report.failed.size()));
    // Books the pen holds already are counted apart, never copied a second time.
    if (!report.alreadyThere.isEmpty())
        lines.append(QStringLiteral("点读笔上已有，未重复复制 %1 个：").arg(report.alreadyThere.size())
            + textsOf(report.alreadyThere).join(QStringLiteral("，")));
    if (!report.restored.isEmpty())
        lines.append(QStringLiteral("已复制：") + textsOf(report.restored).join(QStringLiteral("，")));
    if (!report.skipped.isEmpty())
        lines.append(QStringLiteral("跳过：") + textsOf(report.skipped).join(QStringLiteral("，")));
    if (!report.failed.isEmpty())
        lines.append(QStringLiteral("失败：") + report.failed.join(QStringLiteral("，")));
    if (!report.damaged.isEmpty())
        lines.append(QStringLiteral("备份文件已损坏，未恢复 %1 个：").arg(report.damaged.size())
            + report.damaged.join(QStringLiteral("，")));
    // A run that stopped, or never began, names what it did not reach, apart from what failed.
    if (!report.notAttempted.isEmpty())
        lines.append(QStringLiteral("未复制 %1 个：").arg(report.notAttempted.size())
            + report.notAttempted.join(QStringLiteral("，")));
    if (!refused.isEmpty())
        lines.append(refusedLine(refused));
    return lines.join(QLatin1Char('\n'));
}

QString backupTask(const QString& serial, const QString& folder)
{
    return QStringLiteral("正在备份点读笔 %1 到 %2").arg(serial, folder);
}

QString restoreTask(const QString& folder, const QString& serial)
{
    return QStringLiteral("正在从 %1 恢复到点读笔 %2").arg(folder, serial);
}

// The count goes in through a separate arg call, so a % in the serial cannot be taken for a
// placeholder.
QString copyTask(qsizetype count, const QString& serial)
{
    return QStringLiteral("正在复制 %1 个点读包到点读笔 %2").arg(count).arg(serial);
}

QString copyQuestion(qsizetype count) { return QStringLiteral("把选中的 %1 个点读包复制到：").arg(count); }

QString moveChoice(const QString& name) { return QStringLiteral("改为 %1").arg(name); }

QString choiceName(const QString& name) { return QStringLiteral("%1 的处理").arg(name); }

// number and asked fill the placeholders. For StartDiffers, textOf(SetItemReport) passes the pen's
// start sticker in asked. Unreadable and Damaged share one text.
QString textOf(PlanReason reason, const QString& number, const QString& asked)
{
    switch (reason) {
    case PlanReason::None:
        return {};
    case PlanReason::NumberTaken:
        return QStringLiteral("贴号 %1 已被其他点读包占用，未安装").arg(number);
    case PlanReason::TakenInSet:
        return QStringLiteral("贴号 %1 已分给这次的另一个点读包，未安装").arg(number);
    case PlanReason::AlreadyAtOther:
        return QStringLiteral("点读笔上已有此点读包，贴号是 %1，不是要的 %2；未安装").arg(number, asked);
    case PlanReason::StartDiffers:
        return QStringLiteral("点读笔上已有此点读包（贴号 %1），但起始贴号是 %2，不是要的；请先在主窗口改好起始贴号")
            .arg(number, asked);
    case PlanReason::NoFreeNumber:
        return SetText::NoFreeNumber;
    case PlanReason::OutOfRange:
        return SetText::OutOfRange;
    case PlanReason::NoSpace:
        return InstallText::NoSpace;
    case PlanReason::SpaceUnknown:
        return SetText::SpaceUnknown;
    case PlanReason::SharedTargetMoved:
        return SetText::SharedTargetMoved;
    case PlanReason::CannotMove:
        return SetText::CannotMove;
    case PlanReason::Duplicate:
        return SetText::Duplicate;
    case PlanReason::Unreadable:
    case PlanReason::Damaged:
        return SetText::SourceUnreadable;
    case PlanReason::TooShort:
        return textOf(InstallResult::TooShort);
    }
    return {};
}

namespace {

// Plan gives empty text, because a plan failure is explained by its PlanReason instead. Both
// source faults share one text. A refusal that was a cancel shows the cancelled text, since
// textOf(JobRefusal) gives none for it.
QString setFailureText(SetFailure failure, InstallResult install, JobRefusal refusal, PackageFolder::Problem folder)
{
    switch (failure) {
    case SetFailure::None:
    case SetFailure::Plan:
        return {};
    case SetFailure::Install:
        if (install == InstallResult::SourceUnreadable || install == InstallResult::SourceDamaged)
            return SetText::SourceUnreadable;
        return textOf(install);
    case SetFailure::Refused:
        if (refusal == JobRefusal::Cancelled)
            return InstallText::Cancelled;
        return textOf(refusal);
    case SetFailure::NotMounted:
        return AppText::NoVolume;
    case SetFailure::PackageFolder:
        return textOf(folder);
    case SetFailure::NotReached:
        return SetText::NotReached;
    case SetFailure::Cancelled:
        return InstallText::Cancelled;
    }
    return {};
}

// Where a pen's number differs from the one the book has on the other pens.
QString differsNote(const SetItemReport& item)
{
    // common is set only where this pen's number differs from the other pens'.
    return item.common.isEmpty() ? QString() : QStringLiteral("（其他点读笔上是 %1）").arg(item.common);
}

}

QString textOf(const SetItemReport& item)
{
    // Successful outcomes are described directly. A move names the number that was taken, which is
    // common when it is set and asked otherwise, then the number used.
    switch (item.outcome) {
    case SetOutcome::Installed:
        return SetText::Installed + differsNote(item);
    case SetOutcome::AlreadyThere:
        return SetText::AlreadyThere + differsNote(item);
    case SetOutcome::Moved:
        return QStringLiteral("贴号 %1 已被其他点读包占用，已安装到贴号 %2")
            .arg(item.common.isEmpty() ? item.asked : item.common, item.number);
    case SetOutcome::Replaced:
        return QStringLiteral("已替换贴号 %1 上原有的点读包").arg(item.number);
    case SetOutcome::Skipped:
    case SetOutcome::Failed:
        break;
    }
    // A differing start sticker is explained with the sticker the pen has.
    if (item.reason == PlanReason::StartDiffers)
        return textOf(item.reason, item.number, item.start);
    if (item.failure == SetFailure::Plan || item.reason == PlanReason::Duplicate)
        return textOf(item.reason, item.number, item.asked);
    // The item has no folder, so None is passed; empty text falls back to the general failure
    // text.
    const QString why = setFailureText(item.failure, item.install, item.refusal, PackageFolder::Problem::None);
    return why.isEmpty() ? InstallText::Failed : why;
}

QString textOf(const SetPenReport& pen)
{
    // A pen without room states only its reason, with no numbers.
    if (pen.problem == SetFailure::Plan)
        return textOf(pen.reason, {}, {});
    return setFailureText(pen.problem, pen.install, pen.refusal, pen.folder);
}

QString kindText(const QString& extension)
{
    const PackageKind* kind = packageKindOfExtension(extension);
    // Uses the kind's label without its last character; an unknown extension gives empty text.
    return kind ? kind->label.chopped(1) : QString();
}

QByteArray setReportCsv(const QList<SetPenReport>& pens)
{
    QList<ReportCsv::Row> rows;
    // One row per item of every pen, with the pen's serial and label repeated on each row.
    for (const SetPenReport& pen : pens)
        for (const SetItemReport& item : pen.items)
            rows.append({ pen.serial, pen.volumeLabel, item.package, item.title, kindText(item.extension),
                item.number, item.start, textOf(item) });
    return ReportCsv::reportCsv(rows);
}

QString chosenPackagesText(qsizetype count) { return QStringLiteral("已选择 %1 个点读包").arg(count); }

QString backupChosenText(const QString& serial, qsizetype count)
{
    return QStringLiteral("点读笔 %1 的备份，%2 个点读包").arg(serial).arg(count);
}

QString penRowText(const QString& serial, const QString& label)
{
    return label.isEmpty() ? serial : serial + QStringLiteral("  ") + volumeLabelLine(label);
}

QString setInstallingText(int n, int m, const QString& package)
{
    // Each count goes in through its own arg call, then the package name.
    return QStringLiteral("正在安装第 %1 个，共 %2 个：%3").arg(n).arg(m).arg(package);
}

QString setPenSummary(const SetPenReport& pen)
{
    int installed = 0;
    int there = 0;
    int moved = 0;
    int failed = 0;
    QStringList lines;
    // A detail line shows the title, or the package name when the title is empty, followed by the
    // item's text.
    const auto line = [&lines](const SetItemReport& item) {
        lines.append(QStringLiteral("  %1：%2").arg(item.title.isEmpty() ? item.package : item.title, textOf(item)));
    };
    for (const SetItemReport& item : pen.items) {
        switch (item.outcome) {
        case SetOutcome::Installed:
            ++installed;
            // Installed and AlreadyThere get a detail line only when the number differs from the
            // other pens'.
            if (!item.common.isEmpty())
                line(item);
            break;
        case SetOutcome::AlreadyThere:
            ++there;
            if (!item.common.isEmpty())
                line(item);
            break;
        case SetOutcome::Moved:
        case SetOutcome::Replaced:
            ++moved;
            line(item);
            break;
        case SetOutcome::Skipped:
        case SetOutcome::Failed:
            // A book given twice is neither counted nor listed.
            if (item.reason == PlanReason::Duplicate)
                break;
            ++failed;
            line(item);
            break;
        }
    }
    const QString name = pen.volumeLabel.isEmpty() ? pen.serial
                                                   : QStringLiteral("%1（%2）").arg(pen.serial, pen.volumeLabel);
    // The head line carries the four counts, followed by the pen's own reason when there is one,
    // and goes above the detail lines.
    QString head = QStringLiteral("%1：已安装 %2 个，已有 %3 个，改贴号 %4 个，失败 %5 个")
                       .arg(name)
                       .arg(installed)
                       .arg(there)
                       .arg(moved)
                       .arg(failed);
    if (const QString why = textOf(pen); !why.isEmpty())
        head += QStringLiteral("。") + why;
    lines.prepend(head);
    return lines.join(QLatin1Char('\n'));
}

QString setPenPlanText(const SetPenReport& pen)
{
    QStringList lines;
    lines.append(pen.volumeLabel.isEmpty() ? pen.serial : QStringLiteral("%1（%2）").arg(pen.serial, pen.volumeLabel));
    if (const QString why = textOf(pen); !why.isEmpty())
        lines.append(QStringLiteral("  ") + why);
    for (const SetItemReport& item : pen.items) {
        const QString name = item.title.isEmpty() ? item.package : item.title;
        // A plain install shows the number planned; any other item uses its full text.
        const QString what = item.outcome == SetOutcome::Installed && item.common.isEmpty()
            ? QStringLiteral("将安装到贴号 %1").arg(item.number)
            : textOf(item);
        lines.append(QStringLiteral("  %1：%2").arg(name, what));
    }
    return lines.join(QLatin1Char('\n'));
}

// Tells the user where the report was saved.
QString reportSavedText(const QString& path) { return QStringLiteral("报告已保存到 %1").arg(path); }
