#include "PackageSpace.h"

#include <QtNumeric>

#include <algorithm>
#include <optional>

namespace {

// FAT gives a file whole clusters, one at least even when it is empty, and the directory entry
// may need a cluster of its own.
// Nothing for a size whose room is past what qint64 holds: it fits nowhere.
std::optional<qint64> spaceTaken(qint64 size, const VolumeSpace& space)
{
    const qint64 cluster = std::max<qint64>(space.cluster, 1);
    const qint64 bytes = std::max<qint64>(size, 1);
    const qint64 clusters = bytes / cluster + (bytes % cluster != 0 ? 1 : 0);
    qint64 taken = 0;
    if (qMulOverflow(clusters, cluster, &taken) || qAddOverflow(taken, cluster, &taken))
        return std::nullopt;
    return taken;
}

}

bool fitsOnVolume(qint64 size, const VolumeSpace& space)
{
    const std::optional<qint64> taken = spaceTaken(size, space);
    return taken && *taken <= space.available;
}

bool allFitOnVolume(const QList<qint64>& sizes, const VolumeSpace& space)
{
    qint64 needed = 0;
    for (const qint64 size : sizes) {
        const std::optional<qint64> taken = spaceTaken(size, space);
        if (!taken || qAddOverflow(needed, *taken, &needed))
            return false;
    }
    return needed <= space.available;
}
