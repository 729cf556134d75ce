// Preloaded into the program a test runs: the first flush of a regular file creates the file
// named by PENSHELF_HOLD_FLUSH and waits (at most a minute) until the test removes it, so that
// the test can act while a copy is on the pen, flushed and not yet named.
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto system = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    static std::atomic<bool> held = false;
    const char* marker = std::getenv("PENSHELF_HOLD_FLUSH");
    struct stat info { };
    if (marker && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && !held.exchange(true)) {
        const int made = ::open(marker, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (made >= 0)
            ::close(made);
        for (int i = 0; i < 6000 && ::access(marker, F_OK) == 0; ++i)
            ::usleep(10000);
    }
    return system(fd);
}
