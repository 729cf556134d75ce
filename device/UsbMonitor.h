#pragma once

#include "PenRecord.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;
struct udev;
struct udev_monitor;

// Watches the USB bus for pens, on the main thread. The devices attached at start are handled
// at once; a device plugged in later is looked at after a settle time, in which its disk
// appears and the desktop mounts it. Each pen model is handed to the volume lookup by its
// location ID and watched until it is unplugged; then the pen registry drops it.
//
// The lookup walks the whole device tree, which takes long enough on a slow machine to freeze
// the window: for devices plugged in later it runs on a thread of the monitor's own. While it
// runs, the bus's events wait unread, so every device's events are handled in the order they
// came, and the log lines in the order a lookup on the main thread would print them: a pen
// unplugged during its lookup is first stored, then dropped, never left behind.
class UsbMonitor : public QObject {
    Q_OBJECT
public:
    using VolumePathResolver = std::function<QString(const QString& bsdName)>;
    static constexpr int SettleTimeMs = 2000;

    explicit UsbMonitor(VolumePathResolver volumePath, QObject* parent = nullptr);
    ~UsbMonitor() override;

    // Handles the USB devices already attached, then watches for new ones. False when the bus
    // cannot be watched (the devices present were still handled where they could be listed).
    bool start();

    // While `busy` says so (a modal dialog is open), devices that arrive are looked at, and
    // pens that were found or unplugged are stored or dropped, only once it is over, so the pen
    // list does not change under the dialog.
    void setDeferWhile(std::function<bool()> busy) { m_busy = std::move(busy); }
    static constexpr int DeferRetryMs = 250;

private:
    struct PrivateData {
        QString deviceName;
        quint32 locationID = 0;
        QString bsdName; // the pen's key in the registry; empty when the lookup stored none
    };
    // A pen model that a pass looked at, and the pen the lookup found for it.
    struct Arrival {
        QString syspath;
        PrivateData data;
        std::optional<PenRecord> pen;
    };
    using Arrivals = QList<Arrival>;
    class Pass;

    // Handles every pending device in one pass, at start: the devices present.
    void DeviceAdded();
    // The same for the devices that arrived during the settle time, on the lookup thread.
    void lookAtPending();
    void passDone(const Arrivals& arrivals);
    void keep(const Arrivals& arrivals);
    void DeviceRemoved(const QString& syspath);
    void readMonitor();
    void settled();
    // Hands the pens found, then the pens gone, to the host; while busy, later.
    void deliver();

    std::unique_ptr<Pass> m_pass; // used by one thread at a time: the main one at start
    QThread m_thread; // runs the passes after the start
    std::unique_ptr<QObject> m_worker; // lives in m_thread; the passes are its calls
    bool m_passRunning = false;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr;

    QTimer m_settle;
    QTimer m_deferred; // retries a pass held back while busy
    std::function<bool()> m_busy;
    QStringList m_pending; // syspaths of USB devices not yet looked at
    QList<PenRecord> m_found; // pens found, not yet stored in the registry
    QStringList m_unplugged; // BSD names of pens gone, not yet dropped from the registry
    QHash<QString, PrivateData> m_pens; // watched pens by syspath
};
