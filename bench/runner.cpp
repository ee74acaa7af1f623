// Runs several commands side by side and reports their wall time and peak memory:
// the timing half of the benchmark harness (bench/bench.py builds the command lines
// and prints the tables).
//
//   runner [--warm-memory] [--walls <file>] [--bytes <n>] [--frames <f> --jobs <j>]
//          <rounds>
//          -- <label> [--cold <file>]... [--new <file>]... [--out <file>]...
//             <command> [args...]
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
// report); its standard error is the runner's. The spawner is this small program
// and not the script above it: the kernel carries the peak resident set of the
// address space a child is spawned from into the child's ru_maxrss.
//
// --frames <f> --jobs <j>: a run is a sequence, the command run <f> times with "{}"
// in its arguments and in its --cold, --new and --out files replaced by 0 .. f-1,
// <j> processes at once (a new one starts as soon as one ends, as xargs -P starts
// them). Its wall time runs from the first start to the last end, its CPU time is
// that of all the processes, its peak resident set the largest of any one. When a
// process fails no other starts; the running ones are waited for.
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
// After every run, --bytes <n>: each --new and --out file (an output written over)
// must have <n> bytes, else the runner stops with status 1 and names the file.
//
// Output, one line per command in the order given:
//
//   <label> <median wall ns> <min wall ns> <median cpu ns> <peak rss bytes> <ratio>
//   <cold> <at once bytes> <at once processes>
//
// where <ratio> is the median over the rounds of this command's wall time divided
// by the previous command's in the same round ("-" for the first command): the
// ratio of each pair measured side by side, not the ratio of two medians. The peak
// RSS is the largest of all timed runs. <cold> is "-" for a command without --cold;
// else <left>/<pages>: the most pages of its --cold files that mincore found still
// in the page cache after an eviction, of how many, over all its runs; "?" when
// mincore could not check (the files are not this user's). <at once bytes> is the
// largest sum, over the moments of a run, of the peak resident sets of the processes
// running at that moment (each counted at its peak for its whole life: an upper
// bound of what was resident at once), and <at once processes> how many ran then.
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
#include <sys/stat.h>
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
    std::vector<std::string> args;  // "{}" stands for the frame number with --frames
    std::vector<std::string> cold;
    std::vector<std::string> fresh;    // --new
    std::vector<std::string> outputs;  // --new and --out, checked against --bytes
    std::vector<double> wall_ns;
    std::vector<double> cpu_ns;
    long peak_rss_bytes = 0;
    long untimed_rss_bytes = 0;
    long at_once_bytes = 0;
    int at_once_procs = 0;
    std::size_t cold_left = 0;  // the most pages found resident after an eviction
    std::size_t cold_pages = 0;
    bool cold_unchecked = false;
};

// How a run goes: one process, or a sequence of `frames` with `jobs` at once.
struct plan {
    long frames = 1;
    long jobs = 1;
    bool sequence = false;  // "{}" replaced only then
    long long bytes = -1;   // the size every output must have; -1: not checked
};

struct sample {
    double wall_ns;
    double cpu_ns;
    long rss_bytes;
    long at_once_bytes;
    int at_once_procs;
};

double now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double timeval_ns(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
}

// `s` with every "{}" replaced by `frame` in a sequence, else `s` as it is.
std::string expand(const std::string& s, const plan& p, long frame) {
    if (!p.sequence) {
        return s;
    }
    std::string out;
    const std::string n = std::to_string(frame);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 2, "{}") == 0) {
            out += n;
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The untimed steps before a run: the --new files removed, the --cold files evicted.
bool prepare(command* c, const plan& p) {
    std::size_t left = 0;
    std::size_t pages = 0;
    for (long f = 0; f < p.frames; ++f) {
        for (const std::string& t : c->fresh) {
            const std::string path = expand(t, p, f);
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                std::fprintf(stderr, "runner: cannot remove %s: %s\n", path.c_str(),
                             std::strerror(errno));
                return false;
            }
        }
        for (const std::string& t : c->cold) {
            const std::string path = expand(t, p, f);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                continue;  // not written yet: nothing of it is cached
            }
            if (fd < 0) {
                std::fprintf(stderr, "runner: cannot open %s: %s\n", path.c_str(),
                             std::strerror(errno));
                return false;
            }
            eviction ev{};
            const bool ok = evict_pages(fd, &ev);
            const int err = errno;
            close(fd);
            if (!ok) {
                std::fprintf(stderr, "runner: cannot evict %s: %s\n", path.c_str(),
                             std::strerror(err));
                return false;
            }
            left += ev.resident;
            pages += ev.pages;
            c->cold_unchecked = c->cold_unchecked || !ev.checked;
        }
    }
    if (left >= c->cold_left) {
        c->cold_left = left;
        c->cold_pages = pages;
    }
    return true;
}

