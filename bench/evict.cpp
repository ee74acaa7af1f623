// Drops files from the page cache before a cold run, and says how much stayed.
//
//   evict <file>...
//
// Each file's dirty pages are written and then all its pages dropped
// (bench/page_cache.h). One line goes to standard output for the whole call:
//
//   <pages> <resident> <unchecked>
//
// the files' pages, how many of them were still in the page cache afterwards (by
// mincore), and how many files mincore could not check (not this user's).
//
// A file on tmpfs or ramfs is refused with one line and status 2 before any file is
// touched: there nothing is cold. Status 1 when a file cannot be opened or evicted.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "page_cache.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: evict <file>...\n");
        return 2;
    }
    std::vector<int> fds;
    for (int i = 1; i < argc; ++i) {
        if (const char* fs = cold_refusal(argv[i])) {
            std::fprintf(stderr, "evict: %s is on %s, where nothing is cold\n", argv[i], fs);
            return 2;
        }
        const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "evict: cannot open %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
        fds.push_back(fd);
    }
    std::size_t pages = 0;
    std::size_t resident = 0;
    int unchecked = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        eviction ev{};
        if (!evict_pages(fds[i], &ev)) {
            std::fprintf(stderr, "evict: cannot evict %s: %s\n", argv[i + 1], std::strerror(errno));
            return 1;
        }
        close(fds[i]);
        pages += ev.pages;
        resident += ev.resident;
        unchecked += ev.checked ? 0 : 1;
    }
    std::printf("%zu %zu %d\n", pages, resident, unchecked);
    return 0;
}
