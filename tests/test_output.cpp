// The output file's promises, through the built program: a frame appears whole or not
// at all, whatever signals, other runs, readers, limits and permissions do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "process.h"

#ifndef TORAVIX_BIN
#error "TORAVIX_BIN must name the toravix binary"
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

bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        const ssize_t put = write(fd, data, len);
        if (put <= 0) {
            return false;
        }
        data += put;
        len -= static_cast<std::size_t>(put);
    }
    return true;
}

bytes joined(const std::vector<const bytes*>& parts) {
    bytes all;
    for (const bytes* p : parts) {
        all.insert(all.end(), p->begin(), p->end());
    }
    return all;
}

TEST(CommandLine, SignalsLeaveTheOldOutput) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 21));
    const bytes ref = convert_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct signal_case {
        std::string label;
        int sig;
        const char* wrapper;  // a shell prefix that sets the signal up, or null
        int status;
    };
    const signal_case table[] = {
        {"SIGTERM", SIGTERM, nullptr, 1000 + SIGTERM},
        {"SIGINT", SIGINT, nullptr, 1000 + SIGINT},
        {"SIGHUP", SIGHUP, nullptr, 1000 + SIGHUP},
        // nohup's way: a signal ignored at start stays ignored, and the run goes on.
        {"SIGHUP ignored at start", SIGHUP, "trap '' HUP; exec \"$0\" \"$@\"", 0},
        // No handler runs: the hidden file stays, the output is still untouched.
        {"SIGKILL", SIGKILL, nullptr, 1000 + SIGKILL},
    };
    // Children start with the default actions; a write into the pipe of a child that
    // has gone fails here instead of ending the test.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, SIG_DFL);
    }
    std::signal(SIGPIPE, SIG_IGN);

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
}

TEST(CommandLine, TwoRunsOnOneOutput) {
    // Frames of different lengths: a mix of the two would show as the tail of the
    // longer one after the shorter.
    const bytes in_a = sgi_file(W, 6, random_pixels(W, 6, 31));
    const bytes in_b = sgi_file(W, 4, random_pixels(W, 4, 32));
    const bytes ref_a = convert_frame(in_a, W, 6, true);
    const bytes ref_b = convert_frame(in_b, W, 4, true);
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

TEST(CommandLine, OneFifoAsInputAndOutput) {
    // Small enough to fit the FIFO's buffer, where the frame used to vanish with
    // status 0, and large enough not to, where the run used to hang.
    for (const int side : {8, 1024}) {
        SCOPED_TRACE(std::to_string(side) + " x " + std::to_string(side));
        const scratch d;
        const std::string fifo = d / "frame.fifo";
        write_file(d / "in.sgi", sgi_file(side, side, std::vector<rgb16>(static_cast<std::size_t>(side * side))));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const child writer = start(
            {"timeout", "20", "sh", "-c", "exec cat \"$0\" > \"$1\"", d / "in.sgi", fifo}, d);
        const std::string s = std::to_string(side);
        const outcome r = run({"timeout", "20", TORAVIX_BIN, s, s, fifo, fifo}, d);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Output file <" + fifo + "> is the input file\n");
        finish(writer);  // cat ends once the run has closed the FIFO
    }
}

TEST(CommandLine, ReaderGoesAway) {
    // 2 MB of output: more than a pipe holds, so the run is still writing when the
    // reader leaves after one byte.
    constexpr int side = 1024;
    const rgb16 colour = rgb8(200, 40, 90);
    const bytes in = sgi_file(side, side, std::vector<rgb16>(std::size_t{side} * side, colour));
    const bytes first = convert_frame(sgi_file(2, 1, {colour, colour}), 2, 1, true);
    for (const std::string outfile : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(outfile);
        const scratch d;
        write_file(d / "in.sgi", in);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const child conv = start({TORAVIX_BIN, "1024", "1024", d / "in.sgi", outfile}, d,
                                 {.stdout_fd = p[1]});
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

TEST(CommandLine, FileSizeLimit) {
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

TEST(CommandLine, FramesFollowEachOtherOnStandardOutput) {
    // A shell loop whose output is redirected once: each run writes through fd 1, at
    // the offset the previous one left, never truncating.
    std::vector<bytes> ins;
    std::vector<bytes> refs;
    for (std::uint32_t seed = 51; seed < 54; ++seed) {
        ins.push_back(sgi_file(W, H, random_pixels(W, H, seed)));
        refs.push_back(convert_frame(ins.back(), W, H, true));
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
        {">", "/dev/stdout", &three},
        {">>", "/dev/stdout", &after_stale},
        {">>", "-", &after_stale},
        {">", "/dev/fd/1", &three},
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

TEST(CommandLine, OutputTheCallerMayNotWrite) {
    // As an ordinary user: root may write anything. Under root (as in CI) the runs
    // go through setpriv as uid and gid 65534.
    const bool root = geteuid() == 0;
    if (root && !installed("setpriv")) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    constexpr uid_t NOBODY = 65534;
    const bytes in = sgi_file(W, H, random_pixels(W, H, 61));
    const bytes ref = convert_frame(in, W, H, true);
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
        std::filesystem::copy_file(TORAVIX_BIN, bin);
        ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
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
            args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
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

TEST(CommandLine, ReplacedOutputKeepsModeOwnerAndLinks) {
    const bytes in = sgi_file(W, H, random_pixels(W, H, 71));
    const bytes ref = convert_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    const bool root = geteuid() == 0;
    constexpr uid_t NOBODY = 65534;
    enum out_shape { new_file, existing, linked, dangling_link };
    struct mode_case {
        std::string label;
        const char* umask;
        out_shape shape;
        mode_t old_mode;     // of the existing file or link target
        bool nobody_owns;    // the existing file is 65534's (only as root)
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

TEST(CommandLine, ClosedStandardStreams) {
    // Streams closed at start are /dev/null to the run: "-" reads nothing, and no
    // file opened later takes fd 2 and a message with it.
    const bytes in = sgi_file(W, H, random_pixels(W, H, 81));
    const bytes ref = convert_frame(in, W, H, true);
    const bytes stale(5000, 0xaa);
    struct closed_case {
        std::string label;
        std::string closes;  // shell redirections
        std::vector<std::string> args;
        bool existing;       // out.uyvy exists before the run
        std::string err;
        int status;
        const bytes* want;   // out.uyvy afterwards; null: must not exist
    };
    const closed_case table[] = {
        {"fd 2 closed, a refusal", "2>&-", {"23", "6", "$D/in.sgi", "$D/out.uyvy"}, false, "",
         255, nullptr},
        {"fd 2 closed, a refusal over an existing output", "2>&-",
         {"23", "6", "$D/in.sgi", "$D/out.uyvy"}, true, "", 255, &stale},
        {"fd 0 closed, - reads nothing", "<&-", {"24", "6", "-", "$D/out.uyvy"}, false,
         "Input file <-> is too short for a 24x6 frame\n", 255, nullptr},
        {"fd 1 closed, - writes nowhere", ">&-", {"24", "6", "$D/in.sgi", "-"}, false, "", 0,
         nullptr},
        {"all three closed, a frame", "<&- >&- 2>&-", {"24", "6", "$D/in.sgi", "$D/out.uyvy"},
         true, "", 0, &ref},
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

}  // namespace
