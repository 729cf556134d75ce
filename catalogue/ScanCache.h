#pragma once

#include "FileTimes.h"

#include <QHash>
#include <QString>

#include <sys/stat.h>

// What a rescan compares, without opening an entry, to know that it is the file read before:
// name (the cache's key), size and modification time, with the inode and ctime as well. On vfat
// the inode number is made up per mount and whenever the inode is read again, and ctime is the
// creation time; neither can make a changed entry look unchanged, they only cost a read more.
// On ext4 and tmpfs ctime also catches a write whose modification time was set back.
struct EntryStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    bool operator==(const EntryStamp&) const = default;
};
EntryStamp stampOf(const struct stat& info);

// The titles a scan read from a pen's package folder, by path relative to the folder and the
// stamp the entry had, so that a rescan opens only entries that changed. It belongs to one pen
// and is used by one scan at a time (the pen's job thread); the session drops it when the pen
// goes or another pen answers at its volume.
class ScanCache {
public:
    // Far more entries than a pen's folder holds packages; what is beyond is read every time.
    static constexpr qsizetype Limit = 8192;
    // An entry is kept only once its time is this far behind the clock at the start of the scan
    // (FileTimes.h says why).
    static constexpr qint64 SettleNs = FileTimeSettleNs;

    // The title read from `relative` when it had `stamp`; null when there is none.
    const QString* find(const QString& relative, const EntryStamp& stamp) const;
    qsizetype size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    void clear() { m_entries.clear(); }

private:
    struct Entry {
        EntryStamp stamp;
        QString title;
    };

public:
    // One scan's entries, collected beside the cache and put in place at its end.
    class Update {
    public:
        explicit Update(ScanCache& cache);
        // A title this scan has kept already (the target of a shared package is read twice).
        const QString* find(const QString& relative, const EntryStamp& stamp) const;
        // Keeps a title found in the cache.
        void keep(const QString& relative, const EntryStamp& stamp, const QString& title);
        // Keeps a title just read, unless the entry may still change unseen.
        void read(const QString& relative, const EntryStamp& stamp, const QString& title);
        // A complete listing replaces the cache, so that it holds no name gone from the folder;
        // one cut short adds what it read to the rest.
        void commit(bool complete);

    private:
        ScanCache& m_cache;
        qint64 m_startNs;
        QHash<QString, Entry> m_next;
    };

private:
    QHash<QString, Entry> m_entries;
};
