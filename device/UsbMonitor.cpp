#include "UsbMonitor.h"

#include "Log.h"
#include "PenHost.h"
#include "PenLookup.h"
#include "SysfsRegistry.h"
#include "UsbIds.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cerrno>
#include <memory>

namespace {
struct UdevDeviceDeleter {
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
using UdevDevice = std::unique_ptr<udev_device, UdevDeviceDeleter>;

bool isUsbDevice(udev_device* device)
{
    const char* type = udev_device_get_devtype(device);
    return type && qstrcmp(type, "usb_device") == 0;
}

// A sysfs attribute of the device; on failure the reason as a result code for the log.
const char* attribute(udev_device* device, const char* name, int* code)
{
    errno = 0;
    const char* value = udev_device_get_sysattr_value(device, name);
    if (!value)
        *code = errno ? errno : ENOENT;
    return value;
}

std::optional<quint16> hexAttribute(udev_device* device, const char* name, int* code)
{
    const char* value = attribute(device, name, code);
    if (!value)
        return std::nullopt;
    bool ok = false;
    const uint number = QByteArray(value).trimmed().toUInt(&ok, 16);
    if (!ok || number > 0xFFFF) {
        *code = EINVAL;
        return std::nullopt;
    }
    return quint16(number);
}

std::optional<quint32> locationAttribute(udev_device* device, int* code)
{
    const char* bus = attribute(device, "busnum", code);
    const char* devpath = bus ? attribute(device, "devpath", code) : nullptr;
    if (!devpath)
        return std::nullopt;
    bool ok = false;
    const int busNumber = QByteArray(bus).trimmed().toInt(&ok, 10);
    const auto location
        = ok ? usbLocationID(busNumber, QString::fromLatin1(QByteArray(devpath).trimmed())) : std::nullopt;
    if (!location)
        *code = EINVAL;
    return location;
}
}

// Looks at USB devices: their IDs, and for a pen model the volume lookup. One thread at a time
// uses it, so it has a udev context of its own: libudev's objects are not shared between
// threads.
class UsbMonitor::Pass {
public:
    explicit Pass(VolumePathResolver volumePath)
        : m_udev(udev_new())
        , m_lookup(m_registry, std::move(volumePath))
    {
    }
    ~Pass()
    {
        if (m_udev)
            udev_unref(m_udev);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // The pen models among `devices`, in their order; those `watched` already are passed over.
    Arrivals run(const QStringList& devices, const QStringList& watched)
    {
        Arrivals arrivals;
        for (const QString& syspath : devices) {
            // Listed at start and announced as well: it is the same arrival.
            if (watched.contains(syspath))
                continue;
            if (std::optional<Arrival> arrival = handleDevice(syspath))
                arrivals.append(std::move(*arrival));
        }
        return arrivals;
    }

private:
    std::optional<Arrival> handleDevice(const QString& syspath);

    udev* m_udev;
    SysfsRegistry m_registry;
    PenLookup m_lookup;
};

std::optional<UsbMonitor::Arrival> UsbMonitor::Pass::handleDevice(const QString& syspath)
{
    errno = 0;
    UdevDevice device(
        m_udev ? udev_device_new_from_syspath(m_udev, syspath.toLocal8Bit().constData()) : nullptr);
    if (!device) {
        // Gone again before it could be looked at.
        logErr("IOCreatePlugInInterfaceForService returned 0x%08x.\n", errno ? errno : ENODEV);
        return std::nullopt;
    }
    // On other systems the registry name of a USB device is its product string; sysfs has it
    // as `product`. Devices without one are named by their kernel name (1-1.2).
    Arrival arrival { syspath, {}, {} };
    PrivateData& data = arrival.data;
    const char* product = udev_device_get_sysattr_value(device.get(), "product");
    data.deviceName = QString::fromUtf8(product ? product : udev_device_get_sysname(device.get())).trimmed();

    int code = 0;
    const auto location = locationAttribute(device.get(), &code);
    if (!location) {
        logErr("GetLocationID returned 0x%08x.\n", code);
        return std::nullopt;
    }
    const auto vendorID = hexAttribute(device.get(), "idVendor", &code);
    if (!vendorID) {
        logErr("GetDeviceVendor returned 0x%08x.\n", code);
        return std::nullopt;
    }
    const auto productID = hexAttribute(device.get(), "idProduct", &code);
    if (!productID) {
        logErr("GetDeviceProduct returned 0x%08x.\n", code);
        return std::nullopt;
    }
    data.locationID = *location;
    if (!isPenModel(*vendorID, *productID))
        return std::nullopt;

    logOut("New KAVO added.\n");
    arrival.pen = m_lookup.findPen(data.locationID);
    if (arrival.pen)
        data.bsdName = arrival.pen->bsdName;
    return arrival;
}

UsbMonitor::UsbMonitor(VolumePathResolver volumePath, QObject* parent)
    : QObject(parent)
    , m_pass(std::make_unique<Pass>(std::move(volumePath)))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleTimeMs);
    connect(&m_settle, &QTimer::timeout, this, &UsbMonitor::settled);
    m_deferred.setSingleShot(true);
    m_deferred.setInterval(DeferRetryMs);
    connect(&m_deferred, &QTimer::timeout, this, [this] {
        // A device that arrived meanwhile has its own settle time running; that pass takes all.
        if (!m_settle.isActive())
            settled();
    });
}