// Starts frame `frame` of `c`; 0 when it cannot be started.
pid_t spawn(const command& c, const plan& p, long frame) {
    std::vector<std::string> args;
    std::vector<char*> argv;
    args.reserve(c.args.size());
    argv.reserve(c.args.size() + 1);
    for (const std::string& a : c.args) {
        args.push_back(expand(a, p, frame));
    }
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The child reads nothing and its output goes nowhere: standard input and output
    // are /dev/null (`cat in.sgi` writes the frame there).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "runner: cannot run %s: %s\n", argv[0], std::strerror(err));
        return 0;
    }
    return pid;
}

// The largest sum of the peak resident sets of the processes running at one moment,
// and how many ran then; at equal times an end counts before a start.
struct life {
    double start_ns;
    double end_ns;
    long rss_bytes;
};

void at_once(const std::vector<life>& lives, sample* s) {
    std::vector<std::pair<double, long>> events;  // time; +rss at a start, -rss at an end
    for (const life& l : lives) {
        events.emplace_back(l.start_ns, l.rss_bytes);
        events.emplace_back(l.end_ns, -l.rss_bytes);
    }
    std::sort(events.begin(), events.end());
    long sum = 0;
    int running = 0;
    s->at_once_bytes = 0;
    s->at_once_procs = 0;
    for (const auto& [t, rss] : events) {
        sum += rss;
        running += rss > 0 ? 1 : -1;
        if (sum > s->at_once_bytes) {
            s->at_once_bytes = sum;
            s->at_once_procs = running;
        }
    }
}

bool run_once(const command& c, const plan& p, sample* s) {
    std::vector<std::pair<pid_t, double>> running;  // pid, start
    std::vector<life> lives;
    *s = sample{0, 0, 0, 0, 0};
    bool ok = true;
    long next = 0;
    const double first = now_ns();
    while ((ok && next < p.frames) || !running.empty()) {
        while (ok && next < p.frames && static_cast<long>(running.size()) < p.jobs) {
            const double start = now_ns();
            const pid_t pid = spawn(c, p, next++);
            if (pid == 0) {
                ok = false;
            } else {
                running.emplace_back(pid, start);
            }
        }
        if (running.empty()) {
            break;
        }
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "runner: wait4: %s\n", std::strerror(errno));
            return false;
        }
        const double end = now_ns();
        const auto it = std::find_if(running.begin(), running.end(),
                                     [pid](const auto& r) { return r.first == pid; });
        if (it == running.end()) {
            continue;  // not a child of this run
        }
        const long rss = usage.ru_maxrss * 1024;  // Linux reports kilobytes
        lives.push_back(life{it->second, end, rss});
        running.erase(it);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "runner: %s (%s) failed with %s %d\n", c.label.c_str(),
                         c.args[0].c_str(), WIFEXITED(status) ? "status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            ok = false;
        }
        s->wall_ns = end - first;
        s->cpu_ns += timeval_ns(usage.ru_utime) + timeval_ns(usage.ru_stime);
        s->rss_bytes = std::max(s->rss_bytes, rss);
    }
    if (!ok) {
        return false;
    }
    at_once(lives, s);
    for (long f = 0; f < p.frames && p.bytes >= 0; ++f) {
        for (const std::string& t : c.outputs) {
            const std::string path = expand(t, p, f);
            struct stat st {};
            const long long got = stat(path.c_str(), &st) == 0 ? st.st_size : -1;
            if (got != p.bytes) {
                std::fprintf(stderr, "runner: %s left %s with %lld bytes, not %lld\n",
                             c.label.c_str(), path.c_str(), got, p.bytes);
                return false;
            }
        }
    }
    return true;
}

