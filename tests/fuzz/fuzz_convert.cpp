// libFuzzer harness: the size parse and the whole conversion of one frame.
//
// Input layout:
//   byte 0     width / 2, modulo 129  -> width 0, 2, .. 256 (odd widths never
//                                        reach the stages: the program refuses them)
//   byte 1     height, modulo 65      -> height 0 .. 64
//   byte 2 ..  the SGI file itself (header included), any length
// and the whole input, up to its first NUL (as argv holds it), goes to parse_size.
//
// The conversion runs the program's steps: the header read and checked against the
// frame size, reserve_storage, the samples read from a memfd in every layout, RLE
// among them, both by offset and as a stream (which must agree, on the bytes and on
// the damage they name), then the fast chain inside that storage (the output and
// the half-width planes reuse the sample area), and once more by the program's
// stripe loop, in stored order; the same again for v210's 10-bit chain and its
// storage. It is checked against the plain chain and against
// the fast chain (the forms toravix chooses; those of the lower levels are held to
// the plain chain too), all in separate exact-size heap buffers, where
// AddressSanitizer bounds every plane. A difference between heap chains is a stage
// fault; a difference between the heap and storage runs is a layout fault. Any fault
// prints one line and traps.
//
// The program never releases its storage; here each input's storage is released with
// release_storage, or the process's mappings (65530 by default) would run out within
// seconds, with LeakSanitizer, which does not see mmap, quiet all the while.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../src/input/sgi_internal.h"
#include "colour.h"
#include "driver.h"
#include "fixture.h"
#include "input.h"
#include "io.h"
#include "output.h"

namespace {

using bytes = std::vector<std::uint8_t>;

[[noreturn, gnu::format(printf, 1, 2)]] void fault(const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
    __builtin_trap();
}

// The size rule restated through the C library: strtoll skips the same white space
// (the C locale's isspace is space and 0x09..0x0D) and takes the same sign, and the
// 32-bit wrap is its value modulo 2^32. strtoll saturates past 18 digits or so; a
// longer digit run is reduced modulo 2^32 digit by digit instead.
std::int32_t size_reference(const std::string& text) {
    std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) {
        return 0;
    }
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') {
        ++i;
    }
    const std::size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    constexpr std::uint64_t WRAP = std::uint64_t{1} << 32;
    std::uint64_t magnitude = 0;
    if (i - first <= 18) {
        const long long v = std::strtoll(text.c_str(), nullptr, 10);
        magnitude = static_cast<std::uint64_t>(v < 0 ? -v : v) % WRAP;
    } else {
        for (std::size_t k = first; k < i; ++k) {
            magnitude = (magnitude * 10 + static_cast<std::uint64_t>(text[k] - '0')) % WRAP;
        }
    }
    const std::uint64_t wrapped = negative ? (WRAP - magnitude) % WRAP : magnitude;
    // Two's complement reading of the low 32 bits.
    const auto low = static_cast<std::uint32_t>(wrapped);
    std::int32_t value = 0;
    std::memcpy(&value, &low, sizeof value);
    return value;
}

void check_parse(const std::uint8_t* data, std::size_t size) {
    // Up to the first NUL, as argv would give it.
    const char* chars = reinterpret_cast<const char*>(data);
    const std::string text(chars, strnlen(chars, size));
    const std::int32_t got = parse_size(text.c_str());
    const std::int32_t want = size_reference(text);
    if (got != want) {
        fault("parse_size gave %d, the rule %d", got, want);
    }
}

struct region {
    const char* name;
    const std::uint8_t* p;
    std::size_t len;
};

bool overlaps(const region& a, const region& b) { return a.p < b.p + b.len && b.p < a.p + a.len; }

