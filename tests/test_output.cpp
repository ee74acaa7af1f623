// The output file's promises, through the built program: a frame appears whole or not
// at all, whatever signals, other runs, readers, limits and permissions do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "image_heads.h"
#include "io.h"
#include "process.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
#endif
#ifndef SWAP_NAMES_BIN
#error "SWAP_NAMES_BIN must name the swap_names helper"
#endif

namespace {

constexpr int W = 24;
constexpr int H = 6;

// Blocks until `count` hidden files exist under `dir`, that is until that many runs
// have opened their outputs; false after 20 s.
bool wait_for_hidden(const std::string& dir, long count) {
    for (int i = 0; i < 2000; ++i) {
        const std::string h = hidden_files(dir);
        if (std::count(h.begin(), h.end(), '\n') >= count) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

constexpr uid_t OTHER_USER = 65534;

// `args` run as uid and gid 65534, through setpriv; args[0], when it is the program,
// becomes a copy in `d`, which is opened to every user: the build tree may lie where
// that user cannot go (root's home).
std::vector<std::string> as_nobody(std::vector<std::string> args, const scratch& d) {
    if (!args.empty() && (args[0] == TORAVIX_BIN || args[0] == SWAP_NAMES_BIN)) {
        const std::string bin = d / std::filesystem::path(args[0]).filename().string();
        if (file_size(bin) < 0) {
            EXPECT_TRUE(copy_program(args[0], bin)) << "cannot copy " << args[0] << " to " << bin;
        }
        args[0] = bin;
    }
    chmod(d.dir.c_str(), 0755);
    args.insert(args.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return args;
}

// ASAN_OPTIONS as the test's, with LeakSanitizer's check at the exit off: for a run
// under a tracer, or without the descriptors it needs.
std::string without_leak_check() {
    const char* had = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (had != nullptr ? std::string(had) + ":" : "") +
           "detect_leaks=0";
}

bytes joined(const std::vector<const bytes*>& parts) {
    bytes all;
    for (const bytes* p : parts) {
        all.insert(all.end(), p->begin(), p->end());
    }
    return all;
}

TEST(OutputFile, SignalsLeaveTheOldOutput) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 21));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct signal_case {
        std::string label;
        int sig;
        const char* wrapper;  // a shell prefix that sets the signal up, or null
        int status;
    };
    std::vector<signal_case> table = {
        {"SIGTERM", SIGTERM, nullptr, 1000 + SIGTERM},
        {"SIGINT", SIGINT, nullptr, 1000 + SIGINT},
        {"SIGHUP", SIGHUP, nullptr, 1000 + SIGHUP},
        // nohup's way: a signal ignored at start stays ignored, and the run goes on.
        {"SIGHUP ignored at start", SIGHUP, "trap '' HUP; exec \"$0\" \"$@\"", 0},
        {"SIGUSR1 ignored at start", SIGUSR1, "trap '' USR1; exec \"$0\" \"$@\"", 0},
        // No handler runs: the hidden file stays, the output is still untouched.
        {"SIGKILL", SIGKILL, nullptr, 1000 + SIGKILL},
    };
    // Every other signal whose default action ends the process: a CPU limit
    // (SIGXCPU), an alarm, abort(), a fault, a user's signal to a job. The faults are
    // sent from outside here, as a crash would raise them.
    const std::pair<const char*, int> fatal[] = {
        {"SIGQUIT", SIGQUIT},   {"SIGUSR1", SIGUSR1},         {"SIGUSR2", SIGUSR2},
        {"SIGALRM", SIGALRM},   {"SIGXCPU", SIGXCPU},         {"SIGVTALRM", SIGVTALRM},
        {"SIGPROF", SIGPROF},   {"SIGABRT", SIGABRT},         {"SIGPOLL", SIGPOLL},
        {"SIGPWR", SIGPWR},     {"SIGSYS", SIGSYS},           {"SIGSTKFLT", SIGSTKFLT},
        {"SIGRTMIN", SIGRTMIN}, {"SIGRTMIN+5", SIGRTMIN + 5}, {"SIGRTMAX", SIGRTMAX},
        {"SIGSEGV", SIGSEGV},   {"SIGBUS", SIGBUS},           {"SIGFPE", SIGFPE},
        {"SIGILL", SIGILL},     {"SIGTRAP", SIGTRAP},
    };
    // qemu-user keeps the last real-time signal for itself: sent to an emulated
    // program, it never arrives. Those rows are left out there, and the test says so
    // (skipped) once every other row has passed.
    std::string undelivered;
    for (const auto& [name, sig] : fatal) {
        // Under AddressSanitizer these three are the sanitizer's, which reports and
        // exits with 1; toravix leaves a handler it finds in place.
        if (EMULATED && sig == SIGRTMAX) {
            undelivered += std::string(undelivered.empty() ? "" : ", ") + name;
        } else if (!UNDER_ASAN || (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE)) {
            table.push_back({name, sig, nullptr, 1000 + sig});
        }
    }
    // Children start with the default actions; a write into the pipe of a child that
    // has gone fails here instead of ending the test.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, SIG_DFL);
    }
    for (const auto& [name, sig] : fatal) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
            std::signal(sig, SIG_DFL);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // No core files from the signals that dump one.
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    const struct rlimit no_core { 0, core.rlim_max };
    setrlimit(RLIMIT_CORE, &no_core);

    for (const signal_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "out.uyvy", stale);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        std::vector<std::string> args{TORAVIX_BIN, "24", "6", "-", d / "out.uyvy"};
        if (c.wrapper != nullptr) {
            args.insert(args.begin(), {"sh", "-c", c.wrapper});
        }
        const child ch = start(args, d, {.stdin_fd = p[0]});
        close(p[0]);
        // Half the frame; the run waits for the rest with its hidden file open.
        const std::size_t half = in.size() / 2;
        EXPECT_TRUE(write_all(p[1], in.data(), half));
        EXPECT_TRUE(wait_for_hidden(d.dir, 1));
        kill(ch.pid, c.sig);
        if (c.status == 0) {
            EXPECT_TRUE(write_all(p[1], in.data() + half, in.size() - half));
        }
        close(p[1]);
        const outcome r = finish(ch);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(difference(read_file(d / "out.uyvy"), c.status == 0 ? ref : stale, W), "");
        const std::string left = hidden_files(d.dir);
        if (c.sig == SIGKILL) {
            const std::string prefix = d / ".out.uyvy.toravix-";
            EXPECT_EQ(left.size(), prefix.size() + 7) << left;
            EXPECT_EQ(left.substr(0, prefix.size()), prefix);
        } else {
            EXPECT_EQ(left, "");
        }
    }
    setrlimit(RLIMIT_CORE, &core);
    if (!undelivered.empty() && !HasFailure()) {
        GTEST_SKIP() << "every row passed but " << undelivered
                     << ", which qemu-user does not deliver to the program it runs";
    }
}

TEST(OutputFile, TwoRunsOnOneOutput) {
    // Frames of different lengths: a mix of the two would show as the tail of the
    // longer one after the shorter.
    const bytes in_a = sgi_file(W, 6, random_pixels(W, 6, 31));
    const bytes in_b = sgi_file(W, 4, random_pixels(W, 4, 32));
    const bytes ref_a = convert_whole_frame(in_a, W, 6, true);
    const bytes ref_b = convert_whole_frame(in_b, W, 4, true);
    std::signal(SIGPIPE, SIG_IGN);
    const scratch d;
    const std::string out = d / "out.uyvy";
    int pa[2];
    int pb[2];
    ASSERT_EQ(pipe2(pa, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(pb, O_CLOEXEC), 0);
    const child a = start({TORAVIX_BIN, "24", "6", "-", out}, d, {.stdin_fd = pa[0]});
    const child b = start({TORAVIX_BIN, "24", "4", "-", out}, d, {.stdin_fd = pb[0]});
    close(pa[0]);
    close(pb[0]);
    // Both runs hold their outputs open at once, each short of its last byte.
    EXPECT_TRUE(write_all(pa[1], in_a.data(), in_a.size() - 1));
    EXPECT_TRUE(write_all(pb[1], in_b.data(), in_b.size() - 1));
    EXPECT_TRUE(wait_for_hidden(d.dir, 2));

    EXPECT_TRUE(write_all(pa[1], &in_a.back(), 1));
    close(pa[1]);
    const outcome ra = finish(a);
    EXPECT_EQ(ra.status, 0);
    EXPECT_EQ(ra.err, "");
    // While the second run still works, a reader sees the first frame whole.
    EXPECT_EQ(difference(read_file(out), ref_a, W), "");

    EXPECT_TRUE(write_all(pb[1], &in_b.back(), 1));
    close(pb[1]);
    const outcome rb = finish(b);
    EXPECT_EQ(rb.status, 0);
    EXPECT_EQ(rb.err, "");
    EXPECT_EQ(difference(read_file(out), ref_b, W), "");
    EXPECT_EQ(hidden_files(d.dir), "");
}

TEST(OutputFile, OneFifoAsInputAndOutput) {
    // With a writer: small enough to fit the FIFO's buffer, where the frame used to
    // vanish with status 0, and large enough not to, where the run used to hang.
    // Without one, the input's open used to wait for ever. Where the caller may not
    // read or write the FIFO, the checks keep their order: the input's first.
    struct fifo_case {
        std::string label;
        int side;
        bool writer;
        mode_t mode;
        bool as_user;     // run as 65534 when the tests run as root
        std::string err;  // "$P" stands for the FIFO
    };
    const std::string is_input = "Output file <$P> is the input file\n";
    const fifo_case table[] = {
        {"8 x 8, a writer", 8, true, 0600, false, is_input},
        {"1024 x 1024, a writer", 1024, true, 0600, false, is_input},
        {"no writer", 8, false, 0600, false, is_input},
        {"no writer, a user's run", 8, false, 0666, true, is_input},
        {"no writer, not readable to the caller", 8, false, 0222, true,
         "Cannot open input file <$P>\n"},
        {"no writer, not writable to the caller", 8, false, 0444, true,
         "Cannot open output file <$P>\n"},
    };
    const bool root = geteuid() == 0;
    const bool can_drop = !root || installed("setpriv");
    for (const fifo_case& c : table) {
        SCOPED_TRACE(c.label);
        if (c.as_user && !can_drop) {
            continue;
        }
        const scratch d;
        const std::string fifo = d / "frame.fifo";
        write_file(d / "in.sgi",
                   sgi_file(c.side, c.side,
                            std::vector<rgb16>(static_cast<std::size_t>(c.side * c.side))));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(chmod(fifo.c_str(), c.mode), 0);
        child writer{-1, false, {}, {}};
        if (c.writer) {
            writer = start(
                {"timeout", "20", "sh", "-c", "exec cat \"$0\" > \"$1\"", d / "in.sgi", fifo}, d);
        }
        const std::string s = std::to_string(c.side);
        std::vector<std::string> args{TORAVIX_BIN, s, s, fifo, fifo};
        if (c.as_user && root) {
            args = as_nobody(args, d);
        }
        args.insert(args.begin(), {"timeout", "20"});
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, replace_all(c.err, "$P", fifo));
        if (c.writer) {
            // The run may have ended before cat opened its end, which would then wait
            // for a reader until its timeout: the writer has done its part.
            kill(writer.pid, SIGTERM);
            finish(writer);
        }
    }
    if (!can_drop) {
        GTEST_SKIP() << "the rows of another user need setpriv (util-linux)";
    }
}