UsbMonitor::~UsbMonitor()
{
    // A pass under way ends first; what it found is for nobody now.
    m_thread.quit();
    m_thread.wait();
    m_worker.reset();
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

bool UsbMonitor::start()
{
    if (m_udev)
        return m_notifier != nullptr;
    m_udev = udev_new();
    udev_enumerate* enumerate = m_udev ? udev_enumerate_new(m_udev) : nullptr;
    if (!enumerate) {
        logErr("IOServiceMatching returned NULL.\n");
        return false;
    }

    // The monitor listens before the bus is listed, so a pen plugged in meanwhile is not
    // missed; one that is both listed and announced is looked at once (see Pass::run).
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (m_monitor
        && (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") < 0
            || udev_monitor_enable_receiving(m_monitor) < 0)) {
        udev_monitor_unref(m_monitor);
        m_monitor = nullptr;
    }

    udev_enumerate_add_match_subsystem(enumerate, "usb");
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
    {
        const char* syspath = udev_list_entry_get_name(entry);
        UdevDevice device(udev_device_new_from_syspath(m_udev, syspath));
        if (device && isUsbDevice(device.get()))
            m_pending.append(QString::fromLocal8Bit(syspath));
    }
    udev_enumerate_unref(enumerate);
    DeviceAdded();

    if (!m_monitor) {
        logErr("The USB bus cannot be watched: pens plugged in from now on are not seen.\n");
        return false;
    }
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UsbMonitor::readMonitor);
    m_worker = std::make_unique<QObject>();
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("usb lookup"));
    m_thread.start();
    return true;
}

void UsbMonitor::readMonitor()
{
    while (UdevDevice device { udev_monitor_receive_device(m_monitor) }) {
        if (!isUsbDevice(device.get()))
            continue;
        const char* action = udev_device_get_action(device.get());
        const QString syspath = QString::fromLocal8Bit(udev_device_get_syspath(device.get()));
        if (qstrcmp(action, "add") == 0) {
            if (!m_pending.contains(syspath))
                m_pending.append(syspath);
            // One wait for everything that arrives together: a pen behind a new hub, or
            // several devices plugged at once. A timer, so the window keeps responding.
            if (!m_settle.isActive()) {
                logErr("DeviceAdded runin.\n");
                m_settle.start();
            }
        } else if (qstrcmp(action, "remove") == 0) {
            m_pending.removeAll(syspath);
            DeviceRemoved(syspath);
        }
    }
    deliver();
}

void UsbMonitor::settled()
{
    // A pass under way reads what came meanwhile once it is done.
    if (m_passRunning)
        return;
    if (m_busy && m_busy()) {
        m_deferred.start();
        return;
    }
    // A pen unplugged and plugged in again within the settle time: drop the old one first.
    deliver();
    lookAtPending();
}

void UsbMonitor::deliver()
{
    if (m_found.isEmpty() && m_unplugged.isEmpty())
        return;
    if (m_busy && m_busy()) {
        if (!m_deferred.isActive())
            m_deferred.start();
        return;
    }
    // Every pen found was found before any of these went: a pen unplugged during its lookup is
    // stored, then dropped.
    const QList<PenRecord> found = std::exchange(m_found, {});
    const QStringList gone = std::exchange(m_unplugged, {});
    PenHost* host = penHost();
    if (!host)
        return;
    for (const PenRecord& pen : found)
        host->storePen(pen);
    for (const QString& bsdName : gone)
        host->penUnplugged(bsdName);
}

void UsbMonitor::keep(const Arrivals& arrivals)
{
    for (const Arrival& arrival : arrivals) {
        m_pens.insert(arrival.syspath, arrival.data);
        if (arrival.pen)
            m_found.append(*arrival.pen);
    }
}

void UsbMonitor::DeviceAdded()
{
    // Taken out first, so the list never changes while it is being handled.
    keep(m_pass->run(std::exchange(m_pending, {}), m_pens.keys()));
    deliver();
}

void UsbMonitor::lookAtPending()
{
    if (m_pending.isEmpty())
        return;
    if (!m_worker) {
        DeviceAdded();
        return;
    }
    // The bus is not read until the pass is done, as if it ran here: its events, and the lines
    // they log, come after the pass's, and a pen's unplugging after its lookup.
    m_passRunning = true;
    m_notifier->setEnabled(false);
    QMetaObject::invokeMethod(
        m_worker.get(),
        [this, devices = std::exchange(m_pending, {}), watched = m_pens.keys()] {
            Arrivals arrivals = m_pass->run(devices, watched);
            QMetaObject::invokeMethod(
                this, [this, arrivals = std::move(arrivals)] { passDone(arrivals); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void UsbMonitor::passDone(const Arrivals& arrivals)
{
    m_passRunning = false;
    keep(arrivals);
    m_notifier->setEnabled(true);
    // The events that came meanwhile, now that the pens they may name are watched.
    readMonitor();
}

void UsbMonitor::DeviceRemoved(const QString& syspath)
{
    const auto pen = m_pens.constFind(syspath);
    if (pen == m_pens.cend())
        return;
    logErr("Device removed.\n");
    logErr("privateDataRef->deviceName: %s\n", pen->deviceName.toUtf8().constData());
    logErr("privateDataRef->locationID: 0x%x.\n\n", pen->locationID);
    // A pen that is not there any more is not listed: its volume, if still in the mount
    // table, holds nothing readable, and every action on it would fail.
    if (!pen->bsdName.isEmpty() && !m_unplugged.contains(pen->bsdName))
        m_unplugged.append(pen->bsdName);
    m_pens.erase(pen);
}
