// toravix --launch=N: the jobs of a sequence run here, N at once, each a process of
// its own, started the moment a slot is free (see driver.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "driver.h"

namespace {

// The first of SIGINT, SIGTERM and SIGHUP that came; 0 until then.
volatile sig_atomic_t stop_signal = 0;

void note_stop(int sig) {
    if (stop_signal == 0) {
        stop_signal = sig;
    }
}

// Only there to end the wait when a job ends.
void note_child(int) {}

// A whole line in one write, so that a reader never sees half of it. False when
// the reader is gone.
bool say(int fd, const char* line, std::size_t length) {
    while (length > 0) {
        const ssize_t put = write(fd, line, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return !(put < 0 && errno == EPIPE);
        }
        line += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// Set once the lines' reader is gone: no job starts after that.
bool unread = false;

void report(char kind, unsigned long job, int status, bool with_status) {
    char line[64];
    const int n = with_status ? std::snprintf(line, sizeof line, "%c %lu %d\n", kind, job, status)
                              : std::snprintf(line, sizeof line, "%c %lu\n", kind, job);
    if (!say(1, line, static_cast<std::size_t>(n))) {
        unread = true;
    }
}

// The line of a job that could not start, in its messages file where there is one,
// else on standard error.
void say_cannot(int log, const char* what, const char* name, int error) {
    const char* why = std::strerror(error);
    const int n = std::snprintf(nullptr, 0, "Cannot %s <%s>: %s\n", what, name, why);
    char* line = n > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1)) : nullptr;
    if (line != nullptr) {
        std::snprintf(line, static_cast<std::size_t>(n) + 1, "Cannot %s <%s>: %s\n", what, name,
                      why);
        say(log >= 0 ? log : 2, line, static_cast<std::size_t>(n));
        std::free(line);
    }
}

// The file the command names, as a shell finds it: itself when it holds a slash,
// else the first of PATH's folders (/bin:/usr/bin without one) where it is an
// executable file. Found once, here, so that a command not there is said the same
// way on every system (an emulator's vfork cannot say why its exec failed). Null,
// with errno set, when there is none.
char* find_command(const char* name) {
    struct stat st {};
    if (std::strchr(name, '/') != nullptr) {
        if (access(name, X_OK) != 0) {
            return nullptr;
        }
        return strdup(name);
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        path = "/bin:/usr/bin";
    }
    int error = ENOENT;
    for (const char* dir = path;; ++dir) {
        const char* end = std::strchr(dir, ':');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - dir) : std::strlen(dir);
        // An empty entry is the current folder.
        const int n = std::snprintf(nullptr, 0, "%.*s%s%s", static_cast<int>(length), dir,
                                    length > 0 ? "/" : "./", name);
        char* file = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (file == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        std::snprintf(file, static_cast<std::size_t>(n) + 1, "%.*s%s%s", static_cast<int>(length),
                      dir, length > 0 ? "/" : "./", name);
        if (stat(file, &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(file, X_OK) == 0) {
                return file;
            }
            error = EACCES;
        }
        std::free(file);
        if (end == nullptr) {
            break;
        }
        dir = end;
    }
    errno = error;
    return nullptr;
}

struct running_job {
    pid_t pid;
    unsigned long number;
};

// Starts a job: command (the file found for it, or null and why there is none) with
// the input as standard input, the messages file (made anew) as standard output and
// error, the lines' stream as fd 3, the caller's signal mask, and the signals this
// process catches or ignores for itself at their default. Its status, or -1 once it
// is running.
int start_job(const char* input, const char* log_name, const char* file, int not_found,
              char* const* command, int lines, const sigset_t& mask, const sigset_t& defaults,
              pid_t* pid) {
    const int log = open(log_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log < 0) {
        say_cannot(-1, "open messages file", log_name, errno);
        return 126;
    }
    const int in = open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        say_cannot(log, "open job input", input, errno);
        close(log);
        return 126;
    }
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in, 0);
    posix_spawn_file_actions_adddup2(&files, log, 1);
    posix_spawn_file_actions_adddup2(&files, log, 2);
    if (lines >= 0) {
        posix_spawn_file_actions_adddup2(&files, lines, 3);
    }
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error =
        file != nullptr ? posix_spawn(pid, file, &files, &attr, command, environ) : not_found;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    close(in);
    int status = -1;
    if (error != 0) {
        // As a shell says it: 127 for a command that is not there, 126 otherwise.
        say_cannot(log, "run", command[0], error);
        status = error == ENOENT ? 127 : 126;
    }
    close(log);
    return status;
}

// What standard input gave so far and no job has taken.
struct pending_input {
    char* data = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    std::size_t taken = 0;  // the front that the jobs started so far took
};