TEST(OutputFile, ReaderGoesAway) {
    // 2 MB of output: more than a pipe holds, so the run is still writing when the
    // reader leaves after one byte.
    constexpr int side = 1024;
    const rgb16 colour = rgb8(200, 40, 90);
    const bytes in = sgi_file(side, side, std::vector<rgb16>(std::size_t{side} * side, colour));
    const bytes first = convert_whole_frame(sgi_file(2, 1, {colour, colour}), 2, 1, true);
    for (const std::string outfile : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(outfile);
        const scratch d;
        write_file(d / "in.sgi", in);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const child conv =
            start({TORAVIX_BIN, "1024", "1024", d / "in.sgi", outfile}, d, {.stdout_fd = p[1]});
        const child head = start({"head", "-c", "1"}, d, {.stdin_fd = p[0]});
        close(p[0]);
        close(p[1]);
        const outcome rh = finish(head);
        const outcome rc = finish(conv);
        EXPECT_EQ(rh.status, 0);
        EXPECT_EQ(rh.out, std::string(1, static_cast<char>(first[0])));
        EXPECT_EQ(rc.status, 255);
        EXPECT_EQ(rc.err, "Cannot write output file <" + outfile + ">\n");
    }
}

TEST(OutputFile, FileSizeLimit) {
    // ulimit -f: 200 bytes, short of the 288 of the frame.
    const bytes in = sgi_file(W, H, random_pixels(W, H, 41));
    const bytes stale(5000, 0xaa);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing output" : "new output");
        const scratch d;
        write_file(d / "in.sgi", in);
        if (existing) {
            write_file(d / "out.uyvy", stale);
        }
        const outcome r =
            run({TORAVIX_BIN, "24", "6", d / "in.sgi", d / "out.uyvy"}, d, {.fsize_limit = 200});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Cannot write output file <" + d / "out.uyvy" + ">\n");
        if (existing) {
            EXPECT_EQ(read_file(d / "out.uyvy"), stale);
        } else {
            EXPECT_EQ(file_size(d / "out.uyvy"), -1);
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

TEST(OutputFile, FramesFollowEachOtherOnStandardOutput) {
    // A shell loop whose output is redirected once: each run writes through fd 1, at
    // the offset the previous one left, never truncating.
    std::vector<bytes> ins;
    std::vector<bytes> refs;
    for (std::uint32_t seed = 51; seed < 54; ++seed) {
        ins.push_back(sgi_file(W, H, random_pixels(W, H, seed)));
        refs.push_back(convert_whole_frame(ins.back(), W, H, true));
    }
    const bytes stale(100, 0xaa);
    const bytes three = joined({&refs[0], &refs[1], &refs[2]});
    const bytes after_stale = joined({&stale, &three});
    struct append_case {
        std::string redirect;  // how the loop's output is opened
        std::string outfile;   // toravix's outfile, "$D" the scratch folder
        const bytes* want;
    };
    const append_case table[] = {
        {">", "/dev/stdout", &three},        {">>", "/dev/stdout", &after_stale},
        {">>", "-", &after_stale},           {">", "/dev/fd/1", &three},
        {">>", "$D/all.uyvy", &after_stale},  // the same file by its own name
    };
    for (const append_case& c : table) {
        SCOPED_TRACE(c.redirect + " with " + c.outfile);
        const scratch d;
        std::vector<std::string> args{"sh", "-c",
                                      "b=$1; shift; for f; do \"$b\" 24 6 \"$f\" '" +
                                          replace_all(c.outfile, "$D", d.dir) + "' || exit; done " +
                                          c.redirect + " '" + d / "all.uyvy" + "'",
                                      "sh", TORAVIX_BIN};
        for (std::size_t i = 0; i < ins.size(); ++i) {
            const std::string name = d / ("in" + std::to_string(i) + ".sgi");
            write_file(name, ins[i]);
            args.push_back(name);
        }
        write_file(d / "all.uyvy", stale);
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(d / "all.uyvy"), *c.want);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

TEST(OutputFile, OutputTheCallerMayNotWrite) {
    // As an ordinary user: root may write anything. Under root (as in CI) the runs
    // go through setpriv as uid and gid 65534.
    const bool root = geteuid() == 0;
    if (root && !installed("setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    constexpr uid_t NOBODY = 65534;
    const bytes in = sgi_file(W, H, random_pixels(W, H, 61));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct access_case {
        std::string label;
        mode_t folder_mode;
        mode_t file_mode;
        bool callers;  // the folder and the file are the user's, else root's
        int status;
    };
    const access_case table[] = {
        {"read-only file in a writable folder", 0755, 0444, true, 255},
        {"writable file in a read-only folder", 0555, 0644, true, 255},
        {"writable file and folder", 0755, 0644, true, 0},
        // Only the owner of a file may rename over it in a sticky folder.
        {"another user's writable file in a sticky folder", 01777, 0666, false, 255},
    };
    for (const access_case& c : table) {
        SCOPED_TRACE(c.label);
        if (!c.callers && !root) {
            continue;  // needs a file of another user
        }
        const scratch d;
        // The user can enter the scratch folder and run a copy of the program there:
        // the build tree may lie where it cannot (root's home).
        ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
        const std::string bin = d / "toravix";
        ASSERT_TRUE(copy_program(TORAVIX_BIN, bin));
        write_file(d / "in.sgi", in);
        ASSERT_EQ(chmod((d / "in.sgi").c_str(), 0644), 0);
        const std::string folder = d / "frames";
        const std::string out = folder + "/out.uyvy";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        write_file(out, stale);
        ASSERT_EQ(chmod(out.c_str(), c.file_mode), 0);
        if (root && c.callers) {
            ASSERT_EQ(chown(out.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chown(folder.c_str(), NOBODY, NOBODY), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);

        std::vector<std::string> args{bin, "24", "6", d / "in.sgi", out};
        if (root) {
            args.insert(args.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        }
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 0 ? "" : "Cannot open output file <" + out + ">\n");
        EXPECT_EQ(difference(read_file(out), c.status == 0 ? ref : stale, W), "");
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.file_mode);
        EXPECT_EQ(st.st_uid, !root ? geteuid() : c.callers ? NOBODY : 0);
        EXPECT_EQ(hidden_files(d.dir), "");
        chmod(folder.c_str(), 0755);  // so that the scratch folder can be removed
    }
}

TEST(OutputFile, ReplacedOutputKeepsModeOwnerAndLinks) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 71));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    const bool root = geteuid() == 0;
    constexpr uid_t NOBODY = 65534;
    enum out_shape { new_file, existing, linked, dangling_link };
    struct mode_case {
        std::string label;
        const char* umask;
        out_shape shape;
        mode_t old_mode;   // of the existing file or link target
        bool nobody_owns;  // the existing file is 65534's (only as root)
        mode_t want_mode;
    };
    const mode_case table[] = {
        {"new, umask 022", "022", new_file, 0, false, 0644},
        {"new, umask 027", "027", new_file, 0, false, 0640},
        {"new, umask 000", "000", new_file, 0, false, 0666},
        {"existing 0640 keeps it under umask 022", "022", existing, 0640, false, 0640},
        {"existing 0604, owned by 65534", "022", existing, 0604, true, 0604},
        {"through a symlink to 0640", "022", linked, 0640, false, 0640},
        {"through a dangling symlink, umask 002", "002", dangling_link, 0, false, 0664},
    };
    for (const mode_case& c : table) {
        SCOPED_TRACE(c.label);
        if (c.nobody_owns && !root) {
            continue;  // only root can give a file away
        }
        const scratch d;
        write_file(d / "in.sgi", in);
        ASSERT_EQ(mkdir((d / "frames").c_str(), 0755), 0);
        const std::string out = d / "out.uyvy";
        // The file the frame ends up in: the output itself, or a link's target.
        const bool via_link = c.shape == linked || c.shape == dangling_link;
        const std::string target = via_link ? d / "frames/real.uyvy" : out;
        if (via_link) {
            ASSERT_EQ(symlink("frames/real.uyvy", out.c_str()), 0);
        }
        if (c.shape == existing || c.shape == linked) {
            write_file(target, stale);
            ASSERT_EQ(chmod(target.c_str(), c.old_mode), 0);
            if (c.nobody_owns) {
                ASSERT_EQ(chown(target.c_str(), NOBODY, NOBODY), 0);
            }
        }
        const std::string script = std::string("umask ") + c.umask + "; exec \"$0\" \"$@\"";
        const outcome r = run({"sh", "-c", script, TORAVIX_BIN, "24", "6", d / "in.sgi", out}, d);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(difference(read_file(target), ref, W), "");
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want_mode);
        if (c.nobody_owns) {
            EXPECT_EQ(st.st_uid, NOBODY);
            EXPECT_EQ(st.st_gid, NOBODY);
        }
        if (via_link) {
            std::error_code ec;
            EXPECT_TRUE(std::filesystem::is_symlink(out, ec)) << "the link was replaced";
            EXPECT_EQ(std::filesystem::read_symlink(out, ec), "frames/real.uyvy");
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// The access ACL and mode of `path`, as getfacl prints them without the header.
std::string access_rights(const std::string& path, const scratch& d) {
    const outcome r = run({"getfacl", "--omit-header", "--numeric", path}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Whether setfacl can set an entry in `dir`'s file system.
bool takes_acls(const scratch& d) {
    write_file(d / "probe", {});
    const bool ok = run({"setfacl", "-m", "u:65534:r", d / "probe"}, d).status == 0;
    std::remove((d / "probe").c_str());
    return ok;
}

// A replaced frame keeps its access ACL, entry for entry, with the mode it gives; a
// hidden file that took the folder's default ACL does not keep it where the old file
// had none. A new frame gets what a plain create (the shell's `: >`) gets beside it:
// the umask without a default ACL, the default ACL, masked by 0666, with one.
TEST(OutputFile, AccessRightsOfTheFrameAreKept) {
    if (!installed("setfacl") || !installed("getfacl")) {
        GTEST_SKIP() << "setfacl and getfacl (acl) are not installed";
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 231));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct acl_case {
        std::string label;
        bool existing;
        mode_t mode;              // of the existing file, before its ACL
        std::string acl;          // setfacl -m on the existing file; empty: none
        std::string default_acl;  // setfacl -d -m on the folder; empty: none
        const char* umask;
    };
    const acl_case table[] = {
        {"an entry that denies another user", true, 0644, "u:65534:---", "", "022"},
        {"a named user and group, a mask", true, 0640, "u:65534:rw-,g:65534:r--,m::rw-", "", "022"},
        {"an entry, a mask below it", true, 0664, "u:65534:rwx,m::r--", "", "077"},
        {"none, in a folder with a default ACL", true, 0640, "", "u:65534:rw-,o::r--", "022"},
        {"an entry, in a folder with another default ACL", true, 0600, "u:65534:r--",
         "u:65534:rw-,g::rw-", "022"},
        {"new, in a folder with a default ACL", false, 0, "", "u:65534:r--,g::r-x,o::---", "022"},
        {"new, a default ACL that gives more than the umask", false, 0, "", "u::rw-,g::rw-,o::rw-",
         "077"},
        {"new, no default ACL, umask 027", false, 0, "", "", "027"},
    };
    bool probed = false;
    for (const acl_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        if (!probed && !takes_acls(d)) {
            GTEST_SKIP() << "the scratch folder's file system takes no ACL";
        }
        probed = true;
        write_file(d / "in.sgi", in);
        const std::string folder = d / "frames";
        const std::string out = folder + "/out.uyvy";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (!c.default_acl.empty()) {
            ASSERT_EQ(run({"setfacl", "-d", "-m", c.default_acl, folder}, d).status, 0);
        }
        std::string want;
        const std::string set_umask = std::string("umask ") + c.umask + "; ";
        if (c.existing) {
            // Made before the folder's default ACL could reach it, then moved in.
            write_file(d / "old.uyvy", stale);
            ASSERT_EQ(chmod((d / "old.uyvy").c_str(), c.mode), 0);
            if (!c.acl.empty()) {
                ASSERT_EQ(run({"setfacl", "-m", c.acl, d / "old.uyvy"}, d).status, 0);
            }
            ASSERT_EQ(rename((d / "old.uyvy").c_str(), out.c_str()), 0);
            want = access_rights(out, d);
        } else {
            const std::string plain = folder + "/plain.uyvy";
            ASSERT_EQ(run({"sh", "-c", set_umask + ": > \"$0\"", plain}, d).status, 0);
            want = access_rights(plain, d);
        }
        const outcome r = run({"sh", "-c", set_umask + "exec \"$0\" \"$@\"", TORAVIX_BIN, "24", "6",
                               d / "in.sgi", out},
                              d);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(difference(read_file(out), ref, W), "");
        EXPECT_EQ(access_rights(out, d), want);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// Root without CAP_FOWNER (a container's, a service's) may give the new file away
// (CAP_CHOWN) but then not set its ACL or mode: the frame is refused, the old one and
// its rights kept, the hidden file removed. Root's own file takes both.
TEST(OutputFile, AccessRightsThatCannotBeKept) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to drop one of its capabilities";
    }
    if (!installed("setfacl") || !installed("getfacl") || !installed("setpriv")) {
        GTEST_SKIP() << "needs setfacl and getfacl (acl) and setpriv (util-linux)";
    }
    const std::vector<std::string> no_fowner{"setpriv", "--inh-caps=-fowner",
                                             "--bounding-set=-fowner", "--"};
    {
        const scratch d;
        std::vector<std::string> probe = no_fowner;
        probe.emplace_back("true");
        if (run(probe, d).status != 0 || !takes_acls(d)) {
            GTEST_SKIP() << "cannot drop CAP_FOWNER here, or the file system takes no ACL";
        }
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 241));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct kept_case {
        std::string label;
        bool others;      // the old file is 65534's, else root's
        std::string acl;  // setfacl -m; empty: none
        bool written;
    };
    const kept_case table[] = {
        {"another user's file with an ACL entry", true, "u:0:r--", false},
        {"another user's file, no ACL: its mode", true, "", false},
        {"root's own file with an ACL entry", false, "u:65534:---", true},
    };
    for (const kept_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "in.sgi", in);
        const std::string out = d / "out.uyvy";
        write_file(out, stale);
        ASSERT_EQ(chmod(out.c_str(), 0664), 0);
        if (c.others) {
            ASSERT_EQ(chown(out.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        if (!c.acl.empty()) {
            ASSERT_EQ(run({"setfacl", "-m", c.acl, out}, d).status, 0);
        }
        const std::string before = access_rights(out, d);
        std::vector<std::string> args = no_fowner;
        args.insert(args.end(), {TORAVIX_BIN, "24", "6", d / "in.sgi", out});
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, c.written ? 0 : 255);
        EXPECT_EQ(r.err,
                  c.written ? "" : "Cannot keep the access rights of output file <" + out + ">\n");
        EXPECT_EQ(difference(read_file(out), c.written ? ref : stale, W), "");
        EXPECT_EQ(access_rights(out, d), before);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

TEST(OutputFile, ClosedStandardStreams) {
    // Streams closed at start are /dev/null to the run: "-" reads nothing, and no
    // file opened later takes fd 2 and a message with it; but nothing written for fd 1
    // counts as delivered.
    const bytes in = sgi_file(W, H, random_pixels(W, H, 81));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct closed_case {
        std::string label;
        std::string closes;  // shell redirections
        std::vector<std::string> args;
        bool existing;  // out.uyvy exists before the run
        std::string err;
        int status;
        const bytes* want;  // out.uyvy afterwards; null: must not exist
    };
    const closed_case table[] = {
        {"fd 2 closed, a refusal",
         "2>&-",
         {"23", "6", "$D/in.sgi", "$D/out.uyvy"},
         false,
         "",
         255,
         nullptr},
        {"fd 2 closed, a refusal over an existing output",
         "2>&-",
         {"23", "6", "$D/in.sgi", "$D/out.uyvy"},
         true,
         "",
         255,
         &stale},
        {"fd 0 closed, - reads nothing",
         "<&-",
         {"24", "6", "-", "$D/out.uyvy"},
         false,
         "Input file <-> is too short for a 24x6 frame\n",
         255,
         nullptr},
        // A stream closed at start stays closed to output: what is meant for it fails.
        {"fd 1 closed, - writes nowhere",
         ">&-",
         {"24", "6", "$D/in.sgi", "-"},
         false,
         "Cannot write output file <->\n",
         255,
         nullptr},
        {"fd 1 closed, /dev/stdout",
         ">&-",
         {"24", "6", "$D/in.sgi", "/dev/stdout"},
         false,
         "Cannot write output file </dev/stdout>\n",
         255,
         nullptr},
        {"fd 1 closed, /dev/fd/1",
         ">&-",
         {"24", "6", "$D/in.sgi", "/dev/fd/1"},
         false,
         "Cannot write output file </dev/fd/1>\n",
         255,
         nullptr},
        {"fd 1 closed, an empty frame to -",
         ">&-",
         {"0", "6", "/dev/zero", "-"},
         false,
         "Cannot write output file <->\n",
         255,
         nullptr},
        {"fd 1 closed, /dev/null by its name",
         ">&-",
         {"24", "6", "$D/in.sgi", "/dev/null"},
         false,
         "",
         0,
         nullptr},
        {"fd 1 closed, --help",
         ">&-",
         {"--help"},
         false,
         "Cannot write output file <->\n",
         255,
         nullptr},
        {"fd 1 closed, --version",
         ">&-",
         {"--version"},
         false,
         "Cannot write output file <->\n",
         255,
         nullptr},
        {"fd 1 and 2 closed, --help", ">&- 2>&-", {"--help"}, false, "", 255, nullptr},
        {"all three closed, a frame",
         "<&- >&- 2>&-",
         {"24", "6", "$D/in.sgi", "$D/out.uyvy"},
         true,
         "",
         0,
         &ref},
    };
    for (const closed_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "in.sgi", in);
        if (c.existing) {
            write_file(d / "out.uyvy", stale);
        }
        std::vector<std::string> args{"sh", "-c", "exec \"$0\" \"$@\" " + c.closes, TORAVIX_BIN};
        for (const std::string& a : c.args) {
            args.push_back(replace_all(a, "$D", d.dir));
        }
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        if (c.want == nullptr) {
            EXPECT_EQ(file_size(d / "out.uyvy"), -1);
        } else {
            EXPECT_EQ(difference(read_file(d / "out.uyvy"), *c.want, W), "");
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// A folder renamed while the run writes its hidden file: whatever the run does next
// happens in the folder where the file now is, so nothing is left behind there.
TEST(OutputFile, FolderRenamedDuringTheRun) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 101));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed with SIGTERM" : "run to its end");
        const scratch d;
        ASSERT_EQ(mkdir((d / "frames").c_str(), 0755), 0);
        write_file(d / "frames/out.uyvy", stale);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const child ch =
            start({TORAVIX_BIN, "24", "6", "-", d / "frames/out.uyvy"}, d, {.stdin_fd = p[0]});
        close(p[0]);
        const std::size_t half = in.size() / 2;
        EXPECT_TRUE(write_all(p[1], in.data(), half));
        EXPECT_TRUE(wait_for_hidden(d.dir, 1));
        ASSERT_EQ(rename((d / "frames").c_str(), (d / "moved").c_str()), 0);
        if (killed) {
            kill(ch.pid, SIGTERM);
        } else {
            EXPECT_TRUE(write_all(p[1], in.data() + half, in.size() - half));
        }
        close(p[1]);
        const outcome r = finish(ch);
        EXPECT_EQ(r.status, killed ? 1000 + SIGTERM : 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(difference(read_file(d / "moved/out.uyvy"), killed ? stale : ref, W), "");
        EXPECT_EQ(file_size(d / "frames"), -1) << "the old folder's name was made again";
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// A signal that arrives while the frame is renamed into place: the status must say
// what the output holds. strace delivers the signal as the rename starts, so the
// rename completes before any handler could run.
TEST(OutputFile, SignalDuringTheRename) {
    if (!installed("strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    {
        const scratch d;
        const outcome probe = run({"strace", "-o", "/dev/null", "true"}, d);
        if (probe.status != 0) {
            GTEST_SKIP() << "strace cannot trace here: " << probe.err;
        }
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 111));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct rename_case {
        std::string label;
        const char* sig;
        bool existing;
    };
    const rename_case table[] = {
        {"SIGTERM over an existing frame", "SIGTERM", true},
        {"SIGINT over an existing frame", "SIGINT", true},
        {"SIGUSR1 onto a new name", "SIGUSR1", false},
    };
    for (const rename_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "in.sgi", in);
        if (c.existing) {
            write_file(d / "out.uyvy", stale);
        }
        const std::string inject = std::string("inject=/^rename:signal=") + c.sig;
        std::vector<std::string> args{"strace",         "-o", "/dev/null", "-e",
                                      "trace=/^rename", "-e", inject};
        if (UNDER_ASAN) {
            // LeakSanitizer does not run under a tracer: its check is off for this run.
            const char* had = std::getenv("ASAN_OPTIONS");
            args.insert(args.end(), {"env", std::string("ASAN_OPTIONS=") +
                                                (had != nullptr ? std::string(had) + ":" : "") +
                                                "detect_leaks=0"});
        }
        args.insert(args.end(), {TORAVIX_BIN, "24", "6", d / "in.sgi", d / "out.uyvy"});
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, 0) << "the frame is in place";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(difference(read_file(d / "out.uyvy"), ref, W), "");
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// A block device has contents like a file: one device read and written at once is
// refused, by whichever of its nodes it is named. A character device may be both.
TEST(OutputFile, DevicesAsInputAndOutput) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a loop device needs root";
    }
    if (!installed("losetup")) {
        GTEST_SKIP() << "losetup (util-linux) is not installed";
    }
    const scratch d;
    const bytes in = sgi_file(W, H, random_pixels(W, H, 121));
    const bytes ref = convert_whole_frame(in, W, H, true);
    bytes image = in;
    image.resize(std::size_t{64} << 10, 0);
    write_file(d / "disk.img", image);
    const outcome attach = run({"losetup", "-f", "--show", d / "disk.img"}, d);
    if (attach.status != 0) {
        GTEST_SKIP() << "losetup cannot attach a loop device here: " << attach.err;
    }
    const std::string dev = attach.out.substr(0, attach.out.find('\n'));
    struct detach {
        const std::string& dev;
        const scratch& d;
        ~detach() { run({"losetup", "-d", dev}, d); }
    } detach_at_end{dev, d};
    struct stat dev_st {};
    ASSERT_EQ(stat(dev.c_str(), &dev_st), 0);
    ASSERT_TRUE(S_ISBLK(dev_st.st_mode)) << dev;
    const std::string node = d / "node";
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, dev_st.st_rdev), 0);

    struct device_case {
        std::string label;
        std::string infile, outfile;
        int status;
        std::string err;
    };
    const device_case table[] = {
        {"a loop device as both", dev, dev, 255, "Output file <" + dev + "> is the input file\n"},
        {"the device and another node of it", dev, node, 255,
         "Output file <" + node + "> is the input file\n"},
        {"the device into a file", dev, d / "out.uyvy", 0, ""},
        {"/dev/zero as both", "/dev/zero", "/dev/zero", 0, ""},
    };
    for (const device_case& c : table) {
        SCOPED_TRACE(c.label);
        const outcome r = run({TORAVIX_BIN, "24", "6", c.infile, c.outfile}, d);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        bytes now(in.size());
        const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
        close(fd);
        EXPECT_EQ(now, in) << "the device was written";
    }
    EXPECT_EQ(difference(read_file(d / "out.uyvy"), ref, W), "");
}

// Links at the output path in a folder others may write to: followed only where the
// kernel's protected-symlinks rule would follow them, whatever the machine's setting
// (root's own run included), so a link planted by another user cannot aim root's
// frame at a file of root's.
TEST(OutputFile, LinksInSharedFolders) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to plant links as another user";
    }
    if (!installed("setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 131));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    enum target_kind { roots_file, nobodys_file, device };
    enum reach_kind {
        by_link,    // the output is the link in "shared"
        by_chain,   // the output is root's own link, elsewhere, to the one in "shared"
        by_folder,  // the link in "shared" names the target's folder; the output goes through it
    };
    struct link_case {
        std::string label;
        mode_t folder_mode;  // of "shared", where the link is
        bool nobody_folder;  // "shared" is 65534's, else root's
        bool nobody_link;    // the link is planted by 65534, else made by root
        bool nobody_runs;    // toravix runs as 65534, else as root
        target_kind target;
        reach_kind reach;
        bool followed;
    };
    const link_case table[] = {
        {"another user's link in a sticky world-writable folder", 01777, false, true, false,
         roots_file, by_link, false},
        {"the same, to a device", 01777, false, true, false, device, by_link, false},
        {"the same, reached through a link of root's own", 01777, false, true, false, roots_file,
         by_chain, false},
        {"another user's link to a folder, on the way", 01777, false, true, false, roots_file,
         by_folder, false},
        {"the same, to /dev", 01777, false, true, false, device, by_folder, false},
        {"root's own link there", 01777, false, false, false, roots_file, by_link, true},
        {"root's own link to a folder there", 01777, false, false, false, roots_file, by_folder,
         true},
        {"another user's link in a folder that is not sticky", 0777, false, true, false, roots_file,
         by_link, true},
        {"the folder owner's link in a sticky folder", 01777, true, true, false, roots_file,
         by_link, true},
        {"the caller's own link", 01777, false, true, true, nobodys_file, by_link, true},
        {"the caller's own link to a folder", 01777, false, true, true, nobodys_file, by_folder,
         true},
        {"the folder owner's link, for another user", 01777, false, false, true, nobodys_file,
         by_link, true},
    };
    for (const link_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
        write_file(d / "in.sgi", in);
        ASSERT_EQ(mkdir((d / "private").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((d / "nobodys").c_str(), 0755), 0);
        ASSERT_EQ(chown((d / "nobodys").c_str(), OTHER_USER, OTHER_USER), 0);
        const std::string target = c.target == device       ? std::string("/dev/null")
                                   : c.target == roots_file ? d / "private/frame.uyvy"
                                                            : d / "nobodys/frame.uyvy";
        if (c.target != device) {
            write_file(target, stale);
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        }
        if (c.target == nobodys_file) {
            ASSERT_EQ(chown(target.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        const std::string shared = d / "shared";
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        if (c.nobody_folder) {
            ASSERT_EQ(chown(shared.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
        const std::size_t slash = target.rfind('/');
        const std::string link = shared + (c.reach == by_folder ? "/sub" : "/shot.uyvy");
        const std::string aim = c.reach == by_folder ? target.substr(0, slash) : target;
        if (c.nobody_link) {
            ASSERT_EQ(run(as_nobody({"ln", "-s", aim, link}, d), d).status, 0);
        } else {
            ASSERT_EQ(symlink(aim.c_str(), link.c_str()), 0);
        }
        std::string outfile = link;
        if (c.reach == by_chain) {
            outfile = d / "private/mine.uyvy";
            ASSERT_EQ(symlink("../shared/shot.uyvy", outfile.c_str()), 0);
        } else if (c.reach == by_folder) {
            outfile = link + target.substr(slash);
        }
        std::vector<std::string> args{TORAVIX_BIN, "24", "6", d / "in.sgi", outfile};
        if (c.nobody_runs) {
            args = as_nobody(args, d);
        }
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, c.followed ? 0 : 255);
        EXPECT_EQ(r.err, c.followed ? "" : "Cannot open output file <" + outfile + ">\n");
        if (c.target != device) {
            EXPECT_EQ(difference(read_file(target), c.followed ? ref : stale, W), "");
        }
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_symlink(link, ec)) << "the link was replaced";
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// The scene of the race tests, built by root in `d`: root's private folder, whose
// frame.uyvy root's runs must never touch; "sticky", a sticky folder of root's that
// 65534 may write to (world or group, `mode`); in it 65534's own folder "evil", with a
// frame of 65534's, and 65534's link "decoy" to root's private folder, the two names
// that 65534 swaps.
struct race_scene {
    std::string priv, sticky, evil, decoy, frame;
    struct stat before {};
};
race_scene set_race_scene(const scratch& d, mode_t mode, const bytes& stale) {
    race_scene s{d / "private", d / "sticky", d / "sticky/evil", d / "sticky/decoy",
                 d / "sticky/evil/frame.uyvy"};
    EXPECT_EQ(chmod(d.dir.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(s.priv.c_str(), 0700), 0);
    write_file(s.priv + "/frame.uyvy", stale);
    EXPECT_EQ(chmod((s.priv + "/frame.uyvy").c_str(), 0600), 0);
    EXPECT_EQ(stat((s.priv + "/frame.uyvy").c_str(), &s.before), 0);
    EXPECT_EQ(mkdir(s.sticky.c_str(), 0755), 0);
    EXPECT_EQ(chown(s.sticky.c_str(), 0, OTHER_USER), 0);
    EXPECT_EQ(chmod(s.sticky.c_str(), mode), 0);
    EXPECT_EQ(mkdir(s.evil.c_str(), 0755), 0);
    write_file(s.frame, stale);
    EXPECT_EQ(chown(s.frame.c_str(), OTHER_USER, OTHER_USER), 0);
    EXPECT_EQ(chown(s.evil.c_str(), OTHER_USER, OTHER_USER), 0);
    EXPECT_EQ(symlink(s.priv.c_str(), s.decoy.c_str()), 0);
    EXPECT_EQ(lchown(s.decoy.c_str(), OTHER_USER, OTHER_USER), 0);
    return s;
}

// Root's file is as it was: its bytes, its inode, its change time.
void expect_private_untouched(const race_scene& s, const bytes& stale) {
    const std::string file = s.priv + "/frame.uyvy";
    struct stat now {};
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, s.before.st_ino) << "root's file was replaced";
    EXPECT_EQ(now.st_ctim.tv_sec, s.before.st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, s.before.st_ctim.tv_nsec);
    EXPECT_EQ(difference(read_file(file), stale, W), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.priv),
                            std::filesystem::directory_iterator()),
              1)
        << "a file was made in root's folder";
}

// The name 65534's real folder has now, "evil" or "decoy", after any number of swaps.
std::string real_folder(const race_scene& s) {
    struct stat st {};
    return lstat(s.evil.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? s.evil : s.decoy;
}

// Another user swaps its folder in a shared sticky folder for its link to root's
// private folder, as fast as renameat2(RENAME_EXCHANGE) goes, while root converts into
// sticky/evil/frame.uyvy 200 times: each run writes into the user's real folder,
// whichever name it has by then, or is refused (the link is the user's own, in a
// sticky folder that is not root's to trust); root's own file is never touched.
TEST(OutputFile, FolderSwappedForALinkDuringTheRuns) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, with another user to swap the folder";
    }
    if (!installed("setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 211));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    std::signal(SIGTERM, SIG_DFL);
    struct race_case {
        std::string label;
        mode_t mode;  // of the sticky folder
    };
    const race_case table[] = {
        {"a sticky folder all may write to", 01777},
        {"a sticky folder its group may write to", 01770},
    };
    constexpr int RUNS = 200;
    for (const race_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "in.sgi", in);
        const race_scene s = set_race_scene(d, c.mode, stale);
        const child swapper = start(as_nobody({SWAP_NAMES_BIN, s.evil, s.decoy}, d), d);
        int written = 0;
        int refused = 0;
        for (int i = 0; i < RUNS; ++i) {
            const outcome r = run({TORAVIX_BIN, "24", "6", d / "in.sgi", s.frame}, d);
            if (r.status == 0 && r.err.empty()) {
                ++written;
            } else if (r.status == 255 && r.err == "Cannot open output file <" + s.frame + ">\n") {
                ++refused;
            } else {
                ADD_FAILURE() << "run " << i << ": status " << r.status << ", " << r.err;
                break;
            }
        }
        kill(swapper.pid, SIGTERM);
        const outcome sw = finish(swapper);
        EXPECT_EQ(sw.status, 1000 + SIGTERM) << "the swaps stopped: " << sw.err;
        EXPECT_EQ(written + refused, RUNS);
        expect_private_untouched(s, stale);
        const std::string real = real_folder(s);
        EXPECT_EQ(difference(read_file(real + "/frame.uyvy"), written > 0 ? ref : stale, W), "");
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// The same swap, once, while strace holds one system call of the run at its entry for
// a second: each call that the output's path goes through between its check and its
// use. Whatever call is held, root's file is never touched.
TEST(OutputFile, FolderSwappedWhileACallIsHeld) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, with another user to swap the folder";
    }
    if (!installed("setpriv") || !installed("strace")) {
        GTEST_SKIP() << "needs setpriv (util-linux) and strace";
    }
    {
        const scratch d;
        if (run({"strace", "-o", "/dev/null", "true"}, d).status != 0) {
            GTEST_SKIP() << "strace cannot trace here";
        }
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 221));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct held_case {
        std::string label;
        std::string call;
        std::string path;  // strace -P: the call must touch it; $F the output, $E its folder
    };
    const held_case table[] = {
        {"the read of the output path as a link", "readlink", "$F"},
        {"the status of the output", "newfstatat", "$F"},
        {"the status of the folder on the way", "newfstatat", "$E"},
        {"the open of a name in the folder", "openat", "$E"},
    };
    for (const held_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "in.sgi", in);
        const race_scene s = set_race_scene(d, 01777, stale);
        const std::string log = d / "strace.log";
        std::vector<std::string> args{"strace",
                                      "-o",
                                      log,
                                      "-e",
                                      "trace=" + c.call,
                                      "-P",
                                      c.path == "$F" ? s.frame : s.evil,
                                      "-e",
                                      "inject=" + c.call + ":delay_enter=1000000:when=1"};
        if (UNDER_ASAN) {
            // LeakSanitizer does not run under a tracer: its check is off for this run.
            args.insert(args.end(), {"env", without_leak_check()});
        }
        args.insert(args.end(), {TORAVIX_BIN, "24", "6", d / "in.sgi", s.frame});
        const child ch = start(args, d);
        // strace writes the call's name as the call enters, before the delay; a run
        // that never makes the call ends first.
        bool held = false;
        for (int i = 0; i < 500 && !held; ++i) {
            siginfo_t info{};
            held = !read_text(log).empty();
            if (!held && (waitid(P_PID, static_cast<id_t>(ch.pid), &info,
                                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
                          info.si_pid == ch.pid)) {
                break;
            }
            usleep(10000);
        }
        if (held) {
            const outcome sw = run(as_nobody({SWAP_NAMES_BIN, s.evil, s.decoy, "1"}, d), d);
            EXPECT_EQ(sw.status, 0) << sw.err;
        }
        const outcome r = finish(ch);
        EXPECT_TRUE((r.status == 0 && r.err.empty()) ||
                    (r.status == 255 && r.err == "Cannot open output file <" + s.frame + ">\n"))
            << r.status << " " << r.err;
        expect_private_untouched(s, stale);
        EXPECT_EQ(
            difference(read_file(real_folder(s) + "/frame.uyvy"), r.status == 0 ? ref : stale, W),
            "");
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// A frame with no write bit at all is refused for root as for anyone, as rm and mv
// treat it; a write bit for anyone lets root replace it.
TEST(OutputFile, RootAndWriteProtectedFrames) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "root's own rights are the point";
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 141));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct mode_case {
        mode_t mode;
        bool nobody_owns;
        bool replaced;
    };
    const mode_case table[] = {
        {0444, false, false}, {0400, false, false}, {0000, false, false}, {0440, true, false},
        {0644, false, true},  {0464, true, true},   {0602, true, true},   {0200, false, true},
    };
    for (const mode_case& c : table) {
        char label[64];
        std::snprintf(label, sizeof label, "%04o%s", static_cast<unsigned>(c.mode),
                      c.nobody_owns ? ", another user's" : "");
        SCOPED_TRACE(label);
        const scratch d;
        write_file(d / "in.sgi", in);
        const std::string out = d / "out.uyvy";
        write_file(out, stale);
        if (c.nobody_owns) {
            ASSERT_EQ(chown(out.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        const outcome r = run({TORAVIX_BIN, "24", "6", d / "in.sgi", out}, d);
        EXPECT_EQ(r.status, c.replaced ? 0 : 255);
        EXPECT_EQ(r.err, c.replaced ? "" : "Cannot open output file <" + out + ">\n");
        EXPECT_EQ(difference(read_file(out), c.replaced ? ref : stale, W), "");
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.nobody_owns ? OTHER_USER : 0);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// A FIFO or file at the output name in a sticky folder that others may write to,
// belonging neither to the caller nor to the folder's owner, was planted there: root's
// run refuses it at once, whatever fs.protected_fifos and fs.protected_regular say,
// rather than wait for the planter to read the frame from a FIFO, or rename the frame
// into place with the planter's owner and mode. Nothing waits, nothing is written.
TEST(OutputFile, PlantedFilesInSharedFolders) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to plant files as another user";
    }
    if (!installed("setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 171));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    enum plant_kind { fifo, read_fifo, regular };  // read_fifo: its owner reads it
    struct plant_case {
        std::string label;
        mode_t folder_mode;
        bool nobody_folder;  // the folder is 65534's, else root's
        plant_kind kind;
        bool nobody_owns;  // the FIFO or file is 65534's, else root's
        bool written;
    };
    const plant_case table[] = {
        {"another user's FIFO in a 1777 folder", 01777, false, fifo, true, false},
        {"the same, its planter waiting to read", 01777, false, read_fifo, true, false},
        {"another user's 0666 file in a 1777 folder", 01777, false, regular, true, false},
        {"another user's file, a sticky folder its group may write", 01770, false, regular, true,
         false},
        {"another user's FIFO, a sticky folder its group may write", 01770, false, fifo, true,
         false},
        {"the caller's own file in a 1777 folder", 01777, false, regular, false, true},
        {"the caller's own FIFO there, read", 01777, false, read_fifo, false, true},
        {"the folder owner's file", 01777, true, regular, true, true},
        {"the folder owner's FIFO, read", 01777, true, read_fifo, true, true},
        {"another user's file in a folder that is not sticky", 0777, false, regular, true, true},
    };
    for (const plant_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
        write_file(d / "in.sgi", in);
        const std::string shared = d / "shared";
        const std::string out = shared + "/shot.uyvy";
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        if (c.kind == regular) {
            write_file(out, stale);
            ASSERT_EQ(chmod(out.c_str(), 0666), 0);
        } else {
            ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
        }
        const uid_t owner = c.nobody_owns ? OTHER_USER : 0;
        ASSERT_EQ(chown(out.c_str(), owner, owner), 0);
        if (c.nobody_folder) {
            ASSERT_EQ(chown(shared.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
        std::vector<std::string> cat{"timeout", "20", "cat", out};
        const child reader = c.kind == read_fifo
                                 ? start(c.nobody_owns ? as_nobody(cat, d) : cat, d)
                                 : child{-1, false, {}, {}};
        const outcome r = run({"timeout", "20", TORAVIX_BIN, "24", "6", d / "in.sgi", out}, d);
        EXPECT_EQ(r.status, c.written ? 0 : 255) << "124: the run waited";
        EXPECT_EQ(r.err, c.written ? "" : "Cannot open output file <" + out + ">\n");
        if (c.kind == read_fifo) {
            if (!c.written) {
                kill(reader.pid, SIGTERM);  // still waiting in open(): no writer came
            }
            const outcome got = finish(reader);
            EXPECT_EQ(difference(bytes(got.out.begin(), got.out.end()), c.written ? ref : bytes{},
                                 W),
                      "");
        } else if (c.kind == regular) {
            EXPECT_EQ(difference(read_file(out), c.written ? ref : stale, W), "");
        }
        struct stat st {};
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.kind != regular);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// An output its owner may write but not read (0200) cannot be checked for an image,
// so it is refused, not taken for none: an SGI frame and any other content alike.
// An empty one holds nothing to check. Run as a user other than root (65534 under
// root), who cannot read past the mode.
TEST(OutputFile, OutputTheCallerMayNotRead) {
    const bool root = geteuid() == 0;
    if (root && !installed("setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    const bytes in = sgi_file(W, H, random_pixels(W, H, 181));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes sgi = sgi_file(W, H, random_pixels(W, H, 182));
    const bytes frame = convert_whole_frame(sgi, W, H, true);
    const bytes empty;
    struct unread_case {
        std::string label;
        const bytes* old;
        bool replaced;
    };
    const unread_case table[] = {
        {"an SGI frame", &sgi, false},
        {"a frame of an earlier run", &frame, false},
        {"an empty file", &empty, true},
    };
    for (const unread_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "in.sgi", in);
        ASSERT_EQ(chmod((d / "in.sgi").c_str(), 0644), 0);
        const std::string folder = d / "frames";
        const std::string out = folder + "/out.uyvy";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        write_file(out, *c.old);
        ASSERT_EQ(chmod(out.c_str(), 0200), 0);
        std::vector<std::string> args{TORAVIX_BIN, "24", "6", d / "in.sgi", out};
        if (root) {
            ASSERT_EQ(chown(out.c_str(), OTHER_USER, OTHER_USER), 0);
            ASSERT_EQ(chown(folder.c_str(), OTHER_USER, OTHER_USER), 0);
            args = as_nobody(args, d);
        }
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, c.replaced ? 0 : 255);
        EXPECT_EQ(r.err, c.replaced ? ""
                                    : "Cannot read output file <" + out +
                                          "> to check that it is not an image\n");
        chmod(out.c_str(), 0600);
        EXPECT_EQ(difference(read_file(out), c.replaced ? ref : *c.old, W), "");
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// "Cannot read output file" is for a file the caller may not read. A readable one
// whose open fails for another reason is "Cannot open output file": no descriptor
// left (the limit at which the old check was the open that failed, and those around
// it), or another process's write lease, which an open that must not wait meets with
// EWOULDBLOCK. Either way the old frame stays.
TEST(OutputFile, OutputThatDoesNotOpenForAnotherReason) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 251));
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct open_case {
        std::string label;
        int nofile;  // RLIMIT_NOFILE of the run; 0: as it is
        bool leased;
    };
    const open_case table[] = {
        {"4 descriptors", 4, false},
        {"5 descriptors", 5, false},
        {"6 descriptors", 6, false},
        {"a write lease held by another process", 0, true},
    };
    // A lease break is signalled to its holder with SIGIO, whose default ends it.
    struct sigaction io_was {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &io_was);
    // Under qemu-user the launcher's shell and the emulator need descriptors of their
    // own before the program opens any: the limits of a few are left out there.
    bool limits_left_out = false;
    for (const open_case& c : table) {
        SCOPED_TRACE(c.label);
        if (EMULATED && c.nofile > 0) {
            limits_left_out = true;
            continue;
        }
        const scratch d;
        write_file(d / "in.sgi", in);
        const std::string out = d / "out.uyvy";
        write_file(out, stale);
        ASSERT_EQ(chmod(out.c_str(), 0644), 0);
        int lease = -1;
        if (c.leased) {
            lease = open(out.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lease, 0);
            if (fcntl(lease, F_SETLEASE, F_WRLCK) != 0) {
                close(lease);
                continue;  // leases off (fs.leases-enable), or the file system has none
            }
        }
        std::vector<std::string> args{TORAVIX_BIN, "24", "6", d / "in.sgi", out};
        if (c.nofile > 0 && UNDER_ASAN) {
            // LeakSanitizer needs descriptors of its own at the exit.
            args.insert(args.begin(), {"env", without_leak_check()});
        }
        if (c.nofile > 0) {
            // Counted from the three standard streams: whatever the test's own runner
            // left open below 10 is closed first.
            args.insert(args.begin(), {"sh", "-c",
                                       "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " +
                                           std::to_string(c.nofile) + " && exec \"$0\" \"$@\""});
        }
        const outcome r = run(args, d);
        if (lease >= 0) {
            close(lease);
        }
        const bool written = r.status == 0;
        EXPECT_TRUE(written || r.status == 255) << r.status << " " << r.err;
        EXPECT_EQ(r.err, written ? "" : "Cannot open output file <" + out + ">\n");
        EXPECT_EQ(difference(read_file(out), written ? ref : stale, W), "");
        EXPECT_EQ(hidden_files(d.dir), "");
    }
    sigaction(SIGIO, &io_was, nullptr);
    if (limits_left_out && !HasFailure()) {
        GTEST_SKIP() << "the lease passed, but the descriptor limits are not run under "
                        "qemu-user, whose launcher and emulator need descriptors of their own";
    }
}

// An image where the frame would go is a slip of the hand (frame_0002.sgi for
// frame_0002.uyvy, bars.png for bars.uyvy), or the input reached by a path the
// same-file check cannot match (two mounts of one share): never replaced, and refused
// before any work. An image of every format the reader names, by the reader's tests;
// a frame of an earlier run is replaced, even one whose first bytes spell "qoif".
TEST(OutputFile, ImageAsOutput) {
    const std::vector<rgb16> px = random_pixels(W, H, 151);
    const bytes in = sgi_file(W, H, px);
    const bytes ref = convert_whole_frame(in, W, H, true);
    const bytes other = sgi_file(W, H, random_pixels(W, H, 152));
    const bytes rle_grey = sgi_encode(4, 2, random_pixels(4, 2, 153), {1, true, 1});
    const bytes rgba = sgi_encode(640, 2, random_pixels(640, 2, 154), {2, false, 4});
    const bytes empty;
    bytes cmap = other;  // the magic number, and a colour map the reader refuses
    cmap[107] = 3;
    const bytes short_one(other.begin(), other.begin() + 300);
    // Pixels whose frame opens with "qoif" (71 6f 69 66): Cb 113, Y' 111, Cr 105, Y' 102.
    std::vector<rgb16> qoi_px = random_pixels(W, H, 155);
    const int qoi_rgb[6][3] = {{59, 124, 126}, {53, 123, 10},   {21, 230, 106},
                               {27, 101, 225}, {110, 114, 230}, {230, 36, 59}};
    for (std::size_t i = 0; i < 6; ++i) {
        qoi_px[i] = rgb8(qoi_rgb[i][0], qoi_rgb[i][1], qoi_rgb[i][2]);
    }
    const bytes qoi_frame = convert_whole_frame(sgi_file(W, H, qoi_px), W, H, true);
    ASSERT_EQ(std::string(qoi_frame.begin(), qoi_frame.begin() + 4), "qoif");
    const std::vector<image_head> formats = image_heads();
    std::vector<bytes> heads;  // every other format's first bytes, then noise
    for (const image_head& h : formats) {
        heads.emplace_back(h.head.begin(), h.head.end());
        heads.back().resize(600, 0x5a);
    }
    struct sgi_case {
        std::string label;
        const bytes* old;     // what out.sgi holds before the run
        std::string size;     // the width given
        std::string outfile;  // "$D" the scratch folder
        std::string err;      // empty: replaced with the frame
    };
    const std::string refused =
        "Output file <$D/out.sgi> is an SGI image, not a frame to replace\n";
    std::vector<sgi_case> table = {
        {"another frame of the sequence", &other, "24", "$D/out.sgi", refused},
        {"an 8-bit RLE grey image of another size", &rle_grey, "24", "$D/out.sgi", refused},
        {"a 16-bit RGBA image", &rgba, "24", "$D/out.sgi", refused},
        {"refused before the size is looked at", &other, "23", "$D/out.sgi", refused},
        {"through a symbolic link", &other, "24", "$D/link.sgi",
         "Output file <$D/link.sgi> is an SGI image, not a frame to replace\n"},
        {"the input itself is named as such", &other, "24", "$D/in.sgi",
         "Output file <$D/in.sgi> is the input file\n"},
        {"the magic number and a header the reader refuses", &cmap, "24", "$D/out.sgi", ""},
        {"the magic number and less than a header", &short_one, "24", "$D/out.sgi", ""},
        {"the frame of an earlier run", &ref, "24", "$D/out.sgi", ""},
        {"a frame of an earlier run that begins qoif", &qoi_frame, "24", "$D/out.sgi", ""},
        {"a frame of 0 pixels", &empty, "24", "$D/out.sgi", ""},
    };
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const image_head& h = formats[i];
        table.push_back({h.label, &heads[i], "24", "$D/out.sgi",
                         "Output file <$D/out.sgi> is " + with_article(h.format) +
                             " image, not a frame to replace\n"});
    }
    for (const sgi_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        const auto at_d = [&d](const std::string& t) { return replace_all(t, "$D", d.dir); };
        write_file(d / "in.sgi", in);
        write_file(d / "out.sgi", *c.old);
        ASSERT_EQ(symlink("out.sgi", (d / "link.sgi").c_str()), 0);
        const outcome r = run({TORAVIX_BIN, c.size, "6", d / "in.sgi", at_d(c.outfile)}, d);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, at_d(c.err));
        EXPECT_EQ(read_file(d / "in.sgi"), in);
        EXPECT_EQ(difference(read_file(d / "out.sgi"), c.err.empty() ? ref : *c.old, W), "");
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// A v210 frame of an earlier run is replaced, by a run of either format, though
// ordinary colours make its first bytes netpbm's or PFM's signature: a flat dark teal
// (6, 47, 83) packs Cb 592, Y' 204, Cr 434 into 50 32 23 1b, "P2#"; a flat cyan (25,
// 188, 196) Cb 592, Y' 593, Cr 224 into 50 46 09 0e, "PF\t". The same first bytes are
// still an image where the rest could not be a v210 frame: a length that is not whole
// 128-byte blocks, a word with its top bits set, a sample out of range, padding
// before the last pixels of a row.
TEST(OutputFile, V210FramesOfEarlierRunsAreReplaced) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 171));
    const bytes ref_v210 = convert_whole_frame_v210(in, W, H, true);
    const bytes ref_uyvy = convert_whole_frame(in, W, H, true);
    struct flat {
        const char* label;
        rgb16 colour;
        std::string head;    // the frame's first bytes
        std::string format;  // the image they open
    };
    // 8-bit colours as a 16-bit file stores them, v x 257.
    const auto eight = [](int r, int g, int b) {
        return rgb16{static_cast<std::uint16_t>(r * 257), static_cast<std::uint16_t>(g * 257),
                     static_cast<std::uint16_t>(b * 257)};
    };
    const flat flats[] = {{"dark teal", eight(6, 47, 83), "P2#", "netpbm"},
                          {"cyan", eight(25, 188, 196), "PF\t", "PFM"}};
    for (const flat& f : flats) {
        const bytes old = convert_whole_frame_v210(
            sgi_file(W, H, std::vector<rgb16>(std::size_t{W} * H, f.colour)), W, H, true);
        ASSERT_EQ(std::string(old.begin(), old.begin() + 3), f.head) << f.label;
        bytes grown = old;  // not whole blocks
        grown.push_back(0);
        bytes top_bits = old;  // a word of the second block with its top bits set
        top_bits[128 + 3] |= 0x40;
        bytes low_luma = old;  // Y'1 of 3: 00 .. in the low bits of word 1
        low_luma[4] = 3;
        low_luma[5] &= 0xfc;
        bytes early_padding = old;  // a group of zeros, then pixels again
        std::fill(early_padding.begin() + 16, early_padding.begin() + 32, 0);
        bytes odd_group = old;  // Y'2 gone from a group that keeps Cb1
        odd_group[6] &= 0x0f;
        odd_group[7] = 0;
        struct row {
            std::string label;
            const bytes* old;
            bool v210;  // the run's format
            bool replaced;
        };
        const row table[] = {
            {"by a v210 run", &old, true, true},
            {"by a UYVY run", &old, false, true},
            {"a byte more", &grown, true, false},
            {"top bits set", &top_bits, true, false},
            {"a Y' below 64", &low_luma, true, false},
            {"padding before pixels", &early_padding, true, false},
            {"a group that is no group", &odd_group, true, false},
        };
        for (const row& c : table) {
            SCOPED_TRACE(std::string(f.label) + ": " + c.label);
            const scratch d;
            write_file(d / "in.sgi", in);
            write_file(d / "out.v210", *c.old);
            std::vector<std::string> args{TORAVIX_BIN, d / "in.sgi", d / "out.v210"};
            if (c.v210) {
                args.insert(args.begin() + 1, "--format=v210");
            }
            const outcome r = run(args, d);
            EXPECT_EQ(r.status, c.replaced ? 0 : 255);
            EXPECT_EQ(r.err, c.replaced ? ""
                                        : "Output file <" + (d / "out.v210") + "> is " +
                                              with_article(f.format) +
                                              " image, not a frame to replace\n");
            EXPECT_EQ(read_file(d / "out.v210"),
                      !c.replaced ? *c.old : c.v210 ? ref_v210 : ref_uyvy);
            EXPECT_EQ(hidden_files(d.dir), "");
        }
    }
}

// A socket named as the output does not open; a socket that is standard output is
// written like a pipe.
TEST(OutputFile, SocketsAsOutput) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 161));
    const bytes ref = convert_whole_frame(in, W, H, true);
    {
        SCOPED_TRACE("a socket's path");
        const scratch d;
        write_file(d / "in.sgi", in);
        const std::string path = d / "frame.sock";
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(s, 1), 0);
        const outcome r = run({TORAVIX_BIN, "24", "6", d / "in.sgi", path}, d);
        close(s);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Cannot open output file <" + path + ">\n");
    }
    for (const std::string outfile : {"-", "/dev/stdout"}) {
        SCOPED_TRACE("standard output a socket, as " + outfile);
        const scratch d;
        write_file(d / "in.sgi", in);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const outcome r =
            run({TORAVIX_BIN, "24", "6", d / "in.sgi", outfile}, d, {.stdout_fd = sv[1]});
        close(sv[1]);
        // All of it is in the socket's buffer by now; one byte more shows a longer frame.
        bytes got(ref.size() + 1);
        std::size_t have = 0;
        ssize_t n = 0;
        while (have < got.size() && (n = read(sv[0], got.data() + have, got.size() - have)) > 0) {
            have += static_cast<std::size_t>(n);
        }
        close(sv[0]);
        got.resize(have);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(difference(got, ref, W), "");
    }
}

// Every change in `dir` from the moment it is made until events() is called, one line
// each ("create .out.uyvy.toravix-Ab12Cd"): what a refused run must never cause. The
// kernel queues an event as the call that makes it returns, so a file created and
// removed again within a run shows as two lines, where two listings would show none.
struct folder_watch {
    int fd = -1;
    explicit folder_watch(const std::string& dir) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0 || inotify_add_watch(fd, dir.c_str(),
                                        IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                            IN_MODIFY | IN_ATTRIB) < 0) {
            ADD_FAILURE() << "inotify on " << dir << ": " << std::strerror(errno);
        }
    }
    ~folder_watch() { close(fd); }
    folder_watch(const folder_watch&) = delete;
    folder_watch& operator=(const folder_watch&) = delete;
    std::string events() const {
        std::string seen;
        alignas(inotify_event) char buf[8192];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::uint32_t m = e->mask;
                seen += (m & IN_CREATE) != 0       ? "create "
                        : (m & IN_MOVED_TO) != 0   ? "moved in "
                        : (m & IN_DELETE) != 0     ? "delete "
                        : (m & IN_MOVED_FROM) != 0 ? "moved out "
                        : (m & IN_MODIFY) != 0     ? "modify "
                                                   : "attrib ";
                seen += e->len > 0 ? e->name : "(the folder)";
                seen += '\n';
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return seen;
    }
};

// Every name in `dir`, hidden ones too, with its inode and size.
std::string listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        names.push_back(e.path().filename().string() + " " + std::to_string(st.st_ino) + " " +
                        std::to_string(st.st_size));
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) {
        all += n + "\n";
    }
    return all;
}

// A refused output is refused before anything is created: no file appears in the
// output's folder at any moment of the run, not even the hidden file for a moment,
// whichever check refuses it. The last row, a frame written, shows that the watch
// sees the hidden file come and go.
TEST(OutputFile, RefusedOutputCreatesNothing) {
    const bool root = geteuid() == 0;
    const bool can_switch = !root || installed("setpriv");
    const bytes in = sgi_file(W, H, random_pixels(W, H, 191));
    const bytes other = sgi_file(W, H, random_pixels(W, H, 192));
    const bytes stale(5000, 0xaa);
    std::string png_head;
    for (const image_head& h : image_heads()) {
        png_head = h.format == "PNG" ? h.head : png_head;
    }
    bytes png(png_head.begin(), png_head.end());
    png.resize(600, 0x5a);
    enum setup {
        input_itself,               // out/in.sgi as input and output
        hard_link,                  // out/frame.uyvy a hard link to the input, out/in.sgi
        link_to_input,              // out/frame.uyvy a symbolic link to out/in.sgi
        same_fifo,                  // out/pipe as input and output
        holds_sgi,                  // out/frame.uyvy an SGI image
        holds_png,                  // out/frame.uyvy a PNG image
        unreadable,                 // out/frame.uyvy 0200, the caller's
        read_only,                  // out/frame.uyvy 0444
        read_only_folder,           // out/ 0555, out/frame.uyvy writable: the caller's
        input_in_read_only_folder,  // the same, out/frame.uyvy being the input
        a_folder,                   // out/frame.uyvy a folder
        no_folder,                  // out/none/frame.uyvy
        a_socket,                   // out/frame.uyvy a listening socket
        others_link,                // out/ 1777, out/frame.uyvy another user's link to a file
        planted_file,               // out/ 1777, out/frame.uyvy another user's 0666 file
        planted_fifo,               // out/ 1777, out/frame.uyvy another user's FIFO
        written,                    // out/frame.uyvy a frame of an earlier run
        fresh,                      // nothing at out/frame.uyvy: the input is refused
    };
    struct refusal_case {
        std::string label;
        setup how;
        std::vector<std::string> args;  // after the program; $O: the output folder
        std::string err;                // empty: the frame is written
        bool as_other;                  // run as 65534 when root; needs root: another user's
    };
    const std::string cannot_open = "Cannot open output file <$O/frame.uyvy>\n";
    const std::string sized_in = "$O/in.sgi";
    const refusal_case table[] = {
        {"the input, by its own name",
         input_itself,
         {"24", "6", sized_in, "$O/in.sgi"},
         "Output file <$O/in.sgi> is the input file\n",
         false},
        {"the input, in the two-argument form",
         input_itself,
         {"$O/in.sgi", "$O/in.sgi"},
         "Output file <$O/in.sgi> is the input file\n",
         false},
        {"the input by a hard link",
         hard_link,
         {"24", "6", sized_in, "$O/frame.uyvy"},
         "Output file <$O/frame.uyvy> is the input file\n",
         false},
        {"the input by a symbolic link",
         link_to_input,
         {"24", "6", sized_in, "$O/frame.uyvy"},
         "Output file <$O/frame.uyvy> is the input file\n",
         false},
        {"one FIFO as input and output",
         same_fifo,
         {"24", "6", "$O/pipe", "$O/pipe"},
         "Output file <$O/pipe> is the input file\n",
         false},
        {"an SGI image",
         holds_sgi,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         "Output file <$O/frame.uyvy> is an SGI image, not a frame to replace\n",
         false},
        {"a PNG image",
         holds_png,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         "Output file <$O/frame.uyvy> is a PNG image, not a frame to replace\n",
         false},
        {"an output the caller may not read",
         unreadable,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         "Cannot read output file <$O/frame.uyvy> to check that it is not an image\n",
         false},
        {"a read-only output",
         read_only,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         cannot_open,
         false},
        {"a read-only folder",
         read_only_folder,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         cannot_open,
         false},
        {"the input, in a read-only folder",
         input_in_read_only_folder,
         {"24", "6", "$O/frame.uyvy", "$O/frame.uyvy"},
         cannot_open,
         false},
        {"a folder at the name",
         a_folder,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         cannot_open,
         false},
        {"a missing folder",
         no_folder,
         {"24", "6", "$D/in.sgi", "$O/none/frame.uyvy"},
         "Cannot open output file <$O/none/frame.uyvy>\n",
         false},
        {"a socket", a_socket, {"24", "6", "$D/in.sgi", "$O/frame.uyvy"}, cannot_open, false},
        {"another user's link in a shared sticky folder",
         others_link,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         cannot_open,
         true},
        {"another user's file planted there",
         planted_file,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         cannot_open,
         true},
        {"another user's FIFO planted there",
         planted_fifo,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         cannot_open,
         true},
        {"an odd width, the output new",
         fresh,
         {"23", "6", "$D/in.sgi", "$O/frame.uyvy"},
         "Frame width 23 is odd; 4:2:2 needs an even width\n",
         false},
        {"an input of another size, the output new",
         fresh,
         {"24", "8", "$D/in.sgi", "$O/frame.uyvy"},
         "Input file <$D/in.sgi> holds a 24x6 frame, not 24x8\n",
         false},
        {"a frame written: the watch sees the hidden file",
         written,
         {"24", "6", "$D/in.sgi", "$O/frame.uyvy"},
         "",
         false},
    };
    for (const refusal_case& c : table) {
        SCOPED_TRACE(c.label);
        if (c.as_other && !root) {
            continue;  // needs a file of another user
        }
        // A read-only folder or file binds root only through another user (65534).
        const bool switched = root && (c.how == unreadable || c.how == read_only_folder ||
                                       c.how == input_in_read_only_folder);
        if (switched && !can_switch) {
            continue;
        }
        const scratch d;
        const std::string o = d / "out";
        const auto at = [&](const std::string& t) {
            return replace_all(replace_all(t, "$O", o), "$D", d.dir);
        };
        ASSERT_EQ(mkdir(o.c_str(), 0755), 0);
        write_file(d / "in.sgi", in);
        ASSERT_EQ(chmod((d / "in.sgi").c_str(), 0644), 0);
        const std::string frame = o + "/frame.uyvy";
        int sock = -1;
        switch (c.how) {
            case input_itself:
            case hard_link:
            case link_to_input:
                write_file(o + "/in.sgi", in);
                if (c.how == hard_link) {
                    ASSERT_EQ(link((o + "/in.sgi").c_str(), frame.c_str()), 0);
                } else if (c.how == link_to_input) {
                    ASSERT_EQ(symlink("in.sgi", frame.c_str()), 0);
                }
                break;
            case same_fifo:
                ASSERT_EQ(mkfifo((o + "/pipe").c_str(), 0644), 0);
                break;
            case holds_sgi:
                write_file(frame, other);
                break;
            case holds_png:
                write_file(frame, png);
                break;
            case unreadable:
            case read_only:
            case read_only_folder:
            case written:
                write_file(frame, c.how == written ? convert_whole_frame(other, W, H, true) : stale);
                ASSERT_EQ(chmod(frame.c_str(), c.how == unreadable  ? 0200
                                               : c.how == read_only ? 0444
                                                                    : 0644),
                          0);
                break;
            case input_in_read_only_folder:
                write_file(frame, in);
                ASSERT_EQ(chmod(frame.c_str(), 0644), 0);
                break;
            case a_folder:
                ASSERT_EQ(mkdir(frame.c_str(), 0755), 0);
                break;
            case no_folder:
            case fresh:
                break;
            case a_socket: {
                sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(sock, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                ASSERT_LT(frame.size(), sizeof addr.sun_path);
                std::copy(frame.begin(), frame.end(), addr.sun_path);
                ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
                ASSERT_EQ(listen(sock, 1), 0);
                break;
            }
            case others_link:
            case planted_file:
            case planted_fifo:
                if (c.how == others_link) {
                    write_file(o + "/target.uyvy", stale);
                    ASSERT_EQ(symlink("target.uyvy", frame.c_str()), 0);
                    ASSERT_EQ(lchown(frame.c_str(), OTHER_USER, OTHER_USER), 0);
                } else {
                    if (c.how == planted_file) {
                        write_file(frame, stale);
                    } else {
                        ASSERT_EQ(mkfifo(frame.c_str(), 0666), 0);
                    }
                    ASSERT_EQ(chmod(frame.c_str(), 0666), 0);
                    ASSERT_EQ(chown(frame.c_str(), OTHER_USER, OTHER_USER), 0);
                }
                ASSERT_EQ(chmod(o.c_str(), 01777), 0);
                break;
        }
        if (switched) {
            ASSERT_EQ(chown(frame.c_str(), OTHER_USER, OTHER_USER), 0);
            ASSERT_EQ(chown(o.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        if (c.how == read_only_folder || c.how == input_in_read_only_folder) {
            ASSERT_EQ(chmod(o.c_str(), 0555), 0);
        }
        std::vector<std::string> args{"timeout", "20", TORAVIX_BIN};
        for (const std::string& a : c.args) {
            args.push_back(at(a));
        }
        if (switched) {
            args.erase(args.begin(), args.begin() + 2);
            args = as_nobody(args, d);
            args.insert(args.begin(), {"timeout", "20"});
        }
        const std::string before = listing(o);
        const folder_watch watch(o);
        const outcome r = run(args, d);
        const std::string seen = watch.events();
        if (sock >= 0) {
            close(sock);
        }
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 255) << "124: the run waited";
        EXPECT_EQ(r.err, at(c.err));
        if (c.err.empty()) {
            // The hidden file is made, then renamed over the name.
            EXPECT_NE(seen.find("create .frame.uyvy.toravix-"), std::string::npos) << seen;
            EXPECT_NE(seen.find("moved in frame.uyvy"), std::string::npos) << seen;
        } else {
            EXPECT_EQ(seen, "");
            EXPECT_EQ(listing(o), before);
        }
        chmod(o.c_str(), 0755);  // so that the scratch folder can be removed
    }
}

// Of several faults in one run the line names the one checked first, in the order
// the README's table gives: the input opens, the output's rules, then the size from
// the command line before the input's header, or the header first in the
// two-argument form, then the frame itself.
TEST(OutputFile, ChecksComeInTheReadmeOrder) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 201));
    bytes cmap = in;  // the magic number, and a colour map the reader refuses
    cmap[107] = 3;
    bytes cmap_odd = sgi_file(23, H, random_pixels(23, H, 202));
    cmap_odd[107] = 3;
    const bytes odd = sgi_file(23, H, random_pixels(23, H, 203));
    const bytes cut(in.begin(), in.begin() + 600);
    const bytes short_cmap(cmap.begin(), cmap.begin() + 300);
    bytes tif = {'I', 'I', '*', 0};
    const bytes short_tif = tif;
    tif.resize(600, 0x5a);
    bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.resize(600, 0x5a);
    struct order_case {
        std::string label;
        std::vector<std::string> args;  // after the program; $D: the scratch folder
        std::string err;
    };
    const std::string o = "$D/o.uyvy";
    const std::string tif_refused = "Input file <$D/t.tif> is a TIFF image, not an SGI image\n";
    const std::string cmap_refused =
        "Input file <$D/%s> is an SGI image toravix cannot read: it holds a colour map or "
        "indices, not colours\n";
    const order_case table[] = {
        {"the input opens before the output is looked at",
         {"3", "2", "$D/none.sgi", "$D/no/o"},
         "Cannot open input file <$D/none.sgi>\n"},
        {"the output's folder before the size",
         {"3", "2", "$D/t.tif", "$D/no/o"},
         "Cannot open output file <$D/no/o>\n"},
        {"the input as output before the size",
         {"3", "2", "$D/t.tif", "$D/t.tif"},
         "Output file <$D/t.tif> is the input file\n"},
        {"an image at the output before the size",
         {"3", "2", "$D/t.tif", "$D/old.png"},
         "Output file <$D/old.png> is a PNG image, not a frame to replace\n"},
        {"the size's range before its oddness",
         {"-3", "2", "$D/t.tif", o},
         "Frame size -3x2 is out of range\n"},
        {"an odd width before the input's format",
         {"3", "2", "$D/t.tif", o},
         "Frame width 3 is odd; 4:2:2 needs an even width\n"},
        {"an odd width before an unreadable header",
         {"23", "6", "$D/cmap.sgi", o},
         "Frame width 23 is odd; 4:2:2 needs an even width\n"},
        {"the input's format before its length",
         {"24", "6", "$D/short.tif", o},
         "Input file <$D/short.tif> is a TIFF image, not an SGI image\n"},
        {"the input's format for a frame of 0 pixels", {"0", "0", "$D/t.tif", o}, tif_refused},
        {"a short header before what it holds",
         {"24", "6", "$D/short.sgi", o},
         "Input file <$D/short.sgi> is too short for a 24x6 frame\n"},
        {"an unreadable header before its size",
         {"26", "6", "$D/cmap.sgi", o},
         replace_all(cmap_refused, "%s", "cmap.sgi")},
        {"the header's size before the file's length",
         {"26", "6", "$D/cut.sgi", o},
         "Input file <$D/cut.sgi> holds a 24x6 frame, not 26x6\n"},
        {"the file's length from the header's size",
         {"24", "6", "$D/cut.sgi", o},
         "Input file <$D/cut.sgi> is too short for a 24x6 frame\n"},
        {"two arguments: the output's rules before the header",
         {"$D/t.tif", "$D/old.png"},
         "Output file <$D/old.png> is a PNG image, not a frame to replace\n"},
        {"two arguments: the input's format", {"$D/t.tif", o}, tif_refused},
        {"two arguments: an unreadable header before its odd width",
         {"$D/cmap_odd.sgi", o},
         replace_all(cmap_refused, "%s", "cmap_odd.sgi")},
        {"two arguments: the header's odd width",
         {"$D/odd.sgi", o},
         "Frame width 23 is odd; 4:2:2 needs an even width\n"},
    };
    for (const order_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        const auto at_d = [&d](const std::string& t) { return replace_all(t, "$D", d.dir); };
        write_file(d / "cmap.sgi", cmap);
        write_file(d / "cmap_odd.sgi", cmap_odd);
        write_file(d / "odd.sgi", odd);
        write_file(d / "cut.sgi", cut);
        write_file(d / "short.sgi", short_cmap);
        write_file(d / "t.tif", tif);
        write_file(d / "short.tif", short_tif);
        write_file(d / "old.png", png);
        std::vector<std::string> args{TORAVIX_BIN};
        for (const std::string& a : c.args) {
            args.push_back(at_d(a));
        }
        const outcome r = run(args, d);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, at_d(c.err));
        EXPECT_FALSE(std::filesystem::exists(d / "o.uyvy"));
        EXPECT_EQ(read_file(d / "old.png"), png);
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

// The output path is walked by toravix a name at a time, not by the kernel: it must
// reach what open() reaches. ".." is the parent of the folder reached, not of the name
// that led there; 40 links in a chain are followed and 41 are not (ELOOP); a name
// with a trailing slash, or a file on the way, names no file; a link of /proc goes
// where the kernel takes it.
TEST(OutputFile, PathsWalkedAsTheKernelWalksThem) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 261));
    const bytes ref = convert_whole_frame(in, W, H, true);
    struct walk_case {
        std::string label;
        std::string setup;    // shell commands run in the scratch folder
        std::string outfile;  // $D: the scratch folder
        std::string lands;    // the file the frame must be in; empty: refused
    };
    const std::string chain =
        "i=0; while [ $i -lt 40 ]; do ln -s l$((i + 1)) l$i; i=$((i + 1)); done; "
        "ln -s o.uyvy l40";
    const walk_case table[] = {
        {"'..' after a link to a folder", "mkdir -p a other/sub && ln -s ../other/sub a/link",
         "$D/a/link/../o.uyvy", "other/o.uyvy"},
        {"'.', '..' and doubled slashes", "mkdir a", "$D/./a//..//a/./o.uyvy", "a/o.uyvy"},
        {"'..' of the root", "", "/../..$D/o.uyvy", "o.uyvy"},
        {"a relative path", "", "o.uyvy", "o.uyvy"},
        {"40 links in a chain", chain, "$D/l1", "o.uyvy"},
        {"41 links in a chain", chain, "$D/l0", ""},
        {"a link to itself", "ln -s self self", "$D/self", ""},
        {"a dangling link names a new file", "mkdir a && ln -s a/new.uyvy d", "$D/d", "a/new.uyvy"},
        {"a trailing slash", "", "$D/o.uyvy/", ""},
        {"a link to a file, with a trailing slash", ": > f && ln -s f l", "$D/l/", ""},
        {"a file on the way", ": > f", "$D/f/o.uyvy", ""},
        {"a folder at the name", "mkdir o.uyvy", "$D/o.uyvy", ""},
        {"the current folder through /proc", "", "/proc/self/cwd/o.uyvy", "o.uyvy"},
        {"an empty name", "", "", ""},
    };
    for (const walk_case& c : table) {
        SCOPED_TRACE(c.label);
        const scratch d;
        write_file(d / "in.sgi", in);
        ASSERT_EQ(
            run({"sh", "-c", "cd \"$0\" && " + (c.setup.empty() ? ":" : c.setup), d.dir}, d).status,
            0);
        const std::string outfile = replace_all(c.outfile, "$D", d.dir);
        const std::string before = listing(d.dir);
        const outcome r = run({"sh", "-c", "cd \"$0\" && exec \"$@\"", d.dir, TORAVIX_BIN, "24",
                               "6", d / "in.sgi", outfile},
                              d);
        EXPECT_EQ(r.status, c.lands.empty() ? 255 : 0);
        EXPECT_EQ(r.err, c.lands.empty() ? "Cannot open output file <" + outfile + ">\n" : "");
        if (c.lands.empty()) {
            EXPECT_EQ(listing(d.dir), before);
        } else {
            EXPECT_EQ(difference(read_file(d / c.lands), ref, W), "");
        }
        EXPECT_EQ(hidden_files(d.dir), "");
    }
}

}  // namespace
