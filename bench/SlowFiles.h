#pragma once

#include <dirent.h>

// A slow file system for the benchmarks, in this process: while it is on, every open (open,
// openat and their 64-bit names, as called through the C library) and every positioned read
// (pread) waits `delay` milliseconds first, and so does each batch the catalogue's directory
// reads fetch from the kernel (getdents64, as readdir does, 32 KiB at a time) when
// slowDirectoryRead is the catalogue's directoryReadCall. A stat is not delayed: on a FAT
// medium the entry's size and times are in the directory entry the listing has just read.
namespace SlowFiles {
void setDelayMs(int delay);
// Counts what was delayed since the last reset.
struct Counts {
    int opens = 0;
    int reads = 0;
    int directoryBatches = 0;
};
Counts counts();
void resetCounts();
// Same contract as ::readdir for a DIR opened by fdopendir and read to its end.
struct dirent* slowDirectoryRead(DIR* directory);
// One read of a directory, as `ls -f` does it: open, fetch every batch, close. Returns the
// entries read.
int readDirectory(const char* path);
}
