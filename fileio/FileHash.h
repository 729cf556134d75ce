#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>

class BlockBuffer;

// SHA-256, the one hash of backups and of what a restore checks on the pen. The hashing library
// (libcrypto, whose SHA-256 uses the processor's SHA instructions where it has them) is used
// here only, so that it can be swapped in one place.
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
// The same through the caller's buffer, which a run over many files reuses.
QString sha256OfFile(int fd, const BlockBuffer& buffer);
