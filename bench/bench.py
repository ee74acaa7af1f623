#!/usr/bin/env python3
"""The whole-process benchmark: toravix beside its I/O floors, cat and ffmpeg, warm and
cold, one frame and a sequence, then one PASS or MISS line per target.

  bench/bench.py [--warm] [--cold] [--frame] [--sequence] [--recipes] [options] <build-dir>

<build-dir> is configured with -DTORAVIX_BENCH=ON and built (`cmake --workflow --preset
bench` does both and runs this). --warm and --cold, --frame and --sequence choose the
settings (default: all four).

The commands of one setting run side by side in interleaved rounds, each once untimed
first, timed by bench/runner (which also spawns them: the peak memory of whatever
spawns a process is carried into the child's); the ratios are medians of the rounds'
own ratios. Every run writes a new output (removed, untimed, before it) except the
"replacing" rows, which write over the output of the run before (cold: on the disk).

  frame, warm: the frames (random samples, bench/make_frame) on tmpfs, in the page
    cache: a 2 x 2 frame beside `true` (the cost of starting); then at 1080p, 4K and 8K
    floor (bench/floor.cpp: the frame read whole and written, no conversion),
    floor_stripes (bench/floor_stripes.cpp: the same in stripes through small buffers,
    in stored order), toravix, ffmpeg doing the same conversion, and at 4K toravix on
    ffmpeg's default SGI (16-bit RLE) when toravix gives it the same bytes, and
    toravix --format=v210 beside its own floor (floor --format=v210: the same reads,
    a v210-sized write).
  frame, cold: the frame in a folder on a disk (BENCH_COLD_DIR, default /var/tmp;
    tmpfs and ramfs are refused), dropped from the page cache before every run
    (fdatasync, POSIX_FADV_DONTNEED, then mincore counts what stayed): `cat frame`,
    floor, floor_stripes, floor_stripes --backward (the picture walked top down) and
    toravix.
  recipes (only when given): sequences of 720x576 x500, 1920x1080 x150 and 3840x2160
    x48 through the installed toravix-parallel on this machine (-S<jobs>/:, its
    default chunk), the README's per-frame `xargs -P` line, `toravix --batch` in
    --jobs processes and one ffmpeg process, side by side; frames per second, the
    CPU time of the whole command and the peak memory of its largest process; the
    build is installed into a folder of the run's own (cmake --install).
  sequence: 4K frames through --jobs processes at once (default: one a core), 120
    warm (distinct when memory has room) and 48 distinct cold, with the floors,
    toravix and ffmpeg (warm) or cat (cold); frames per second from the first start
    to the last end, and the memory of one process and of all at once.

Exit status 0 whether the targets are met or not; 1 when a program failed, 2 on a
bad option or a cold folder where nothing is cold. BENCH_DIR names the warm folder
(default: /dev/shm when it has room).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SIZES = [(2, 2), (1920, 1080), (3840, 2160), (7680, 4320)]
K = (3840, 2160)  # the size of the targets, the RLE frame and the replacing rows
FILTER = "scale=out_color_matrix=bt709:out_range=tv:out_h_chr_pos=0"
PROGRAMS = ["toravix", "bench/floor", "bench/floor_stripes", "bench/runner",
            "bench/make_frame", "bench/evict"]


def fail(msg, code=1):
    print(f"bench.py: {msg}", file=sys.stderr)
    sys.exit(code)


def fs_type(path):  # of the nearest folder that exists, where it would be made
    while not os.path.exists(path):
        path = os.path.dirname(path) or "."
    return subprocess.run(["df", "--output=fstype", path], capture_output=True,
                          text=True, check=True).stdout.split()[-1]


def avail(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def median(v):
    v, m = sorted(v), len(v) // 2
    return v[m] if len(v) % 2 else (v[m - 1] + v[m]) / 2


def name(w, h):
    return f"{w}x{h}"


def run(cmds, rounds, work, plan=()):
    """Runs (label, runner options, argv) side by side; per label the runner's figures
    and its wall time in every round."""
    walls = os.path.join(work, "walls")
    argv = [P["runner"], *plan, "--walls", walls, str(rounds)]
    for label, opts, cmd in cmds:
        argv += ["--", label, *opts, *cmd]
    out = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        fail("a program failed (above)")
    stats = {}
    for line in out.stdout.splitlines():
        label, med, _, cpu, rss, _, cold, most, procs = line.split()
        stats[label] = dict(wall=float(med), cpu=float(cpu), rss=int(rss), cold=cold,
                            most=int(most), procs=int(procs))
    with open(walls) as f:
        rows = [line.split() for line in f]
    for i, label in enumerate(rows[0]):
        stats[label]["walls"] = [float(r[i]) for r in rows[1:]]
    return stats


def ratio(stats, a, b):  # median over the rounds of a's wall time / b's
    return median([x / y for x, y in zip(stats[a]["walls"], stats[b]["walls"])])


def ffmpeg_cmd(src, dst):
    return [A.ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-i", src, "-vf", FILTER,
            "-pix_fmt", "uyvy422", "-f", "rawvideo", dst]


def make_rle(src, dst, w, h, work):
    """ffmpeg's SGI at its defaults (RLE, 16 bits); None, or why it is not timed."""
    if not A.ffmpeg:
        return "skipped: ffmpeg not found"
    if subprocess.run([A.ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-i", src,
                       "-c:v", "sgi", "-pix_fmt", "rgb48be", dst]).returncode != 0:
        return "skipped: ffmpeg could not write the RLE frame"
    with open(dst, "rb") as f:
        if f.read(3)[2:] != b"\1":  # byte 2 of the header: 1 for RLE
            return "skipped: ffmpeg wrote a file that is not RLE"
    a, b = os.path.join(work, "rle.uyvy"), os.path.join(work, "verbatim.uyvy")
    got = subprocess.run([P["toravix"], str(w), str(h), dst, a], capture_output=True, text=True)
    if got.returncode != 0:
        return f"toravix refused it: {got.stderr.strip()}"
    subprocess.run([P["toravix"], str(w), str(h), src, b], check=True)
    with open(a, "rb") as x, open(b, "rb") as y:
        if x.read() != y.read():
            return "toravix wrote other bytes for it than for the verbatim frame"
    return None


