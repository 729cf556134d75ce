#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>

// SHA-256, the one hash of backups and of what a restore checks on the pen. The hashing library
// is used here only, so that it can be swapped in one place.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(QByteArrayView bytes);
    // The digest of everything added, as lower-case hex.
    QString hex() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// SHA-256 of an open file from its start, as lower-case hex; empty when it cannot be read.
QString sha256OfFile(int fd);
