// The driver: the Clip table, the size parse, the working storage and the stripe
// loop.
#include "driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "colour.h"
#include "io.h"
#include "output.h"

const std::uint8_t* fill_clip(std::uint8_t* table) {
    std::uint8_t* base = table + CLIP_BASE;
    for (int i = -static_cast<int>(CLIP_BASE); i < static_cast<int>(CLIP_SIZE - CLIP_BASE); ++i) {
        base[i] = static_cast<std::uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
    }
    return base;
}

std::int32_t stripe_rows(std::int32_t horz, std::int32_t vert, const output_format& fmt) {
    const std::size_t row_bytes = fmt.work_bytes * static_cast<std::size_t>(std::max(horz, 1));
    const auto rows = static_cast<std::int32_t>(std::min<std::size_t>(
        std::max<std::size_t>(STRIPE_BYTES / row_bytes, 1), static_cast<std::size_t>(INT32_MAX)));
    return std::max(1, std::min(rows, vert));
}

int open_standard_streams() {
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        // open() takes the lowest free number, which is fd: the ones below are open.
        if (fcntl(fd, F_GETFD) < 0) {
            closed |= 1 << fd;
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
    // A closed standard output becomes the write end of a pipe no one reads, in place
    // of /dev/null: a write there fails (EPIPE), and the names of fd 1 (/dev/stdout,
    // /dev/fd/1) still name it alone, not every /dev/null.
    int p[2];
    if ((closed & 2) != 0 && pipe2(p, O_CLOEXEC) == 0) {
        dup2(p[1], 1);  // fd 1 without O_CLOEXEC
        close(p[0]);
        close(p[1]);
    }
    return closed;
}

std::int32_t parse_size(const char* text) {
    while (is_blank(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Unsigned, so that overflow wraps instead of being undefined.
    std::uint32_t total = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        total = total * 10u + static_cast<std::uint32_t>(*text - '0');
    }
    if (negative) {
        total = 0u - total;
    }
    return static_cast<std::int32_t>(total);
}

static std::size_t align_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The sample area and the three full planes; the output area and the half planes
// inside the sample area.
static_assert(UYVY.work_bytes == 6 + 3 * UYVY.plane_bytes, "the layout above");
static_assert(V210.work_bytes == 6 + 3 * V210.plane_bytes, "the layout above");

bool reserve_storage(std::int32_t horz, std::int32_t rows, const output_format& fmt,
                     frame_storage* st) {
    constexpr std::size_t LINE = 64;
    constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    const std::size_t n = static_cast<std::size_t>(horz) * static_cast<std::size_t>(rows);
    const std::size_t plane_bytes = align_up(fmt.plane_bytes * n, LINE);
    const std::size_t out_bytes =
        align_up(output_row_bytes(fmt, horz) * static_cast<std::size_t>(rows), LINE);
    const std::size_t half_bytes = align_up(fmt.plane_bytes * (n / 2), LINE);
    // Laid out for more than a stripe needs, every region is still large enough for it.
    if (st->map != nullptr && st->plane_room >= plane_bytes && st->out_room >= out_bytes &&
        st->half_room >= half_bytes && st->sample_room >= align_up(6 * n, LINE)) {
        return true;
    }
    release_storage(st);
    // The output area and the two half planes reuse the sample area, so it must hold
    // them too: below about 20 pixels their 64-byte rounding outgrows 6n.
    const std::size_t sample_bytes = std::max(align_up(6 * n, LINE), out_bytes + 2 * half_bytes);
    const std::size_t total = sample_bytes + 3 * plane_bytes;

    // One extra huge page of slack so the used range can start on a huge-page
    // boundary; pages that are never touched cost nothing.
    void* map = mmap(nullptr, total + HUGE_PAGE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    st->map = map;
    st->map_len = total + HUGE_PAGE;
    auto* base = static_cast<std::uint8_t*>(map);
    base += align_up(reinterpret_cast<std::uintptr_t>(base), HUGE_PAGE) -
            reinterpret_cast<std::uintptr_t>(base);
    madvise(base, total, MADV_HUGEPAGE);  // a hint; without huge pages it still works

    st->samples = base;
    st->y = base + sample_bytes;
    st->cb = st->y + plane_bytes;
    st->cr = st->cb + plane_bytes;
    // The sample area is dead after the matrix: the output and half planes reuse it.
    st->out = base;
    st->half_cb = base + out_bytes;
    st->half_cr = st->half_cb + half_bytes;
    st->sample_room = sample_bytes;
    st->plane_room = plane_bytes;
    st->out_room = out_bytes;
    st->half_room = half_bytes;
    return true;
}

void release_storage(frame_storage* st) {
    if (st->map != nullptr) {
        munmap(st->map, st->map_len);
    }
    *st = frame_storage{};
}

std::uint8_t* reserve_frame(std::size_t bytes, frame_hold* hold) {
    if (hold->data != nullptr && hold->room >= bytes) {
        return hold->data;
    }
    if (hold->data != nullptr) {
        munmap(hold->data, hold->room);
    }
    *hold = frame_hold{};
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
        *hold = {static_cast<std::uint8_t*>(map), bytes};
    }
    return hold->data;
}

void convert_stripe_uyvy(const frame_storage& st, std::int32_t horz, std::int32_t rows,
                         const matrix_weights& k, const std::uint8_t* clip, const stage_forms& f) {
    rgb_to_ycbcr(st.samples, st.y, st.cb, st.cr, horz, rows, k, f.matrix.fn);
    decimate_chroma(st.cb, st.half_cb, horz, rows, clip, f.filter.fn);
    decimate_chroma(st.cr, st.half_cr, horz, rows, clip, f.filter.fn);
    pack_uyvy(st.y, st.half_cb, st.half_cr, st.out, horz, rows, f.packer.fn);
}

// The planes of 10-bit samples, one uint16_t each: every region starts on a 64-byte
// boundary, so the casts are aligned. The filter clamps to 4..1019 itself.
void convert_stripe_v210(const frame_storage& st, std::int32_t horz, std::int32_t rows,
                         const matrix_weights& k, const std::uint8_t* /*clip*/,
                         const stage_forms& f) {
    auto* y = reinterpret_cast<std::uint16_t*>(st.y);
    auto* cb = reinterpret_cast<std::uint16_t*>(st.cb);
    auto* cr = reinterpret_cast<std::uint16_t*>(st.cr);
    auto* half_cb = reinterpret_cast<std::uint16_t*>(st.half_cb);
    auto* half_cr = reinterpret_cast<std::uint16_t*>(st.half_cr);
    rgb_to_ycbcr_10bit(st.samples, y, cb, cr, horz, rows, f.matrix10.fn, k);
    decimate_chroma_10bit(cb, half_cb, horz, rows, f.filter10.fn);
    decimate_chroma_10bit(cr, half_cr, horz, rows, f.filter10.fn);
    pack_v210(y, half_cb, half_cr, st.out, horz, rows, f.packer10.fn);
}

convert_result convert_frame(const sgi_reader& rd, const sgi_layout& lay, std::int32_t stripe,
                             const frame_storage& st, const std::uint8_t* clip,
                             const conversion& run, const frame_sink& sink, char* why,
                             std::size_t why_len) {
    const std::int32_t horz = lay.xsize;
    const std::int32_t vert = lay.ysize;
    const output_format& fmt = *run.format;
    const std::size_t row_bytes = output_row_bytes(fmt, horz);
    for (sgi_stripe s = first_stripe(lay, stripe); s.rows > 0; s = next_stripe(lay, stripe, s)) {
        const std::int32_t row0 = s.row0;
        const std::int32_t rows = s.rows;
        const read_result got = read_sgi_rows(rd, lay, s, st.samples, why, why_len);
        if (got != read_ok) {
            return {got, true};
        }
        fmt.stages(st, horz, rows, run.weights, clip, chosen_forms);
        // Stored rows row0 .. row0 + rows - 1 are output rows vert - row0 - rows ..
        // vert - row0 - 1: the file is bottom-up.
        const std::size_t at = row_bytes * static_cast<std::size_t>(vert - row0 - rows);
        const std::size_t len = row_bytes * static_cast<std::size_t>(rows);
        if (sink.frame != nullptr) {
            std::memcpy(sink.frame + at, st.out, len);
        } else if (!write_all_at(sink.fd, st.out, len, at)) {
            return {read_ok, false};
        }
    }
    return {read_ok, true};
}

list_result read_frame_list(int fd, frame_list* list, std::size_t* bad) {
    std::free(list->bytes);
    std::free(static_cast<void*>(list->paths));
    *list = frame_list{};
    *bad = 0;
    // Read to the end, the room doubled as it fills (a pipe's length is not known).
    std::size_t room = 0;
    for (;;) {
        if (list->len == room) {
            room = std::max<std::size_t>(room * 2, std::size_t{64} << 10);
            auto* grown = static_cast<char*>(std::realloc(list->bytes, room));
            if (grown == nullptr) {
                return list_no_memory;
            }
            list->bytes = grown;
        }
        const std::int64_t got = read_all(
            fd, reinterpret_cast<std::uint8_t*>(list->bytes + list->len), room - list->len);
        if (got < 0) {
            return list_unreadable;
        }
        list->len += static_cast<std::size_t>(got);
        if (list->len < room) {
            break;
        }
    }
    if (list->len > 0 && list->bytes[list->len - 1] != '\0') {
        return list_unended;
    }
    const auto ends =
        static_cast<std::size_t>(std::count(list->bytes, list->bytes + list->len, '\0'));
    if (ends % 2 != 0) {
        *bad = ends;
        return list_odd;
    }
    list->paths =
        static_cast<const char**>(std::malloc(std::max<std::size_t>(ends, 1) * sizeof(char*)));
    if (list->paths == nullptr) {
        return list_no_memory;
    }
    for (std::size_t at = 0; at < list->len; at += std::strlen(list->bytes + at) + 1) {
        if (list->bytes[at] == '\0') {
            *bad = list->count + 1;
            return list_empty_path;
        }
        list->paths[list->count++] = list->bytes + at;
    }
    return list_ok;
}