// The storage from reserve_storage for the format: each region 64-byte aligned,
// inside the mapping, and apart from every region that is live while it is written.
void check_layout(const frame_storage& st, const output_format& fmt, std::size_t n, int w, int h) {
    const std::size_t b = fmt.plane_bytes;
    const region samples{"samples", st.samples, 6 * n};
    const region y{"y", st.y, b * n};
    const region cb{"cb", st.cb, b * n};
    const region cr{"cr", st.cr, b * n};
    const region out{"out", st.out, static_cast<std::size_t>(output_frame_bytes(fmt, w, h))};
    const region half_cb{"half_cb", st.half_cb, b * (n / 2)};
    const region half_cr{"half_cr", st.half_cr, b * (n / 2)};
    const auto* map = static_cast<const std::uint8_t*>(st.map);
    for (const region& r : {samples, y, cb, cr, out, half_cb, half_cr}) {
        if (reinterpret_cast<std::uintptr_t>(r.p) % 64 != 0 || r.p < map ||
            r.p + r.len > map + st.map_len) {
            fault("reserve_storage: %s is misaligned or outside the mapping for a %dx%d frame",
                  r.name, w, h);
        }
    }
    // clang-format off
    const region apart[][2] = {
        {samples, y}, {samples, cb}, {samples, cr}, {y, cb}, {y, cr}, {cb, cr},  // matrix
        {half_cb, cb}, {half_cb, cr}, {half_cb, y},                              // Cb filter
        {half_cr, cr}, {half_cr, y}, {half_cr, half_cb},                         // Cr filter
        {out, y}, {out, half_cb}, {out, half_cr},                                // packer
    };
    // clang-format on
    for (const auto& pair : apart) {
        if (overlaps(pair[0], pair[1])) {
            fault("reserve_storage: %s overlaps %s for a %dx%d frame", pair[0].name, pair[1].name,
                  w, h);
        }
    }
}

// One chain over separate exact-size buffers. The fast chain's buffers start as
// 0xA5, the plain chain's as 0, so a byte that one stage leaves unwritten differs.
bytes chain(const bytes& samples, std::size_t n, int w, int h, const std::uint8_t* clip,
            const stage_forms* forms) {
    const std::uint8_t fill = forms == nullptr ? 0x00 : 0xA5;
    bytes y(n, fill), cb(n, fill), cr(n, fill), hcb(n / 2, fill), hcr(n / 2, fill),
        out(2 * n, fill);
    run_stages(samples.data(), y.data(), cb.data(), cr.data(), hcb.data(), hcr.data(), out.data(),
               w, h, clip, forms);
    return out;
}

// The 10-bit chain of v210 over separate exact-size buffers, filled as above.
bytes chain_v210(const bytes& samples, std::size_t n, int w, int h, const stage_forms* forms) {
    const std::uint16_t fill = forms == nullptr ? 0x0000 : 0xA5A5;
    std::vector<std::uint16_t> y(n, fill), cb(n, fill), cr(n, fill), hcb(n / 2, fill),
        hcr(n / 2, fill);
    bytes out(v210_frame_bytes(w, h), static_cast<std::uint8_t>(fill));
    if (forms == nullptr) {
        rgb_to_ycbcr_10bit_plain(samples.data(), y.data(), cb.data(), cr.data(), w, h, REC_709);
        decimate_chroma_10bit_plain(cb.data(), hcb.data(), w, h);
        decimate_chroma_10bit_plain(cr.data(), hcr.data(), w, h);
        pack_v210_plain(y.data(), hcb.data(), hcr.data(), out.data(), w, h);
    } else {
        rgb_to_ycbcr_10bit(samples.data(), y.data(), cb.data(), cr.data(), w, h,
                           forms->matrix10.fn, REC_709);
        decimate_chroma_10bit(cb.data(), hcb.data(), w, h, forms->filter10.fn);
        decimate_chroma_10bit(cr.data(), hcr.data(), w, h, forms->filter10.fn);
        pack_v210(y.data(), hcb.data(), hcr.data(), out.data(), w, h, forms->packer10.fn);
    }
    return out;
}

