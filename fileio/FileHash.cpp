#include "FileHash.h"

#include "PenFile.h"

#include <QCryptographicHash>

#include <vector>

struct Sha256::State {
    QCryptographicHash hash { QCryptographicHash::Sha256 };
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes) { m_state->hash.addData(bytes); }

QString Sha256::hex() const { return QString::fromLatin1(m_state->hash.result().toHex()); }

QString sha256OfFile(int fd)
{
    Sha256 hash;
    std::vector<char> buffer(1024 * 1024);
    for (qint64 offset = 0;;) {
        const qint64 got = readAt(fd, offset, buffer.data(), qint64(buffer.size()));
        if (got < 0)
            return {};
        if (got == 0)
            break;
        hash.add(QByteArrayView(buffer.data(), got));
        offset += got;
    }
    return hash.hex();
}
