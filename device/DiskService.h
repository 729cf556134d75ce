#pragma once

#include <QString>

#include <memory>

// What a check or repair of a pen's file system came to, or why it did not happen.
enum class FilesystemVerdict {
    Clean, // the check found nothing wrong
    Damaged, // the check found errors (and changed nothing)
    Repaired, // the repair left a consistent file system
    NotRepaired, // the repair ran but could not make it consistent
    ServiceMissing, // no disk service, or one too old to check file systems
    NotAuthorised, // the system's policy does not let this user do it
    Busy, // the file system is in use and could not be unmounted
    Failed, // anything else; the service's own words go with it
};

// Whether a file system is only looked at or also put right.
enum class FilesystemCheck { CheckOnly, Repair };

// The system's disk service: unmount, power off, mount, check. The real one talks to udisks2.
class DiskService {
public:
    virtual ~DiskService() = default;
    // Unmounts (without forcing) every mounted file system of the drive that carries the block
    // device `bsdName`, then powers the drive off, or ejects it where it cannot be powered off.
    // On failure returns false and says why in `error`; the drive may then still be mounted.
    virtual bool ejectDrive(const QString& bsdName, QString* error) = 0;
    // Mounts the file system on `bsdName` without user interaction. Returns the mount point, or
    // an empty string with the reason in `error`.
    virtual QString mountFilesystem(const QString& bsdName, QString* error) = 0;
    // Unmounts the file system on `bsdName` alone, without forcing it and without user
    // interaction; one that is not mounted counts as unmounted. On failure returns false, with
    // Busy, NotAuthorised, ServiceMissing or Failed in `why` and the service's words in `error`.
    virtual bool unmountFilesystem(const QString& bsdName, FilesystemVerdict* why, QString* error) = 0;
    // Checks (or repairs) the unmounted file system on `bsdName`; this reads the whole file
    // system and may take minutes on a big card, so it is never called on the main thread.
    // Returns Clean or Damaged for a check, Repaired or NotRepaired for a repair, or why it could
    // not run, with the service's words in `error`.
    virtual FilesystemVerdict checkFilesystem(const QString& bsdName, FilesystemCheck mode, QString* error)
        = 0;
};

std::unique_ptr<DiskService> createSystemDiskService();