void compare(const char* what, const std::uint8_t* a, const std::uint8_t* b, std::size_t len, int w,
             int h) {
    for (std::size_t i = 0; i < len; ++i) {
        if (a[i] != b[i]) {
            fault("%s differ at byte %zu of a %dx%d frame: %u against %u", what, i, w, h, a[i],
                  b[i]);
        }
    }
}

int memfd = -1;
const std::uint8_t* clip = nullptr;

void put_file(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(memfd, 0) != 0) {
        fault("ftruncate of the memfd failed");
    }
    if (!write_all_at(memfd, data, size, 0)) {
        fault("write to the memfd failed");
    }
    if (lseek(memfd, 0, SEEK_SET) != 0) {
        fault("lseek of the memfd failed");
    }
}

// The program's stripe loop (convert_frame) over a file read by offset, stripes of
// `k` rows in stored order into a frame of the format held in memory, must give the
// whole-frame result `want`.
void check_stripes(const std::uint8_t* hdr, const sgi_layout& lay, std::size_t file_size,
                   const output_format& fmt, const bytes& want, int w, int h, int k) {
    sgi_reader rd{};
    char why[128] = "";
    if (open_sgi_reader(memfd, hdr, lay, static_cast<std::int64_t>(file_size), 0, k, &rd, why,
                        sizeof why) != read_ok) {
        fault("open_sgi_reader failed on a file the whole-frame read took, %dx%d frame", w, h);
    }
    frame_storage ss{};
    if (!reserve_storage(w, k, fmt, &ss)) {
        fault("reserve_storage failed for a stripe of %dx%d", w, k);
    }
    bytes got(want.size(), 0xA5);
    const conversion run = {&fmt, REC_709};
    const convert_result r =
        convert_frame(rd, lay, k, ss, clip, run, {-1, got.data()}, why, sizeof why);
    if (r.read != read_ok || !r.written) {
        fault("convert_frame gave %d (%s) in stripes of %d rows of a %dx%d frame",
              static_cast<int>(r.read), why, k, w, h);
    }
    compare("the stripe loop and the whole frame", got.data(), want.data(), want.size(), w, h);
    release_storage(&ss);
    close_sgi_reader(&rd);
}

