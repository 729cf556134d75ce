#pragma once

#include <QtGlobal>

#include <memory>

// A buffer for reading or copying files block by block. It is allocated once and never filled:
// a run over a thousand files reuses one instead of allocating and zeroing a fresh megabyte for
// each, which cost a fifth of a backup's time.
class BlockBuffer {
public:
    static constexpr qint64 DefaultSize = 1024 * 1024;

    explicit BlockBuffer(qint64 size = DefaultSize)
        : m_data(std::make_unique_for_overwrite<char[]>(size_t(size)))
        , m_size(size)
    {
    }

    char* data() const { return m_data.get(); }
    qint64 size() const { return m_size; }

private:
    std::unique_ptr<char[]> m_data;
    qint64 m_size;
};

// The two blocks a copy and its read-back work with (the copy's and the source's), kept by a
// run for all its files.
struct CopyBuffers {
    explicit CopyBuffers(qint64 size = BlockBuffer::DefaultSize)
        : first(size)
        , second(size)
    {
    }
    BlockBuffer first;
    BlockBuffer second;
};
