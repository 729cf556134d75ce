/*
 * Searches a device registry tree depth-first for a mass-storage interface whose location ID
 * matches the one asked for. Below that interface it collects vendor, product and revision from
 * logical-unit nodes and the BSD name from media nodes, and builds a PenRecord only for the
 * expected vendor. findPen clears m_found, walks the tree and hands over the result, and
 * findLocationID also stores that result with the pen host. Each recursion level walks its own
 * siblings through the iterator passed in.
 */
#include "PenLookup.h"

#include "Log.h"
#include "PenHost.h"
#include "PenRecord.h"

namespace {
const QString PenVendor = QStringLiteral("vorna");

QByteArray text(const QString& value) { return value.toUtf8(); }
}

PenLookup::PenLookup(const DeviceRegistry& registry, VolumePathResolver volumePath)
    : m_registry(registry)
    , m_volumePath(std::move(volumePath))
{
}

// Returns the found pen's BSD name, or an empty string. The record is stored only when a pen host
// exists.
QString PenLookup::findLocationID(quint32 wanted)
{
    const std::optional<PenRecord> record = findPen(wanted);
    if (!record)
        return {};
    if (PenHost* host = penHost())
        host->storePen(*record);
    return record->bsdName;
}

std::optional<PenRecord> PenLookup::findPen(quint32 wanted)
{
    // Cleared so that a result from an earlier search cannot be returned.
    m_found.reset();
    const std::optional<QString> root = m_registry.root();
    if (!root) {
        // Without a device tree no pen can be found; the program goes on without.
        logErr("findLocationID: no device registry at %s, no pen can be recognised.\n",
            text(m_registry.location()).constData());
        return {};
    }
    loopFindID(nullptr, *root, wanted);
    // Takes the result and leaves m_found empty for the next search.
    return std::exchange(m_found, std::nullopt);
}

void PenLookup::loopFindID(RegistryIterator* siblings, const QString& entry, quint32 wanted)
{
    QString current = entry;
    while (!current.isEmpty()) {
        // The next sibling is fetched before descending, because the children use an iterator of
        // their own. At the root `siblings` is null, so only `entry` itself is walked.
        const QString nextSibling = siblings ? siblings->next() : QString();
        RegistryIterator children(m_registry.children(current));
        const QString firstChild = children.next();

        if (m_registry.className(current) == RegistryClass::MassStorageInterface) {
            const QVariant value = m_registry.property(current, RegistryKey::LocationID);
            // Read as a signed 32-bit number and compared bit for bit.
            const quint32 found = value.isValid() ? quint32(value.toLongLong()) : 0;
            logOut("Location ID:0x%x, 0x%x\n", found, wanted);
            if (found == wanted) {
                // Neither this interface's subtree nor its later siblings are visited; the
                // caller goes on with the parent's later siblings.
                identifyPen(firstChild);
                return;
            }
        }
        // Recurses into the children and then moves on to the next sibling.
        loopFindID(&children, firstChild, wanted);
        current = nextSibling;
    }
}

void PenLookup::ReadUnitAndMedia(Identification& collected, RegistryIterator* siblings, const QString& entry)
{
    QString current = entry;
    while (!current.isEmpty()) {
        const QString nextSibling = siblings ? siblings->next() : QString();
        RegistryIterator children(m_registry.children(current));
        const QString firstChild = children.next();
        const QString className = m_registry.className(current);

        // The whole disk of a partitioned pen is passed over; its partition carries the volume.
        if (className == RegistryClass::Media
            && m_registry.property(current, RegistryKey::Content)
                    .toString()
                    .compare(MediaContent::MBR, Qt::CaseInsensitive)
                != 0) {
            // A later matching media node overwrites the name, so the last one found in walk order
            // wins; a node whose content is MBR is skipped.
            collected.bsdName = m_registry.property(current, RegistryKey::BSDName).toString();
            logErr("BSD Name: %s\n", text(collected.bsdName).constData());
        }
        // A later logical unit likewise overwrites the vendor, product and revision.
        if (className == RegistryClass::LogicalUnit) {
            logOut("Device's name = %s\n", text(m_registry.name(current)).constData());
            collected.vendor = m_registry.property(current, RegistryKey::Vendor).toString();
            logErr("Vendor: %s\n", text(collected.vendor).constData());
            collected.product = m_registry.property(current, RegistryKey::Product).toString();
            logErr("Product: %s\n", text(collected.product).constData());
            collected.revision = m_registry.property(current, RegistryKey::Revision).toString();
            logErr("Version: %s\n", text(collected.revision).constData());
        }
        ReadUnitAndMedia(collected, &children, firstChild);
        current = nextSibling;
    }
}

void PenLookup::identifyPen(const QString& firstChildOfInterface)
{
    logOut("Find Location USB Device\n");
    Identification collected;
    ReadUnitAndMedia(collected, nullptr, firstChildOfInterface);
    // Needs a BSD name and an exact, case-sensitive vendor match; otherwise m_found stays empty.
    if (collected.vendor.isEmpty() || collected.bsdName.isEmpty() || collected.vendor != PenVendor)
        return;

    // Without a resolver, ReadProductIni is given an empty volume path.
    const QString volume = m_volumePath ? m_volumePath(collected.bsdName) : QString();
    m_found = BuildPenRecord(
        collected.vendor, collected.product, collected.revision, collected.bsdName, ReadProductIni(volume));
}
