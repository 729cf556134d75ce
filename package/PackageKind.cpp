/*
 * Holds the fixed table of package kinds and looks kinds up by extension letters or by row flag.
 * It also checks package file names, decides which start sticker field a listed row keeps, and
 * splits shared titles at their "ATT" tag.
 */
#include "PackageKind.h"

#include "AsciiCase.h"

#include <algorithm>
#include <span>

namespace {

std::span<const PackageKind> kinds()
{
    // Built once, on first use. Only the ".dar" row has startSticker set.
    static const PackageKind table[] = {
        { ExtSelfMade, QStringLiteral("D"), QStringLiteral("dab"), QStringLiteral("自制-"), true },
        { ExtSmart, QStringLiteral("S"), QStringLiteral("dab"), QStringLiteral("智能-"), false },
        { ExtStory, QStringLiteral("O"), QStringLiteral("dsb"), QStringLiteral("故事-"), false },
        { ExtStudyAid, QStringLiteral("C"), QStringLiteral("dcb"), QStringLiteral("教辅-"), false },
    };
    return table;
}

constexpr QLatin1String SharedTitleTag("ATT");

}

std::span<const PackageKind> packageKinds() { return kinds(); }

const PackageKind* packageKindOfLetters(QStringView letters)
{
    // No character but an ASCII letter lowercases to a letter of these extensions, so FAT's rule
    // and Unicode's agree here.
    const auto same = [](QChar c, QChar letter) { return asciiLower(c.unicode()) == letter.unicode(); };
    if (letters.size() != 3)
        return nullptr;
    for (const PackageKind& kind : kinds()) {
        // Indices 1 to 3 skip the dot of the table's lower-case extension. Example: "DAR" lowers
        // to "dar" and matches ".dar".
        if (same(letters[0], kind.extension[1]) && same(letters[1], kind.extension[2])
            && same(letters[2], kind.extension[3]))
            return &kind;
    }
    return nullptr;
}

const PackageKind* packageKindOfExtension(QStringView extension)
{
    if (extension.size() != 4 || extension[0] != QLatin1Char('.'))
        return nullptr;
    return packageKindOfLetters(extension.mid(1));
}

bool isPackageFileName(QStringView name)
{
    const auto numberLike = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
    };
    // Example: "004.DAR" and "a1b.das" pass. "004.dar~" fails on its length, and "004.dcb" fails
    // because no kind has that extension.
    return name.size() == 7 && std::all_of(name.begin(), name.begin() + 3, numberLike)
        && packageKindOfExtension(name.mid(3));
}

const PackageKind* packageKindOfFlag(QStringView flag)
{
    for (const PackageKind& kind : kinds()) {
        // Flags compare exactly, so FlagShared "E", which has no row, gives null.
        if (kind.flag == flag)
            return &kind;
    }
    return nullptr;
}

bool keepsStartSticker(const QString& extension)
{
    // The comparison is exact and case-sensitive, so the extension has to arrive in lower case.
    return std::ranges::any_of(
        kinds(), [&](const PackageKind& kind) { return kind.startSticker && kind.extension == extension; });
}

StartStickerField startStickerFieldOf(const QString& flag, const QString& type)
{
    const PackageKind* kind = packageKindOfFlag(flag);
    if (!kind || !kind->startSticker)
        return StartStickerField::None;
    // Example: flag "D" with type "dab" gives Plain, with "unb" gives Masked, and with anything
    // else gives None. Any other flag gives None.
    if (type == kind->type)
        return StartStickerField::Plain;
    if (type == TypeUnb)
        return StartStickerField::Masked;
    return StartStickerField::None;
}

bool isSharedTitle(QStringView title) { return title.startsWith(SharedTitleTag); }

// Example: "ATT004" gives "004". The tag is not checked here.
QString sharedTargetOid(const QString& title) { return title.mid(SharedTitleTag.size()); }
