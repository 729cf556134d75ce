#pragma once

#include "FileHash.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class PackageFolder;

// The manifest of a backup folder, "penshelf-backup.json" beside the package files:
//   { "format": 1, "serial": "...", "date": "2026-12-10T19:30:00Z",
//     "files": [ { "name": "012.dar", "title": "...", "size": 1234, "sha256": "<64 hex>",
//                  "check": "quick", "mtime": "<ns>", "header": "<64 hex>", "copyMtime": "<ns>" } ] }
// "name" is the installed file name, "title" the package's own title field, "size" in bytes,
// "sha256" of the whole file as it is on the pen (header included). A file is listed only once
// it is complete in the folder. The last four say what the next run's quick check compares (see
// BackupEntry); a manifest without them is read, its files then get the hash check once.
inline const QString ManifestFileName = QStringLiteral("penshelf-backup.json");

// A manifest is read whole into memory. Every book sticker number of every package kind, with
// the longest titles escaped, takes less than 4 MiB; anything larger is no manifest of ours.
constexpr qint64 MaxManifestBytes = 8 * 1024 * 1024;
// The largest size an entry may give: exact in a JSON number (a double), and the entries of a
// manifest added up stay far inside qint64.
constexpr qint64 MaxEntrySize = qint64(1) << 53;

// How a backed-up file was last found the same as on the pen.
enum class EntryCheck {
    None, // no record for a quick check (an older manifest): the next run hashes the file
    Quick, // size, modification time and header bytes as recorded, nothing read
    Hash, // read whole and hashed
};

struct BackupEntry {
    QString name;
    QString title;
    qint64 size = 0;
    QString sha256; // lower-case hex
    // What the next run's quick check compares, present unless `check` is None: the pen file's
    // modification time (nanoseconds since the epoch, as a decimal string: past 2^53), the
    // SHA-256 of its header bytes (the leading bytes an install writes), and the modification
    // time of the copy in the folder, which tells a copy changed on the computer.
    EntryCheck check = EntryCheck::None;
    qint64 mtime = 0;
    QString headerSha256 = {};
    qint64 copyMtime = 0;
    bool operator==(const BackupEntry&) const = default;
};

// Where `find` looks names up: built from `files` when first asked. It keeps a shared copy of
// the list it was built from, so any change to `files` detaches the list and shows as a stale
// index. Not for two threads at once (a manifest belongs to one job).
struct BackupEntryIndex {
    QList<BackupEntry> of;
    QHash<QString, qsizetype> at;
};

struct BackupManifest {
    QString serial;
    QDateTime date;
    QList<BackupEntry> files;
    // Entries of a manifest read that were left out (no package's name, a size or hash that
    // makes no sense, a name listed twice), as the summary names them.
    QStringList skipped = {};
    mutable BackupEntryIndex index = {};

    const BackupEntry* find(const QString& name) const;

    // Reads the manifest of `folder`. Nothing when it is missing (`error` empty) or cannot be
    // read or is no backup manifest (`error` says why): a link, no regular file, larger than
    // MaxManifestBytes, no JSON, another format. Entries that are not what a backup writes are
    // left out and named in `skipped`; the others are read.
    static std::optional<BackupManifest> read(const QString& folder, QString* error = nullptr);
    static std::optional<BackupManifest> read(const PackageFolder& folder, QString* error = nullptr);
    // The manifest's bytes as `write` puts them in the folder, the entries in name order.
    QByteArray serialised() const;
    // Writes it into a new temporary file of the folder (made exclusively, never through a
    // link, named as the backup's leftovers are), flushes it and only then renames it over the
    // old manifest, which is replaced as an entry even when it is a link; the folder is flushed
    // too. On any failure the old manifest is as it was and the temporary file is gone.
    bool write(const QString& folder) const;
    bool write(const PackageFolder& folder) const;
};
