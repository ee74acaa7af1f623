// Runs one command and appends one line about its run to a log: the sequence
// benchmark puts it between xargs -P and each conversion.
//
//   measure <log> <command> [args...]
//
// The line is
//
//   <start ns> <end ns> <peak rss bytes> <status>
//
// with start and end read from CLOCK_MONOTONIC just before posix_spawn and just
// after wait4 (one clock for every process of the machine, so the lines of
// processes that ran at the same time can be laid side by side), the peak resident
// set from the rusage of that one child, and its exit status (128 + the signal
// number when a signal ended it). Each line goes out in one write to a file opened
// with O_APPEND, so the lines of parallel runs do not mix.
//
// The exit status is the command's own, or 1 when the command could not be run or
// was ended by a signal (xargs stops at once on 255 and on a signal; 1 lets it
// finish the other frames and report the failure in its status).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: measure <log> <command> [args...]\n");
        return 2;
    }
    const int log_fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (log_fd < 0) {
        std::fprintf(stderr, "measure: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }

    const std::int64_t start = now_ns();
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
    if (err != 0) {
        std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[2], std::strerror(err));
        return 1;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "measure: wait4: %s\n", std::strerror(errno));
            return 1;
        }
    }
    const std::int64_t end = now_ns();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    char line[128];
    const int len = std::snprintf(line, sizeof line, "%lld %lld %lld %d\n",
                                  static_cast<long long>(start), static_cast<long long>(end),
                                  static_cast<long long>(usage.ru_maxrss) * 1024, code);
    if (len <= 0 || write(log_fd, line, static_cast<std::size_t>(len)) != len ||
        close(log_fd) != 0) {
        std::fprintf(stderr, "measure: cannot write %s\n", argv[1]);
        return 1;
    }
    if (!WIFEXITED(status) || code == 255) {
        return 1;
    }
    return code;
}