void check_conversion(const std::uint8_t* data, std::size_t size) {
    const int w = 2 * (data[0] % 129);
    const int h = data[1] % 65;
    const std::uint8_t* file = data + 2;
    const std::size_t file_size = size - 2;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    put_file(file, file_size);

    std::uint8_t hdr[SGI_HEADER_BYTES];
    const std::int64_t got_header = read_sgi_header(memfd, hdr);
    sgi_layout lay{};
    const char* why_not = "";
    if (check_sgi_header(hdr, got_header, w, h, &lay, &why_not) != sgi_fits || n == 0) {
        return;  // refused before storage, or an empty frame: nothing more is read
    }

    frame_storage st{};
    if (!reserve_storage(w, h, UYVY, &st)) {
        fault("reserve_storage failed for a %dx%d frame", w, h);
    }
    check_layout(st, UYVY, n, w, h);

    // By offset into the program's storage; as a stream (the memfd read on from
    // just after the header) into a heap copy of exactly the sample area's size. Both
    // read in the same stripes, so they must agree on the first damaged row.
    const int k = 1 + static_cast<int>(size % 4);
    char why[128] = "";
    const read_result got = read_sgi_frame(memfd, hdr, lay, static_cast<std::int64_t>(file_size), k,
                                           st.samples, why, sizeof why);
    bytes streamed(6 * n, 0x5A);
    char why_streamed[128] = "";
    const read_result got_streamed =
        read_sgi_frame(memfd, hdr, lay, 0, k, streamed.data(), why_streamed, sizeof why_streamed);
    if (got != got_streamed || std::strcmp(why, why_streamed) != 0) {
        fault("read_sgi_frame gave %d (%s) by offset and %d (%s) as a stream, %dx%d frame",
              static_cast<int>(got), why, static_cast<int>(got_streamed), why_streamed, w, h);
    }
    if (got == read_ok) {
        compare("read_sgi_frame by offset and as a stream", st.samples, streamed.data(), 6 * n, w,
                h);
    }
    if (sgi_is_direct(lay) && got == read_ok) {
        compare("the direct layout and the file", st.samples, file + SGI_HEADER_BYTES, 6 * n, w, h);
    }
    if (got == read_ok) {
        const bytes samples(st.samples, st.samples + 6 * n);
        const bytes plain = chain(samples, n, w, h, clip, nullptr);
        const bytes fast = chain(samples, n, w, h, clip, &chosen_forms);
        compare("the plain and fast chains", plain.data(), fast.data(), 2 * n, w, h);
        // The lower levels' forms too, on this CPU.
        for (const char* level : {"baseline", "avx2"}) {
            unsigned keeps = 0;
            cpu_level_features(level, &keeps);
            const stage_forms lower = forms_for(cpu_features() & keeps);
            const bytes other = chain(samples, n, w, h, clip, &lower);
            compare(level, plain.data(), other.data(), 2 * n, w, h);
        }

        const stage_forms& f = chosen_forms;
        rgb_to_ycbcr(st.samples, st.y, st.cb, st.cr, w, h, REC_709, f.matrix.fn);
        decimate_chroma(st.cb, st.half_cb, w, h, clip, f.filter.fn);
        decimate_chroma(st.cr, st.half_cr, w, h, clip, f.filter.fn);
        pack_uyvy(st.y, st.half_cb, st.half_cr, st.out, w, h, f.packer.fn);
        compare("the fast chain in reserve_storage's storage and in separate buffers", st.out,
                fast.data(), 2 * n, w, h);
        check_stripes(hdr, lay, file_size, UYVY, fast, w, h, 1 + static_cast<int>(size / 4 % 4));

        // v210: the 10-bit chains, the format's stages in its own storage, its stripes.
        const bytes plain10 = chain_v210(samples, n, w, h, nullptr);
        const bytes fast10 = chain_v210(samples, n, w, h, &chosen_forms);
        compare("the plain and fast 10-bit chains", plain10.data(), fast10.data(), plain10.size(),
                w, h);
        for (const char* level : {"baseline", "avx2"}) {
            unsigned keeps = 0;
            cpu_level_features(level, &keeps);
            const stage_forms lower = forms_for(cpu_features() & keeps);
            const bytes other = chain_v210(samples, n, w, h, &lower);
            compare(level, plain10.data(), other.data(), plain10.size(), w, h);
        }
        frame_storage st10{};
        if (!reserve_storage(w, h, V210, &st10)) {
            fault("reserve_storage failed for a %dx%d v210 frame", w, h);
        }
        check_layout(st10, V210, n, w, h);
        std::memcpy(st10.samples, samples.data(), samples.size());
        V210.stages(st10, w, h, REC_709, clip, chosen_forms);
        compare("the fast 10-bit chain in reserve_storage's storage and in separate buffers",
                st10.out, fast10.data(), fast10.size(), w, h);
        release_storage(&st10);
        check_stripes(hdr, lay, file_size, V210, fast10, w, h, 1 + static_cast<int>(size / 8 % 4));
    }
    release_storage(&st);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The forms toravix would choose here: TORAVIX_CPU holds them to a level.
    if (!choose_forms(std::getenv("TORAVIX_CPU"))) {
        fault("TORAVIX_CPU names no level");
    }
    memfd = memfd_create("toravix-fuzz", MFD_CLOEXEC);
    if (memfd < 0) {
        fault("memfd_create failed");
    }
    // On the heap at its exact size, so that an index outside Clip is caught.
    static bytes table(CLIP_SIZE);
    clip = fill_clip(table.data());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_parse(data, size);
    if (size >= 2) {
        check_conversion(data, size);
    }
    return 0;
}
