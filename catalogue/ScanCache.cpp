/*
 * Turns a stat result into the stamp a rescan compares, and keeps scanned titles by relative path.
 * An Update collects one scan's entries in its own table and answers lookups from that table only.
 * Its commit either replaces the cache whole or merges the entries in under the size limit.
 */
#include "ScanCache.h"

#include <ctime>

namespace {
qint64 nanoseconds(const struct timespec& time) { return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }
}

EntryStamp stampOf(const struct stat& info)
{
    return { quint64(info.st_dev), quint64(info.st_ino), qint64(info.st_size), nanoseconds(info.st_mtim),
        nanoseconds(info.st_ctim) };
}

const QString* ScanCache::find(const QString& relative, const EntryStamp& stamp) const
{
    const auto entry = m_entries.constFind(relative);
    return entry != m_entries.cend() && entry->stamp == stamp ? &entry->title : nullptr;
}

ScanCache::Update::Update(ScanCache& cache)
    : m_cache(cache)
{
    m_startNs = realTimeNs();
}

const QString* ScanCache::Update::find(const QString& relative, const EntryStamp& stamp) const
{
    const auto entry = m_next.constFind(relative);
    return entry != m_next.cend() && entry->stamp == stamp ? &entry->title : nullptr;
}

void ScanCache::Update::keep(const QString& relative, const EntryStamp& stamp, const QString& title)
{
    // At the limit only names already held may be overwritten; a new name is dropped and will be
    // read again on the next scan.
    if (m_next.size() >= Limit && !m_next.contains(relative))
        return;
    m_next.insert(relative, { stamp, title });
}

void ScanCache::Update::read(const QString& relative, const EntryStamp& stamp, const QString& title)
{
    // An entry whose modification time is not yet far enough behind the time taken when the Update
    // was built is not kept, so it is read again next scan.
    if (!settledAt(stamp.modifiedNs, m_startNs))
        return;
    keep(relative, stamp, title);
}

void ScanCache::Update::commit(bool complete)
{
    if (complete) {
        m_cache.m_entries = std::move(m_next);
        return;
    }
    for (auto entry = m_next.cbegin(); entry != m_next.cend(); ++entry) {
        if (m_cache.m_entries.size() < Limit || m_cache.m_entries.contains(entry.key()))
            m_cache.m_entries.insert(entry.key(), entry.value());
    }
}
