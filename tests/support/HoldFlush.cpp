// Preloaded into the program a test runs: the first flush of a regular file creates the file
// named by PENSHELF_HOLD_FLUSH and waits (at most a minute) until the test removes it, so that
// the test can act while a copy is on the pen, flushed and not yet named. The same with
// PENSHELF_HOLD_OPEN for the first open of a file named PENSHELF_HOLD_OPEN_NAME (its last part),
// so that the test can pull a pen while a command reads it.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void holdOnce(const char* marker, std::atomic<bool>& held)
{
    if (!marker || held.exchange(true))
        return;
    const int made = ::open(marker, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (made >= 0)
        ::close(made);
    for (int i = 0; i < 6000 && ::access(marker, F_OK) == 0; ++i)
        ::usleep(10000);
}

void holdOpen(const char* path)
{
    static std::atomic<bool> held = false;
    const char* name = std::getenv("PENSHELF_HOLD_OPEN_NAME");
    const char* last = path ? std::strrchr(path, '/') : nullptr;
    if (name && path && std::strcmp(last ? last + 1 : path, name) == 0)
        holdOnce(std::getenv("PENSHELF_HOLD_OPEN"), held);
}

template <typename Call>
int openWithHold(const char* symbol, int directory, const char* path, int flags, va_list arguments)
{
    static const auto system = reinterpret_cast<Call>(dlsym(RTLD_NEXT, symbol));
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(arguments, int)) : 0;
    holdOpen(path);
    return system(directory, path, flags, mode);
}
}

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto system = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    static std::atomic<bool> held = false;
    struct stat info { };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        holdOnce(std::getenv("PENSHELF_HOLD_FLUSH"), held);
    return system(fd);
}

using Openat = int (*)(int, const char*, int, ...);

extern "C" int openat(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openWithHold<Openat>("openat", directory, path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" int openat64(int directory, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openWithHold<Openat>("openat64", directory, path, flags, arguments);
    va_end(arguments);
    return fd;
}
