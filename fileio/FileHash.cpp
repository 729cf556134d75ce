#include "FileHash.h"

#include "BlockBuffer.h"
#include "PenFile.h"

#include <openssl/evp.h>

#include <cstdlib>

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    // Only a library without SHA-256 or out of memory refuses; no hash at all is no option.
    if (!m_state->context || EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(m_state->context, bytes.data(), size_t(bytes.size()));
}

QString Sha256::hex() const
{
    // Finalised on a copy, so that more can still be added after a look at the digest so far.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    const bool done = copy && EVP_MD_CTX_copy_ex(copy, m_state->context) == 1
        && EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!done)
        std::abort();
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString sha256OfFile(int fd, const BlockBuffer& buffer)
{
    Sha256 hash;
    for (qint64 offset = 0;;) {
        const qint64 got = readAt(fd, offset, buffer.data(), buffer.size());
        if (got < 0)
            return {};
        if (got == 0)
            break;
        hash.add(QByteArrayView(buffer.data(), got));
        offset += got;
    }
    return hash.hex();
}

QString sha256OfFile(int fd)
{
    const BlockBuffer buffer;
    return sha256OfFile(fd, buffer);
}
