#pragma once

#include <QtGlobal>

#include <ctime>

// vfat keeps modification times in steps of 2 s: a write in the same step as a read leaves size
// and time as they were. What is remembered of a file by its size and time (a rescan's titles, a
// backup's quick check) is taken as settled only once that time is this far behind the clock at
// the read; a time ahead of the clock is never settled.
inline constexpr qint64 FileTimeSettleNs = 3'000'000'000;

inline qint64 nanosecondsOf(const struct timespec& time)
{
    return qint64(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The clock file times come from, in nanoseconds since the epoch.
inline qint64 realTimeNs()
{
    struct timespec now { };
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanosecondsOf(now);
}

// Whether a file modified at `modifiedNs` can no longer change unseen by a read begun at `readNs`.
inline bool settledAt(qint64 modifiedNs, qint64 readNs) { return modifiedNs <= readNs - FileTimeSettleNs; }
