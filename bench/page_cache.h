// Dropping a file's pages from the page cache, for the cold benchmarks, and checking
// that they are gone.
//
// A cold run reads its input from the disk, not from memory: before it, the file's
// dirty pages are written (fdatasync: the kernel does not drop a dirty page) and then
// all of its pages are dropped (posix_fadvise POSIX_FADV_DONTNEED). DONTNEED is
// advice: a page that is mapped by some process, locked or still under writeback
// stays. So every eviction is checked with mincore over a read-only mapping of the
// file, and the count of pages that stayed is reported, never assumed to be 0.
//
// On tmpfs and ramfs the page cache is the file itself: nothing can be dropped and
// nothing is ever cold. cold_refusal() names such a file system so that a caller can
// refuse it.
#pragma once

#include <cstddef>

struct eviction {
    std::size_t pages = 0;     // pages of the file (the last one counted whole)
    std::size_t resident = 0;  // pages still in the page cache after the eviction
    bool checked = false;      // false: mincore could not see the cache (see below)
};

// The name of the memory file system that `path` lies on ("tmpfs", "ramfs"), or
// nullptr when it lies on storage that a cold run can read from. A path that does not
// exist yet is judged by its folder; when neither can be looked at, nullptr (the
// eviction then fails on its own).
const char* cold_refusal(const char* path);

// Writes `fd`'s dirty pages, drops its pages from the page cache and counts those
// that stayed. False, with errno set, when fstat, fdatasync or posix_fadvise fails.
bool evict_pages(int fd, eviction* ev);
