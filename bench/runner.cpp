// Runs several commands side by side and reports their wall time and peak memory.
//
//   runner [--warm-memory] [--walls <file>] <rounds>
//          -- <label> [--cold <file>]... [--new <file>]... <command> [args...]
//          [-- <label> ...]...
//
// Each command is first run once untimed (page cache, dynamic loader, output file
// pages), in the order given. Then come <rounds> rounds; a round runs every command
// once, in the order given, so that a drift of the machine (another build starting,
// the clock changing) touches every command alike rather than whichever ran last.
//
// A run is timed with CLOCK_MONOTONIC from just before posix_spawn to just after
// wait4 returns, which is the whole life of the process as a shell would see it;
// its peak resident set and CPU time come from the rusage of that one child. The
// child's standard input and output are /dev/null (the runner's own output is its
// report); its standard error is the runner's.
//
// Before every run of a command, untimed and in this order:
//
//   --new <file>   <file> is removed, so that the run writes a new file rather than
//                  replacing one. Replacing costs what freeing the old file's blocks
//                  costs, which belongs to the file system (on ext4 mounted with
//                  discard and no journal it waits for the disk: 17-26 ms for a 4K
//                  frame's output here).
//   --cold <file>  <file>'s dirty pages are written and all its pages dropped from
//                  the page cache (bench/page_cache.h), so that the run reads it from
//                  the disk. A file on tmpfs or ramfs (or, before it exists, in a
//                  folder there) is refused with status 2 before anything runs:
//                  nothing there is cold. A file that does not exist yet is skipped
//                  (an output that the untimed run writes first).
//
// Output, one line per command in the order given:
//
//   <label> <median wall ns> <min wall ns> <median cpu ns> <peak rss bytes> <ratio>
//   <cold>
//
// where <ratio> is the median over the rounds of this command's wall time divided
// by the previous command's in the same round ("-" for the first command): the
// ratio of each pair measured side by side, not the ratio of two medians. The peak
// RSS is the largest of all timed runs. <cold> is "-" for a command without --cold;
// else <left>/<pages>: the most pages of its --cold files that mincore found still
// in the page cache after an eviction, of how many, over all its runs; "?" when
// mincore could not check (the files are not this user's).
//
// --walls <file>: also writes every timed run's wall time there, for ratios of any
// two commands: a line of the labels, then one line per round with each command's
// wall nanoseconds in the order given.
//
// --warm-memory: before each timed run, the runner maps, touches and unmaps as much
// memory as the command's untimed run held at its peak, plus a margin. On a virtual
// machine whose balloon takes back free memory (virtio free page reporting hands
// every free 2 MiB block to the host a few seconds after it is freed), the first
// touch of such memory costs the guest a fault in the host as well, and a frame
// that follows a long run of another tool can take twice its time. Touching the
// memory just before the run leaves the child freshly freed, host-backed pages,
// as a busy machine would. On a machine without such a balloon it changes nothing.
//
// A command that fails (non-zero status, a signal, not found) stops the runner with
// status 1; the command's own message is on stderr.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "page_cache.h"

namespace {

struct command {
    std::string label;
    std::vector<char*> argv;  // null-terminated
    std::vector<const char*> cold;
    std::vector<const char*> fresh;  // --new
    std::vector<double> wall_ns;
    std::vector<double> cpu_ns;
    long peak_rss_bytes = 0;
    long untimed_rss_bytes = 0;
    std::size_t cold_left = 0;  // the most pages found resident after an eviction
    std::size_t cold_pages = 0;
    bool cold_unchecked = false;
};

struct sample {
    double wall_ns;
    double cpu_ns;
    long rss_bytes;
};

double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double timeval_ns(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
}

// The untimed steps before a run: the --new files removed, the --cold files evicted.
bool prepare(command* c) {
    for (const char* path : c->fresh) {
        if (unlink(path) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "runner: cannot remove %s: %s\n", path, std::strerror(errno));
            return false;
        }
    }
    std::size_t left = 0;
    std::size_t pages = 0;
    for (const char* path : c->cold) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            continue;  // not written yet: nothing of it is cached
        }
        if (fd < 0) {
            std::fprintf(stderr, "runner: cannot open %s: %s\n", path, std::strerror(errno));
            return false;
        }
        eviction ev{};
        const bool ok = evict_pages(fd, &ev);
        const int err = errno;
        close(fd);
        if (!ok) {
            std::fprintf(stderr, "runner: cannot evict %s: %s\n", path, std::strerror(err));
            return false;
        }
        left += ev.resident;
        pages += ev.pages;
        c->cold_unchecked = c->cold_unchecked || !ev.checked;
    }
    if (left >= c->cold_left) {
        c->cold_left = left;
        c->cold_pages = pages;
    }
    return true;
}

bool run_once(const command& c, sample* s) {
    // The child reads nothing and its output goes nowhere: standard input and output
    // are /dev/null (`cat in.sgi` writes the frame there).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    const double start = now_ns();
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, c.argv[0], &actions, nullptr, c.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "runner: cannot run %s: %s\n", c.argv[0], std::strerror(err));
        return false;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "runner: wait4: %s\n", std::strerror(errno));
            return false;
        }
    }
    const double end = now_ns();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "runner: %s (%s) failed with %s %d\n", c.label.c_str(), c.argv[0],
                     WIFEXITED(status) ? "status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return false;
    }
    s->wall_ns = end - start;
    s->cpu_ns = timeval_ns(usage.ru_utime) + timeval_ns(usage.ru_stime);
    s->rss_bytes = usage.ru_maxrss * 1024;  // Linux reports kilobytes
    return true;
}

