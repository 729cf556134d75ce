#include "SlowFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
std::atomic<int> g_delayMs = 0;
std::atomic<int> g_opens = 0, g_reads = 0, g_batches = 0;

void wait(std::atomic<int>& counter)
{
    const int delay = g_delayMs.load();
    if (delay <= 0)
        return;
    ++counter;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Each open DIR's batch as the kernel gave it.
struct Batch {
    std::vector<char> bytes = std::vector<char>(32768);
    long size = 0;
    long at = 0;
};
std::mutex g_batchesMutex;
std::map<DIR*, Batch> g_batchesOf;
}

namespace SlowFiles {
void setDelayMs(int delay) { g_delayMs = delay; }
Counts counts() { return { g_opens.load(), g_reads.load(), g_batches.load() }; }
void resetCounts() { g_opens = g_reads = g_batches = 0; }

struct dirent* slowDirectoryRead(DIR* directory)
{
    const std::lock_guard lock(g_batchesMutex);
    Batch& batch = g_batchesOf[directory];
    if (batch.at >= batch.size) {
        wait(g_batches);
        batch.size = ::syscall(SYS_getdents64, ::dirfd(directory), batch.bytes.data(), batch.bytes.size());
        batch.at = 0;
        if (batch.size <= 0) {
            const int error = batch.size < 0 ? errno : 0;
            g_batchesOf.erase(directory);
            errno = error;
            return nullptr;
        }
    }
    // struct dirent has the kernel's dirent64 layout on 64-bit Linux.
    auto* entry = reinterpret_cast<struct dirent*>(batch.bytes.data() + batch.at);
    batch.at += entry->d_reclen;
    return entry;
}

int readDirectory(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::vector<char> bytes(32768);
    int entries = 0;
    for (;;) {
        wait(g_batches);
        const long size = ::syscall(SYS_getdents64, fd, bytes.data(), bytes.size());
        if (size <= 0)
            break;
        for (long at = 0; at < size; at += reinterpret_cast<struct dirent*>(bytes.data() + at)->d_reclen)
            ++entries;
    }
    ::close(fd);
    return entries;
}
}

// The C library's calls, replaced for the whole program.
extern "C" {
int open(const char* path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(list, mode_t) : 0;
    va_end(list);
    wait(g_opens);
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}
int open64(const char* path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(list, mode_t) : 0;
    va_end(list);
    wait(g_opens);
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}
int openat(int directory, const char* path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(list, mode_t) : 0;
    va_end(list);
    wait(g_opens);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(directory, path, flags, mode);
}
int openat64(int directory, const char* path, int flags, ...)
{
    va_list list;
    va_start(list, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(list, mode_t) : 0;
    va_end(list);
    wait(g_opens);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    return real(directory, path, flags, mode);
}
ssize_t pread(int fd, void* data, size_t length, off_t offset)
{
    wait(g_reads);
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, data, length, offset);
}
ssize_t pread64(int fd, void* data, size_t length, off_t offset)
{
    wait(g_reads);
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    return real(fd, data, length, offset);
}
}