// Faults in `bytes` of memory, huge pages where the kernel gives them, and frees it,
// in a child of its own. Not in the runner itself: the exec would carry the runner's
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
                 "usage: runner [--warm-memory] [--walls <file>] [--bytes <n>] "
                 "[--frames <f> --jobs <j>] <rounds> -- <label> [--cold <file>]... "
                 "[--new <file>]... [--out <file>]... <command> [args...] [-- <label> ...]...\n");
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

// A positive count, or 0.
long count(const char* s) {
    char* end = nullptr;
    const long n = std::strtol(s, &end, 10);
    return end != s && *end == '\0' && n > 0 ? n : 0;
}

void report(const std::vector<command>& commands, long rounds) {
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
            std::printf(" -");
        } else if (c.cold_unchecked) {
            std::printf(" ?");
        } else {
            std::printf(" %zu/%zu", c.cold_left, c.cold_pages);
        }
        std::printf(" %ld %d\n", c.at_once_bytes, c.at_once_procs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool warm = false;
    const char* walls = nullptr;
    plan p;
    for (; first < argc; ++first) {
        const std::string opt = argv[first];
        if (opt == "--warm-memory") {
            warm = true;
            continue;
        }
        if (first + 1 >= argc) {
            break;
        }
        if (opt == "--walls") {
            walls = argv[++first];
        } else if (opt == "--bytes") {
            p.bytes = count(argv[++first]);
        } else if (opt == "--frames") {
            p.frames = count(argv[++first]);
            p.sequence = true;
        } else if (opt == "--jobs") {
            p.jobs = count(argv[++first]);
        } else {
            break;
        }
    }
    if (p.bytes == 0 || p.frames == 0 || p.jobs == 0 || argc - first < 4 ||
        std::strcmp(argv[first + 1], "--") != 0) {
        return usage_error();
    }
    const long rounds = count(argv[first]);
    if (rounds == 0) {
        return usage_error();
    }
    std::vector<command> commands;
    for (int i = first + 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            if (i + 2 >= argc) {
                return usage_error();  // a label with no command
            }
            commands.push_back(command{});
            command& c = commands.back();
            c.label = argv[++i];
            // The command's own options, up to its program.
            for (; i + 2 < argc; i += 2) {
                const char* opt = argv[i + 1];
                if (std::strcmp(opt, "--cold") == 0) {
                    c.cold.emplace_back(argv[i + 2]);
                } else if (std::strcmp(opt, "--new") == 0) {
                    c.fresh.emplace_back(argv[i + 2]);
                    c.outputs.emplace_back(argv[i + 2]);
                } else if (std::strcmp(opt, "--out") == 0) {
                    c.outputs.emplace_back(argv[i + 2]);
                } else {
                    break;
                }
            }
            continue;
        }
        commands.back().args.emplace_back(argv[i]);
    }
    for (command& c : commands) {
        if (c.args.empty() || c.args[0] == "--") {
            return usage_error();
        }
        for (const std::string& t : c.cold) {
            for (long f = 0; f < p.frames; ++f) {
                const std::string path = expand(t, p, f);
                if (const char* fs = cold_refusal(path.c_str())) {
                    std::fprintf(stderr, "runner: %s is on %s, where nothing is cold\n",
                                 path.c_str(), fs);
                    return 2;
                }
            }
        }
    }

    sample s{};
    for (command& c : commands) {
        if (!prepare(&c, p) || !run_once(c, p, &s)) {
            return 1;
        }
        c.untimed_rss_bytes = s.rss_bytes;
    }
    constexpr long WARM_MARGIN = 64L << 20;
    for (long r = 0; r < rounds; ++r) {
        for (command& c : commands) {
            // The eviction comes before the memory is touched: its mapping and
            // fdatasync would otherwise sit between the touch and the run.
            if (!prepare(&c, p)) {
                return 1;
            }
            if (warm) {
                warm_memory(c.untimed_rss_bytes + WARM_MARGIN);
            }
            if (!run_once(c, p, &s)) {
                return 1;
            }
            c.wall_ns.push_back(s.wall_ns);
            c.cpu_ns.push_back(s.cpu_ns);
            c.peak_rss_bytes = std::max(c.peak_rss_bytes, s.rss_bytes);
            if (s.at_once_bytes > c.at_once_bytes) {
                c.at_once_bytes = s.at_once_bytes;
                c.at_once_procs = s.at_once_procs;
            }
        }
    }
    report(commands, rounds);
    if (walls != nullptr && !write_walls(walls, commands, rounds)) {
        return 1;
    }
    return 0;
}