// The next job's two paths, NUL-ended, at the front of what standard input gave;
// false until both have come whole.
bool next_job(pending_input* p, const char** input, const char** log) {
    const char* begin = p->data + p->taken;
    const std::size_t left = p->length - p->taken;
    const char* first =
        left > 0 ? static_cast<const char*>(std::memchr(begin, '\0', left)) : nullptr;
    if (first == nullptr) {
        return false;
    }
    const std::size_t rest = left - static_cast<std::size_t>(first + 1 - begin);
    const char* second =
        rest > 0 ? static_cast<const char*>(std::memchr(first + 1, '\0', rest)) : nullptr;
    if (second == nullptr) {
        return false;
    }
    *input = begin;
    *log = first + 1;
    p->taken = static_cast<std::size_t>(second + 1 - p->data);
    return true;
}

// Reads what standard input has now, after dropping the front the jobs took; false
// at its end (or a failure to read it, which is taken for one).
bool read_more(pending_input* p) {
    if (p->taken > 0) {
        std::memmove(p->data, p->data + p->taken, p->length - p->taken);
        p->length -= p->taken;
        p->taken = 0;
    }
    if (p->capacity - p->length < 65536) {
        const std::size_t wanted = p->capacity * 2 + 65536;
        char* grown = static_cast<char*>(std::realloc(p->data, wanted));
        if (grown == nullptr) {
            return false;
        }
        p->data = grown;
        p->capacity = wanted;
    }
    for (;;) {
        const ssize_t n = read(0, p->data + p->length, p->capacity - p->length);
        if (n > 0) {
            p->length += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

int launch_jobs(unsigned long slots, char* const* command) {
    // The signals that end the wait are held but in it, so that none is lost
    // between a look at the flags and the wait.
    sigset_t held;
    sigset_t mask;
    sigemptyset(&held);
    for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&held, sig);
    }
    sigprocmask(SIG_BLOCK, &held, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    act.sa_handler = note_child;
    sigaction(SIGCHLD, &act, nullptr);
    // A stop that the caller ignores stays ignored, here and in the jobs.
    act.sa_handler = note_stop;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler != SIG_IGN) {
            sigaction(sig, &act, nullptr);
        }
    }
    // A reader of the lines that goes away must not end the jobs' launcher.
    struct sigaction old_pipe {};
    act.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &act, &old_pipe);
    if (old_pipe.sa_handler != SIG_IGN) {
        sigaddset(&defaults, SIGPIPE);
    }

    char* const file = find_command(command[0]);
    const int not_found = file == nullptr ? errno : 0;
    // Each job holds the lines' stream open until it ends: its reader sees the end
    // only once no job is left, even if this process went first.
    const int lines = fcntl(1, F_DUPFD_CLOEXEC, 10);
    auto* running = static_cast<running_job*>(std::malloc(slots * sizeof(running_job)));
    if (running == nullptr) {
        static constexpr char line[] = "Cannot allocate storage for the jobs\n";
        say(2, line, sizeof line - 1);
        std::free(file);
        return -1;
    }
    std::size_t count = 0;  // of them running
    pending_input pending;
    const char* input = nullptr;
    const char* log = nullptr;
    unsigned long started = 0;
    bool ended = false;  // standard input, at its end
    bool failed = false;
    for (;;) {
        // Every job that ended, said.
        int status = 0;
        pid_t pid;
        while (count > 0 && (pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (std::size_t i = 0; i < count; ++i) {
                if (running[i].pid == pid) {
                    const int code =
                        WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
                    failed = failed || code != 0;
                    report('e', running[i].number, code, true);
                    running[i] = running[--count];
                    break;
                }
            }
        }
        // As many jobs started as there are slots and jobs.
        const bool stopping = stop_signal != 0 || unread;
        while (!stopping && count < slots && next_job(&pending, &input, &log)) {
            const unsigned long number = ++started;
            const int code =
                start_job(input, log, file, not_found, command, lines, mask, defaults, &pid);
            if (code >= 0) {
                failed = true;
                report('e', number, code, true);
            } else {
                report('b', number, 0, false);
                running[count++] = {pid, number};
            }
        }
        const bool want_input = !stopping && !ended && count < slots;
        if (count == 0 && !want_input) {
            break;
        }
        struct pollfd fd {
            0, POLLIN, 0
        };
        const int got = ppoll(&fd, want_input ? 1 : 0, nullptr, &mask);
        if (got > 0 && !read_more(&pending)) {
            ended = true;
        }
    }
    // What came after the last whole job is not one.
    if (stop_signal == 0 && !unread && pending.length > pending.taken) {
        static constexpr char line[] =
            "Job list <-> ends inside a job: each job is two paths, each ended by a NUL byte\n";
        say(2, line, sizeof line - 1);
        failed = true;
    }
    std::free(pending.data);
    std::free(running);
    std::free(file);
    if (stop_signal != 0) {
        // Ended as that signal ends a process, once every job it had is said.
        signal(stop_signal, SIG_DFL);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        raise(stop_signal);
    }
    return failed ? -1 : 0;
}
