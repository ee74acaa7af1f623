// A frame that changes while it is read: rewritten in place by another process (a
// renderer, cat, cp, rsync --inplace) during the run, held on purpose between two
// reads by strace, or raced in a loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"
#include "process.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
#endif

namespace {

// A file of /proc/<pid>/, or "" once the process is gone: its read then fails with
// ESRCH, which an ifstream's buffer turns into an exception.
std::string proc_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return n < 0 ? "" : text;
}

// The process that strace started (its one child), or -1 while there is none.
pid_t child_of(pid_t parent) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = proc_text(it->path().string() + "/stat");
        const std::size_t paren = stat.rfind(')');
        int ppid = 0;
        if (paren != std::string::npos &&
            std::sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid) == 1 && ppid == parent) {
            return static_cast<pid_t>(std::stol(pid));
        }
    }
    return -1;
}

// Waits until the program that `tracer` runs stands at the entry of a pread64 at file
// offset `at` (held there by strace's delay), or it ends. /proc/<pid>/syscall gives
// the call a stopped task is in and its arguments, in hex: fd, buffer, count, offset.
bool reaches_pread(pid_t tracer, long long at) {
    pid_t pid = -1;
    for (int i = 0; i < 20000 && kill(tracer, 0) == 0; ++i) {
        if (pid < 0) {
            pid = child_of(tracer);
        }
        long nr = -1;
        unsigned long long a[4] = {};
        if (pid > 0 && std::sscanf(proc_text("/proc/" + std::to_string(pid) + "/syscall").c_str(),
                                   "%ld %llx %llx %llx %llx", &nr, &a[0], &a[1], &a[2],
                                   &a[3]) == 5 &&
            nr == SYS_pread64 && a[3] == static_cast<unsigned long long>(at)) {
            return true;
        }
        usleep(500);
    }
    return false;
}

// The strace in front of a run: every pread64 of `path` held `usecs` at its entry, so
// that a rewrite lands between two reads of the frame (-P leaves the loader's and the
// output's reads alone). Under AddressSanitizer LeakSanitizer, which does not run
// under a tracer, is off.
std::vector<std::string> slow_preads(const std::string& path, int usecs,
                                     std::vector<std::string> args) {
    std::vector<std::string> with{"strace", "-o", "/dev/null", "-P", path, "-e", "trace=pread64",
                                  "-e", "inject=pread64:delay_enter=" + std::to_string(usecs)};
    if (UNDER_ASAN) {
        const char* had = std::getenv("ASAN_OPTIONS");
        with.insert(with.end(), {"env", std::string("ASAN_OPTIONS=") +
                                            (had != nullptr ? std::string(had) + ":" : "") +
                                            "detect_leaks=0"});
    }
    with.insert(with.end(), args.begin(), args.end());
    return with;
}

// Whether strace can hold a run here, and /proc shows where it is held.
bool strace_traces(std::string* why) {
    if (!installed("strace")) {
        *why = "strace is not installed";
        return false;
    }
    long nr = -1;
    if (std::sscanf(proc_text("/proc/self/syscall").c_str(), "%ld", &nr) != 1) {
        *why = "/proc/<pid>/syscall does not show a process's system call";
        return false;
    }
    const scratch d;
    const outcome probe = run({"strace", "-o", "/dev/null", "true"}, d);
    *why = "strace cannot trace here: " + probe.err;
    return probe.status == 0;
}