# What each row is compared with, where that ran in the same rounds.
NOTES = {"floor": ["cat"], "floor_stripes": ["floor"], "ffmpeg": ["toravix"],
         "toravix": ["true", "floor", "floor_stripes", "cat"], "toravix_rle": ["toravix"],
         "toravix_v210": ["floor_v210"],
         "cold_floor": ["cold_cat"], "cold_floor_stripes": ["cold_cat", "cold_floor"],
         "cold_floor_stripes_bw": ["cold_cat", "cold_floor"],
         "cold_toravix": ["cold_cat", "cold_floor", "cold_floor_stripes"]}


def note(stats, tool, fps=False):
    """Ratios of wall times, or of frames per second (the inverse) in a sequence."""
    base = tool.removesuffix("_replacing")
    if base != tool and not fps:
        ms = median([(x - y) / 1e6 for x, y in zip(stats[tool]["walls"], stats[base]["walls"])])
        return f"{ms:+.1f} ms, {ratio(stats, tool, base):.2f} x a new output"
    bases = NOTES.get(tool, [base] if base != tool else [])
    text = ", ".join(f"{ratio(stats, b, tool) if fps else ratio(stats, tool, b):.2f} x "
                     + b.removeprefix("cold_") for b in bases if b in stats)
    return text + (" (verbatim)" if tool == "toravix_rle" else
                   " (new names)" if base != tool else "")


