/*
 * Maps install results and sticker checks onto the InstallText strings, and builds the messages
 * that need a file name, a count or a sticker number filled in.
 */
#include "InstallTexts.h"

QString textOf(InstallResult result)
{
    switch (result) {
    case InstallResult::Installed:
        return {};
    case InstallResult::NoSpace:
        return InstallText::NoSpace;
    case InstallResult::TargetExists:
        return InstallText::Exists;
    case InstallResult::TooShort:
        return InstallText::TooShort;
    case InstallResult::LeftBehind:
        return InstallText::LeftBehind;
    case InstallResult::Cancelled:
        return InstallText::Cancelled;
    // The dialog's source is the file the user just chose; its own words stay as they were.
    case InstallResult::SourceUnreadable:
    case InstallResult::SourceDamaged:
    case InstallResult::Failed:
        break;
    }
    // The three source and general failures all get the general failure text, as does any value
    // outside the listed cases.
    return InstallText::Failed;
}

QString textOf(StickerCheck check)
{
    switch (check) {
    case StickerCheck::Valid:
        break;
    case StickerCheck::BookNotDigits:
        return InstallText::BookNotDigits;
    case StickerCheck::StartNotDigits:
        return InstallText::StartNotDigits;
    case StickerCheck::BookNotThree:
        return InstallText::BookNotThree;
    case StickerCheck::StartNotFour:
        return InstallText::StartNotFour;
    }
    // Valid leaves the switch and gets the empty string, meaning nothing to say.
    return {};
}

QString refusedFilesMessage(const QStringList& refused)
{
    if (refused.isEmpty())
        return {};
    if (refused.size() == 1)
        return QStringLiteral("“%1”不是点读包或故事包（.dab、.dsb），无法安装！").arg(refused.first());
    // With several refused files only the first is named and the count covers all of them: "a.txt"
    // and "b.doc" give “a.txt”等2个文件….
    return QStringLiteral("“%1”等%2个文件不是点读包或故事包（.dab、.dsb），无法安装！")
        .arg(refused.first())
        .arg(refused.size());
}

QString alreadyInstalledText(const QString& number)
{
    return QStringLiteral("这本书已经装在点读笔上（贴号 %1），仍要安装请按“安装”。").arg(number);
}

QString openFilesQuestion(qsizetype count) { return QStringLiteral("把这 %1 个点读包装到：").arg(count); }