// A frame rewritten while it is read, the run held by strace at the read of its
// second channel (the first already read from the old picture), is refused, whatever
// the rewrite changed: the size, the modification time, or only the change time (the
// time put back, as rsync --inplace -t does). The old output stays, no hidden file
// is left, and nothing reaches standard output. A new frame renamed over the input,
// or a link added, leaves the descriptor's file whole: the old frame, status 0.
TEST(InputFile, ChangedWhileItWasRead) {
    if (EMULATED) {
        GTEST_SKIP() << "under qemu-user /proc/<pid>/syscall shows the emulator's own calls, "
                        "in the host's numbering, so the held read cannot be found";
    }
    std::string why;
    if (!strace_traces(&why)) {
        GTEST_SKIP() << why;
    }
    constexpr int w = 64;
    constexpr int h = 16;
    constexpr long long plane = 2LL * w * h;
    const bytes old_frame = sgi_file(w, h, random_pixels(w, h, 31));
    const bytes new_frame = sgi_file(w, h, random_pixels(w, h, 32));
    const bytes want_old = convert_whole_frame(old_frame, w, h, true);
    const bytes empty_frame = sgi_rle_file(0, 4, {1, true, 1}, {{}, {}, {}, {}});
    enum change { rewrite, grow, shrink, touch_mtime, put_time_back, rename_over, add_link };
    struct change_case {
        std::string label;
        change how;
        const char* to;      // "file" (an old output there), "-"
        std::size_t before;  // bytes ahead of the frame on standard input; else the file
        bool empty;          // the frame of 0 pixels: only its tables are read by offset
        bool refused;
    };
    const change_case table[] = {
        {"rewritten in place, same size", rewrite, "file", 0, false, true},
        {"rewritten in place, to standard output", rewrite, "-", 0, false, true},
        {"rewritten longer", grow, "file", 0, false, true},
        {"cut short", shrink, "file", 0, false, true},
        {"its modification time touched", touch_mtime, "file", 0, false, true},
        {"rewritten, its time put back", put_time_back, "file", 0, false, true},
        {"standard input, a file part way", rewrite, "file", 100, false, true},
        {"a frame of 0 pixels", rewrite, "file", 0, true, true},
        {"a new frame renamed over it", rename_over, "file", 0, false, false},
        {"a hard link added", add_link, "file", 0, false, false},
    };
    // A case whose run was not seen held at its read (a loaded machine can keep the
    // watcher from looking in the window) tested nothing: it runs again, twice at most.
    int attempt = 0;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const change_case& c = table[i];
        SCOPED_TRACE(c.label);
        const scratch d;
        const std::string in = d / "in.sgi";
        const std::string out = std::string(c.to) == "-" ? "-" : d / "out.uyvy";
        bytes first(c.before, 0x55);
        bytes second(c.before, 0x55);
        const bytes& a = c.empty ? empty_frame : old_frame;
        const bytes& b = c.empty ? empty_frame : new_frame;
        first.insert(first.end(), a.begin(), a.end());
        second.insert(second.end(), b.begin(), b.end());
        write_file(in, first);
        const bytes stale(10, 0xaa);
        if (out != "-") {
            write_file(out, stale);
        }
        int fd = -1;
        if (c.before > 0) {
            fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(lseek(fd, static_cast<off_t>(c.before), SEEK_SET),
                      static_cast<off_t>(c.before));
        }
        const child conv =
            start(slow_preads(in, 150000, {TORAVIX_BIN, c.before > 0 ? "-" : in, out}), d,
                  {.stdin_fd = fd});
        const long long at = static_cast<long long>(c.before) + 512 + (c.empty ? 0 : plane);
        const bool reached = reaches_pread(conv.pid, at);
        if (!reached && attempt < 2) {
            finish(conv);
            if (fd >= 0) {
                close(fd);
            }
            ++attempt;
            --i;
            continue;
        }
        attempt = 0;
        struct stat st {};
        stat(in.c_str(), &st);
        switch (c.how) {
            case rewrite:
                write_file(in, second);
                break;
            case grow:
                second.resize(second.size() + 100, 0);
                write_file(in, second);
                break;
            case shrink:
                EXPECT_EQ(truncate(in.c_str(), static_cast<off_t>(512 + plane)), 0);
                break;
            case touch_mtime: {
                const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
                EXPECT_EQ(utimensat(AT_FDCWD, in.c_str(), now, 0), 0);
                break;
            }
            case put_time_back: {
                const int o = open(in.c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_EQ(pwrite(o, second.data(), second.size(), 0),
                          static_cast<ssize_t>(second.size()));
                close(o);
                const timespec then[2] = {{0, UTIME_OMIT}, st.st_mtim};
                EXPECT_EQ(utimensat(AT_FDCWD, in.c_str(), then, 0), 0);
                break;
            }
            case rename_over:
                write_file(d / "new.sgi", second);
                EXPECT_EQ(rename((d / "new.sgi").c_str(), in.c_str()), 0);
                break;
            case add_link:
                EXPECT_EQ(link(in.c_str(), (d / "in2.sgi").c_str()), 0);
                break;
        }
        const outcome r = finish(conv);
        if (fd >= 0) {
            close(fd);
        }
        EXPECT_TRUE(reached) << "the run never read its second channel";
        const std::string name = c.before > 0 ? "-" : in;
        if (c.refused) {
            EXPECT_EQ(r.err, "Input file <" + name + "> changed while it was read\n");
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            if (out != "-") {
                EXPECT_EQ(read_file(out), stale);
            }
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(difference(read_file(out), want_old, w), "");
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// Another process rewrites the frame in a loop, as `cat new.sgi > f.sgi` does
// (truncated, then written 4 KiB at a time), alternating two pictures, while the
// frame converts run after run, each of its three reads (one a channel) held 4 ms by
// strace so that rewrites land between them. A run that ends with status 0 holds one
// picture or the other, never rows of both; any other run is refused, its old output
// kept. The writer pauses between rewrites: the kernel may stamp file times from a
// clock that ticks every 1 to 10 ms, and rewrites within one tick would look like one.
TEST(InputFile, RewritesNeverGiveAMixedFrame) {
    std::string why;
    if (!strace_traces(&why)) {
        GTEST_SKIP() << why;
    }
    constexpr int w = 64;
    constexpr int h = 64;
    const bytes pictures[2] = {sgi_file(w, h, random_pixels(w, h, 41)),
                               sgi_file(w, h, random_pixels(w, h, 42))};
    const bytes want[2] = {convert_whole_frame(pictures[0], w, h, true),
                           convert_whole_frame(pictures[1], w, h, true)};
    const scratch d;
    const std::string in = d / "in.sgi";
    const std::string out = d / "out.uyvy";
    write_file(in, pictures[0]);
    write_file(out, bytes(10, 0xaa));
    const pid_t writer = fork();
    if (writer == 0) {
        for (unsigned i = 1;; ++i) {
            const bytes& p = pictures[i % 2];
            const int fd = open(in.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            for (std::size_t at = 0; fd >= 0 && at < p.size(); at += 4096) {
                const std::size_t n = std::min<std::size_t>(4096, p.size() - at);
                if (write(fd, p.data() + at, n) != static_cast<ssize_t>(n)) {
                    _exit(1);
                }
            }
            close(fd);
            const timespec pause{0, 25'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    ASSERT_GT(writer, 0);
    const std::string changed = "Input file <" + in + "> changed while it was read\n";
    const std::string short_frame = "Input file <" + in + "> is too short for a 64x64 frame\n";
    int whole = 0;
    for (int run_no = 0; run_no < 60; ++run_no) {
        SCOPED_TRACE("run " + std::to_string(run_no));
        const bytes before = read_file(out);
        const outcome r = run(slow_preads(in, 4000, {TORAVIX_BIN, "64", "64", in, out}), d);
        const bytes after = read_file(out);
        if (r.status == 0) {
            ++whole;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(after == want[0] || after == want[1])
                << "a mixed frame: " << difference(after, want[0], w) << "; "
                << difference(after, want[1], w);
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(r.err == changed || r.err == short_frame) << r.err;
            EXPECT_TRUE(after == before) << "a refused run changed the output";
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    std::printf("%d of 60 runs whole, the others refused\n", whole);
}

}  // namespace