def frames(work, cold_work, targets):
    warm_tools = ["true", "floor", "floor_stripes", "toravix", "toravix_replacing", "ffmpeg",
                  "toravix_rle", "floor_v210", "toravix_v210"]
    cold_tools = ["cold_cat", "cold_floor", "cold_floor_stripes", "cold_floor_stripes_bw",
                  "cold_toravix", "cold_toravix_replacing"]
    rows = ["--rows", str(A.stripe_rows)] if A.stripe_rows else []
    floor, stripes, toravix = [P["floor"]], [P["floor_stripes"], *rows], [P["toravix"]]
    res, rle_note = {}, None
    for d in ([work] if A.warm else []) + ([cold_work] if cold_work else []):
        if avail(d) < (512 + 14 * 7680 * 4320) * 3 // 2:  # the 8K frame and 4 outputs
            fail(f"not enough room in {d} for the 8K frame and its outputs")
        print(f"frame, {'warm' if d == work else 'cold'}: {d} ({fs_type(d)})")
    for i, (w, h) in enumerate(SIZES):
        px, big, cmds = w * h, (w, h) == K, []

        def add(label, opts, prog, src, folder, new=True, cold_out=False):
            dst = os.path.join(folder, f"{label}.uyvy")
            opts = [*opts, "--new" if new else "--out", dst] + (["--cold", dst] if cold_out else [])
            cmds.append((label, opts, [*prog, str(w), str(h), src, dst]))

        def make(folder):
            src = os.path.join(folder, f"{name(w, h)}.sgi")
            subprocess.run([P["make_frame"], str(w), str(h), str(i), src], check=True)
            return src
        if A.warm:
            src = make(work)
            if px == 4:
                cmds.append(("true", [], [shutil.which("true")]))
            else:
                add("floor", [], floor, src, work)
                add("floor_stripes", [], stripes, src, work)
            add("toravix", [], toravix, src, work)
            if big:
                add("toravix_replacing", [], toravix, src, work, new=False)
            if A.ffmpeg and px > 4:
                dst = os.path.join(work, "ffmpeg.uyvy")
                cmds.append(("ffmpeg", ["--new", dst], ffmpeg_cmd(src, dst)))
            rle = os.path.join(work, "rle.sgi")
            if big and not (rle_note := make_rle(src, rle, w, h, work)):
                add("toravix_rle", [], toravix, rle, work)
        if A.cold and px > 4:
            src = make(cold_work)
            cold = ["--cold", src]
            cmds.append(("cold_cat", cold, ["cat", src]))
            add("cold_floor", cold, floor, src, cold_work)
            add("cold_floor_stripes", cold, stripes, src, cold_work)
            add("cold_floor_stripes_bw", cold, [*stripes, "--backward"], src, cold_work)
            add("cold_toravix", cold, toravix, src, cold_work)
            if big:  # --cold on the old output: written to the disk first
                add("cold_toravix_replacing", cold, toravix, src, cold_work, False, True)
        if cmds:
            res[name(w, h)] = run(cmds, A.rounds[i], work, ["--bytes", str(2 * px)] +
                                  (["--warm-memory"] if A.warm_memory else []))
        # v210 at 4K against its own floor, the same reads with a v210-sized write: a run
        # of their own, since the runner holds every output of a run to one length.
        if A.warm and big:
            cmds, v210 = [], ["--format=v210"]
            add("floor_v210", [], [*floor, *v210], src, work)
            add("toravix_v210", [], [*toravix, *v210], src, work)
            length = subprocess.run([*toravix, *v210, "--output-bytes", str(w), str(h)],
                                    check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
            res[name(w, h)].update(run(cmds, A.rounds[i], work, ["--bytes", length] +
                                       (["--warm-memory"] if A.warm_memory else [])))
        for d in filter(None, (work, cold_work)):
            for f in os.listdir(d):
                if f.endswith((".sgi", ".uyvy")):
                    os.unlink(os.path.join(d, f))

    def table(title, tools):
        print(f"{'frame':<10} {title:<18} {'rounds':>6} {'wall ms':>9} {'cpu ms':>9} {'ns/px':>9} "
              f"{'RSS MiB':>8} {'RSS B/px':>8}  ratio of wall times (median of pairs)")
        for i, (w, h) in enumerate(SIZES):
            shown, stats = name(w, h), res.get(name(w, h), {})
            for t in tools:
                label = t.removeprefix("cold_").replace("_rle", " RLE").replace("_r", " r")
                if t not in stats:
                    if t == "toravix_rle" and (w, h) == K and rle_note:
                        print(f"{shown:<10} {label:<18} not timed: {rle_note}")
                        shown = ""
                    continue
                s, px = stats[t], w * h
                per_px = [f"{s['wall'] / px:.2f}", f"{s['rss'] / px:.2f}"] if px > 4 else ["", ""]
                print(f"{shown:<10} {label:<18} {A.rounds[i]:>6} {s['wall'] / 1e6:>9.1f} "
                      f"{s['cpu'] / 1e6:>9.1f} {per_px[0]:>9} {s['rss'] / 2**20:>8.1f} "
                      f"{per_px[1]:>8}  {note(stats, t)}")
                shown = ""
        print()

    if A.warm:
        table(f"warm ({fs_type(work)})", warm_tools)
    if A.cold:
        table(f"cold ({fs_type(cold_work)})", cold_tools)
        left = [f"{t[5:]} at {size}: {s[t]['cold']} pages" for size, s in res.items()
                for t in cold_tools if t in s and not s[t]["cold"].startswith("0/")]
        cold_check(left)
    k = res.get(name(*K), {})
    if A.warm:
        s = res[name(2, 2)]
        verdict(targets, ratio(s, "toravix", "true"), "<=", 1.3, "warm toravix / true, 2x2 frame")
        for size in (name(1920, 1080), name(*K)):
            verdict(targets, ratio(res[size], "toravix", "floor"), "<=", 1.15,
                    f"warm toravix / floor at {size}")
        verdict(targets, ratio(k, "toravix_v210", "floor_v210"), "<=", 1.2,
                f"warm toravix v210 / its floor at {name(*K)}")
        if "ffmpeg" in k:
            verdict(targets, ratio(k, "ffmpeg", "toravix"), ">=", 12,
                    f"warm ffmpeg / toravix at {name(*K)}")
        for size in reversed([name(w, h) for w, h in SIZES[1:]]):
            verdict(targets, res[size]["toravix"]["rss"] / 2**20, "<=", 16,
                    f"toravix peak RSS at {size}", "MiB")
        if "toravix_rle" in k:
            verdict(targets, ratio(k, "toravix_rle", "toravix"), "<=", 1.5,
                    f"warm toravix RLE / verbatim at {name(*K)}")
        elif A.ffmpeg:
            targets.append(f"FAIL  warm toravix RLE / verbatim at {name(*K)}: {rle_note}")
        if not A.ffmpeg:
            targets.append("SKIP  warm ffmpeg / toravix and RLE / verbatim: ffmpeg not found")
        ns = {(w, h): res[name(w, h)]["toravix"]["wall"] / (w * h) for w, h in SIZES[1:]}
        verdict(targets, ns[(7680, 4320)] / ns[K], "<=", 1, "warm toravix ns/pixel at 8K / at "
                f"4K ({ns[(7680, 4320)]:.2f} / {ns[K]:.2f}; {ns[(1920, 1080)]:.2f} at 1080p)")
    if A.cold:
        verdict(targets, ratio(k, "cold_toravix", "cold_floor"), "<=", 1.25,
                f"cold toravix / floor at {name(*K)}")


def cold_check(left):
    if not left:
        print("cold check: every eviction left 0 pages of the inputs in the page cache\n")
    elif any("?" in x for x in left):
        print(f"cold check: mincore could not check the inputs (not this user's): {left}\n")
    else:
        print(f"cold check: NOT COLD, pages of the inputs stayed in the page cache: {left}\n")


def cold_left(s):
    """cold_check over one run's commands: what each left of its inputs in the page cache."""
    cold_check([f"{t}: {x['cold']} pages" for t, x in s.items()
                if x["cold"] != "-" and not x["cold"].startswith("0/")])


def verdict(targets, value, op, limit, what, unit=""):
    ok = value <= limit if op == "<=" else value >= limit
    targets.append(f"{'PASS' if ok else 'MISS'}  {what}: {value:.2f}{unit and ' ' + unit} "
                   f"(target {op} {limit}{unit and ' ' + unit})")


def sequence(work, cold, targets):
    w, h = K
    frame_bytes, out_bytes = 512 + 6 * w * h, 2 * w * h
    n = A.seq_frames or (48 if cold else 120)
    if cold:  # a frame read twice in one run would be warm the second time
        if avail(work) < n * (frame_bytes + out_bytes) * 11 // 10:
            fail(f"not enough room in {work} for {n} frames and their outputs")
        distinct = n
    else:  # beside the files: ffmpeg's 256 MiB a process at 4K, 1 GiB for the rest
        with open("/proc/meminfo") as f:
            mem = next(int(x.split()[1]) * 1024 for x in f if x.startswith("MemAvailable:"))
        room = min(avail(work), mem - A.jobs * (256 << 20) - (1 << 30)) - n * out_bytes
        distinct = min(n, room // frame_bytes)
        if distinct < 1:
            fail(f"not enough room in {work} for a frame and {n} outputs")
    os.makedirs(f"{work}/frames")
    os.makedirs(f"{work}/out")
    made = []
    for i in range(distinct):
        made.append(subprocess.Popen([P["make_frame"], str(w), str(h), f"1{i}",
                                      f"{work}/frames/frame_{i}.sgi"]))
        if len(made) >= A.jobs or i == distinct - 1:
            if any(p.wait() != 0 for p in made):
                fail("make_frame failed")
            made = []
    for i in range(distinct, n):
        os.link(f"{work}/frames/frame_{i % distinct}.sgi", f"{work}/frames/frame_{i}.sgi")
    src, dst = f"{work}/frames/frame_{{}}.sgi", f"{work}/out/out_{{}}.uyvy"
    conv = [str(w), str(h), src, dst]
    ev = ["--cold", src] if cold else []
    cmds = [("cat", ev, ["cat", src])] if cold else []
    rows = ["--rows", str(A.stripe_rows)] if A.stripe_rows else []
    cmds += [("floor", ev + ["--new", dst], [P["floor"], *conv]),
             ("floor_stripes", ev + ["--new", dst], [P["floor_stripes"], *rows, *conv]),
             ("toravix", ev + ["--new", dst], [P["toravix"], *conv]),
             ("toravix_replacing", ev + (["--cold", dst] if cold else []) + ["--out", dst],
              [P["toravix"], *conv])]
    if A.ffmpeg and not cold:
        cmds += [("ffmpeg", ["--new", dst], ffmpeg_cmd(src, dst))]
    mode = "cold" if cold else "warm"
    same = "distinct" if distinct == n else f"{distinct} distinct, hard-linked in turn"
    print(f"sequence ({mode}): {n} frames ({same}) of {name(w, h)} in {work} ({fs_type(work)}), "
          f"{A.jobs} processes at once, {A.seq_rounds} rounds after one untimed run of each")
    s = run(cmds, A.seq_rounds, work, ["--bytes", str(out_bytes), "--frames", str(n),
                                        "--jobs", str(A.jobs)])
    print(f"{'tool (' + mode + ')':<18} {'frames/s':>9} {'(min-max)':>13} {'ms/frame':>9} "
          f"{'proc MiB':>9} {'sum MiB':>9} {'procs':>6}  ratio of frames/s (median of pairs)")
    for t, _, _ in cmds:
        fps = sorted(n * 1e9 / x for x in s[t]["walls"])
        print(f"{t:<18} {median(fps):>9.1f} {f'({fps[0]:.0f}-{fps[-1]:.0f})':>13} "
              f"{1000 / median(fps):>9.2f} {s[t]['rss'] / 2**20:>9.1f} "
              f"{s[t]['most'] / 2**20:>9.0f} {s[t]['procs']:>6}  {note(s, t, True)}")
    if cold:
        cold_left(s)
    else:
        print()
    what = f"{mode} sequence of {n} frames of {name(w, h)}, {A.jobs} at once, toravix / "
    verdict(targets, ratio(s, "floor", "toravix"), ">=", 1.0 if cold else 1.1,
            what + "floor frames/s")
    if not cold:
        verdict(targets, ratio(s, "floor_stripes", "toravix"), ">=", 0.85,
                what + "floor_stripes frames/s" + ("" if distinct == n else " (NOT distinct)"))


RECIPE_SIZES = [((720, 576), 500, 2.0), ((1920, 1080), 150, 1.0), ((3840, 2160), 48, 0.95)]


def installed(work):
    """The build installed under work/prefix, as a user runs the recipes; the build's
    install_manifest.txt (the record of where the user installed) is left as it was."""
    prefix, manifest = f"{work}/prefix", os.path.join(A.build, "install_manifest.txt")
    saved = open(manifest, "rb").read() if os.path.exists(manifest) else None
    out = subprocess.run(["cmake", "--install", A.build, "--prefix", prefix],
                         stdout=subprocess.DEVNULL)
    if saved is None:
        if os.path.exists(manifest):
            os.remove(manifest)
    else:
        with open(manifest, "wb") as f:
            f.write(saved)
    if out.returncode != 0:
        fail(f"cmake --install {A.build} failed")
    return prefix


def recipes(work, cold, prefix, targets):
    """A sequence at each size through the installed toravix-parallel on this machine
    (-S<jobs>/:, its default chunk), the README's per-frame xargs -P line, toravix
    --batch in --jobs processes (the README's xargs -n line, the list split evenly)
    and one ffmpeg process; every output new, beside its frame."""
    mode = "cold" if cold else "warm"
    home = f"{work}/home"
    os.makedirs(f"{home}/.parallel", exist_ok=True)
    open(f"{home}/.parallel/will-cite", "w").close()  # parallel's notice, once a machine
    env = ["env", f"HOME={home}", f"PATH={prefix}/bin:{os.environ['PATH']}",
           f"TORAVIX={prefix}/bin/toravix"]
    print(f"recipes ({mode}): frames in {work} ({fs_type(work)}), {A.jobs} at once, "
          f"{A.recipe_rounds} rounds after one untimed run of each, every output a new file")
    print(f"{'sequence (' + mode + ')':<20} {'tool':<17} {'frames/s':>9} {'(min-max)':>13} "
          f"{'CPU s':>7} {'peak MiB':>9}  frames/s against the xargs line (median of pairs)")
    for (w, h), n, want in RECIPE_SIZES:
        n = A.recipe_frames or n
        seq = tempfile.mkdtemp(prefix="toravix-recipes.", dir=work)
        try:
            made = []
            for i in range(1, n + 1):
                made.append(subprocess.Popen([P["make_frame"], str(w), str(h), f"2{i}",
                                              f"{seq}/frame_{i:04d}.sgi"]))
                if len(made) >= A.jobs or i == n:
                    if any(p.wait() != 0 for p in made):
                        fail("make_frame failed")
                    made = []
            frames = [f"{seq}/frame_{i:04d}.sgi" for i in range(1, n + 1)]
            opts = [x for f in frames for x in (["--cold", f] if cold else [])]
            opts += [x for f in frames for x in ("--new", f[:-4] + ".uyvy")]
            per = -(-n // A.jobs)
            cd = f"cd '{seq}' && printf '%s\\0' frame_*.sgi | "
            cmds = [
                ("toravix-parallel", opts,
                 env + [f"{prefix}/bin/toravix-parallel", f"-S{A.jobs}/:",
                        f"--joblog={work}/joblog", str(w), str(h),
                        f"{seq}/frame_%04d.sgi", "1", str(n)]),
                ("xargs", opts,
                 env + ["sh", "-c", cd + f"xargs -0 -P {A.jobs} -n 1 sh -c "
                        f"'toravix {w} {h} \"$1\" \"${{1%.sgi}}.uyvy\"' sh"]),
                ("batch", opts,
                 env + ["sh", "-c", cd + "sed -z 'p; s/\\.sgi$/.uyvy/' | "
                        f"xargs -0 -n {2 * per} -P {A.jobs} sh -c "
                        f"'printf \"%s\\0\" \"$@\" | toravix --batch=- {w} {h}' sh"])]
            if A.ffmpeg:
                cmds.append(("ffmpeg", opts,
                             [A.ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-i",
                              f"{seq}/frame_%04d.sgi", "-vf", FILTER, "-pix_fmt", "uyvy422",
                              "-c:v", "rawvideo", "-f", "image2", f"{seq}/frame_%04d.uyvy"]))
            s = run(cmds, A.recipe_rounds, seq, ["--bytes", str(2 * w * h)])
            for t, _, _ in cmds:
                fps = sorted(n * 1e9 / x for x in s[t]["walls"])
                vs = "" if t == "xargs" else f"{ratio(s, 'xargs', t):.2f}"
                print(f"{f'{name(w, h)} x{n}':<20} {t:<17} {median(fps):>9.1f} "
                      f"{f'({fps[0]:.0f}-{fps[-1]:.0f})':>13} {s[t]['cpu'] / 1e9:>7.2f} "
                      f"{s[t]['rss'] / 2**20:>9.1f}  {vs}")
            if cold:
                cold_left(s)
            verdict(targets, ratio(s, "xargs", "toravix-parallel"), ">=", want,
                    f"{mode} toravix-parallel -S{A.jobs}/: / the xargs -P line, frames/s at "
                    f"{name(w, h)} x{n}")
        finally:
            shutil.rmtree(seq, ignore_errors=True)
    print()


def main():
    global A, P
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    for opt, what in [("warm", "the frames in the page cache"), ("cold", "the frames on a disk"),
                      ("frame", "one frame at a time"), ("sequence", "a sequence")]:
        ap.add_argument("--" + opt, action="store_true", help=what + " (default: both)")
    ap.add_argument("--rounds", default="51 15 15 7", help="per frame size: 2x2, 1080p, 4K, 8K")
    ap.add_argument("--seq-frames", type=int, default=0, help="default 120 warm, 48 cold")
    ap.add_argument("--seq-rounds", type=int, default=5)
    ap.add_argument("--recipes", action="store_true",
                    help="sequences through the recipes and their peers (not by default)")
    ap.add_argument("--recipe-frames", type=int, default=0, help="default 500, 150 and 48")
    ap.add_argument("--recipe-rounds", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=os.cpu_count(), help="processes at once")
    ap.add_argument("--ffmpeg", default=shutil.which("ffmpeg") or "", help="'' for none")
    ap.add_argument("--stripe-rows", type=int, default=0, help="floor_stripes' (default its own)")
    ap.add_argument("--no-warm-memory", dest="warm_memory", action="store_false",
                    help="do not touch free memory before each run (bench/runner.cpp says why)")
    ap.add_argument("build", help="a build folder configured with -DTORAVIX_BENCH=ON, built")
    A = ap.parse_args()
    if not (A.warm or A.cold):
        A.warm = A.cold = True
    if not (A.frame or A.sequence or A.recipes):
        A.frame = A.sequence = True
    A.rounds = [int(x) for x in A.rounds.split()]
    if len(A.rounds) != len(SIZES) or min(A.rounds + [A.seq_rounds, A.jobs]) < 1:
        fail("--rounds takes 4 positive counts; --seq-rounds and --jobs positive numbers", 2)
    cold_dir = os.environ.get("BENCH_COLD_DIR", "/var/tmp")
    # Judged first, before anything is built or written.
    if A.cold and fs_type(cold_dir) in ("tmpfs", "ramfs"):
        fail(f"{cold_dir} is on {fs_type(cold_dir)}, where nothing is cold: set BENCH_COLD_DIR "
             "to a folder on a disk, or give --warm", 2)
    if A.cold:
        os.makedirs(cold_dir, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # the folders are removed
    P = {os.path.basename(p): os.path.join(A.build, p) for p in PROGRAMS}
    for p in P.values():
        if not os.access(p, os.X_OK):
            fail(f"missing {p}: configure {A.build} with -DTORAVIX_BENCH=ON and build it")

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    with open("/proc/cpuinfo") as f:
        cpu = next((x.split(":", 1)[1].strip() for x in f if x.startswith("model name")), "?")
    print(f"machine: {cpu}, {os.cpu_count()} cores, kernel {os.uname().release}, "
          f"load {load} (1, 5, 15 min) at the start")
    print(f"ffmpeg:  {A.ffmpeg} -vf {FILTER} (warm only)" if A.ffmpeg else "ffmpeg not found")
    print(f"memory:  free memory {'touched' if A.warm_memory else 'not touched'} before each "
          "single-frame run; stripes: floor_stripes reads "
          f"{A.stripe_rows or 16} rows a stripe (floor_stripes_bw: top down)\n", flush=True)
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    warm_dir = os.environ.get("BENCH_DIR") or (
        shm if shm and avail(shm) > 8 << 30 else os.environ.get("TMPDIR", "/tmp"))
    targets = []
    with tempfile.TemporaryDirectory(prefix="toravix-bench.", dir=warm_dir) as work:
        if A.frame and A.cold:
            with tempfile.TemporaryDirectory(prefix="toravix-bench.", dir=cold_dir) as cold:
                frames(work, cold, targets)
        elif A.frame:
            frames(work, None, targets)
        if A.sequence and A.warm:
            with tempfile.TemporaryDirectory(prefix="toravix-sequence.", dir=warm_dir) as seq:
                sequence(seq, False, targets)
    if A.sequence and A.cold:
        with tempfile.TemporaryDirectory(prefix="toravix-sequence.", dir=cold_dir) as seq:
            sequence(seq, True, targets)
    if A.recipes:
        with tempfile.TemporaryDirectory(prefix="toravix-recipes.", dir=warm_dir) as work:
            prefix = installed(work)
            if A.warm:
                recipes(work, False, prefix, targets)
            if A.cold:
                with tempfile.TemporaryDirectory(prefix="toravix-recipes.", dir=cold_dir) as c:
                    recipes(c, True, prefix, targets)
    with open("/proc/loadavg") as f:
        print(f"load:    {' '.join(f.read().split()[:3])} (1, 5, 15 min) at the end")
    print("targets:\n" + "\n".join(targets))


if __name__ == "__main__":
    main()