// Faults in `bytes` of memory, huge pages where the kernel gives them, and frees it,
// in a child of its own. Not in the runner itself: posix_spawn runs the child in the
// runner's address space until the exec, and the exec carries that address space's
// peak into the child's ru_maxrss.
void warm_memory(long bytes) {
    const pid_t pid = fork();
    if (pid < 0) {
        return;  // only a warm-up: the run goes ahead without it
    }
    if (pid == 0) {
        const auto len = static_cast<std::size_t>(bytes);
        void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED) {
            madvise(map, len, MADV_HUGEPAGE);
            auto* p = static_cast<volatile std::uint8_t*>(map);
            for (std::size_t i = 0; i < len; i += 4096) {
                p[i] = 1;
            }
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int usage_error() {
    std::fprintf(stderr,
                 "usage: runner [--warm-memory] [--walls <file>] <rounds> -- <label> "
                 "[--cold <file>]... [--new <file>]... <command> [args...] [-- <label> ...]...\n");
    return 2;
}

bool write_walls(const char* path, const std::vector<command>& commands, long rounds) {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "runner: cannot create %s\n", path);
        return false;
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::fprintf(f, "%s%s", i == 0 ? "" : " ", commands[i].label.c_str());
    }
    std::fprintf(f, "\n");
    for (long r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            std::fprintf(f, "%s%.0f", i == 0 ? "" : " ",
                         commands[i].wall_ns[static_cast<std::size_t>(r)]);
        }
        std::fprintf(f, "\n");
    }
    if (std::fclose(f) != 0) {
        std::fprintf(stderr, "runner: cannot write %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool warm = false;
    const char* walls = nullptr;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--warm-memory") == 0) {
            warm = true;
        } else if (std::strcmp(argv[first], "--walls") == 0 && first + 1 < argc) {
            walls = argv[++first];
        } else {
            break;
        }
    }
    if (argc - first < 4 || std::strcmp(argv[first + 1], "--") != 0) {
        return usage_error();
    }
    const long rounds = std::strtol(argv[first], nullptr, 10);
    if (rounds < 1) {
        return usage_error();
    }
    std::vector<command> commands;
    for (int i = first + 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            if (i + 2 >= argc) {
                return usage_error();  // a label with no command
            }
            commands.push_back(command{});
            commands.back().label = argv[++i];
            // The command's own options, up to its program.
            for (; i + 2 < argc; i += 2) {
                if (std::strcmp(argv[i + 1], "--cold") == 0) {
                    commands.back().cold.push_back(argv[i + 2]);
                } else if (std::strcmp(argv[i + 1], "--new") == 0) {
                    commands.back().fresh.push_back(argv[i + 2]);
                } else {
                    break;
                }
            }
            continue;
        }
        commands.back().argv.push_back(argv[i]);
    }
    for (command& c : commands) {
        if (c.argv.empty() || std::strcmp(c.argv[0], "--") == 0) {
            return usage_error();
        }
        c.argv.push_back(nullptr);
        for (const char* path : c.cold) {
            if (const char* fs = cold_refusal(path)) {
                std::fprintf(stderr, "runner: %s is on %s, where nothing is cold\n", path, fs);
                return 2;
            }
        }
    }

    sample s{};
    for (command& c : commands) {
        if (!prepare(&c) || !run_once(c, &s)) {
            return 1;
        }
        c.untimed_rss_bytes = s.rss_bytes;
    }
    constexpr long WARM_MARGIN = 64L << 20;
    for (long r = 0; r < rounds; ++r) {
        for (command& c : commands) {
            // The eviction comes before the memory is touched: its mapping and
            // fdatasync would otherwise sit between the touch and the run.
            if (!prepare(&c)) {
                return 1;
            }
            if (warm) {
                warm_memory(c.untimed_rss_bytes + WARM_MARGIN);
            }
            if (!run_once(c, &s)) {
                return 1;
            }
            c.wall_ns.push_back(s.wall_ns);
            c.cpu_ns.push_back(s.cpu_ns);
            c.peak_rss_bytes = std::max(c.peak_rss_bytes, s.rss_bytes);
        }
    }

    for (std::size_t i = 0; i < commands.size(); ++i) {
        const command& c = commands[i];
        std::printf("%s %.0f %.0f %.0f %ld ", c.label.c_str(), median(c.wall_ns),
                    *std::min_element(c.wall_ns.begin(), c.wall_ns.end()), median(c.cpu_ns),
                    c.peak_rss_bytes);
        if (i == 0) {
            std::printf("-");
        } else {
            std::vector<double> ratios;
            for (long r = 0; r < rounds; ++r) {
                const auto k = static_cast<std::size_t>(r);
                ratios.push_back(c.wall_ns[k] / commands[i - 1].wall_ns[k]);
            }
            std::printf("%.4f", median(ratios));
        }
        if (c.cold.empty()) {
            std::printf(" -\n");
        } else if (c.cold_unchecked) {
            std::printf(" ?\n");
        } else {
            std::printf(" %zu/%zu\n", c.cold_left, c.cold_pages);
        }
    }
    if (walls != nullptr && !write_walls(walls, commands, rounds)) {
        return 1;
    }
    return 0;
}
