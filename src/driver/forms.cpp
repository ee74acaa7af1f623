// The choice of each stage's form: the CPU's features, TORAVIX_CPU's limit, the run's
// matrix and the tables of driver.h.
#include <cstring>
#include <iterator>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "driver.h"

namespace {

template <typename Fn, std::size_t N>
constexpr stage_form<Fn> first_run(const stage_form<Fn> (&table)[N], unsigned features,
                                   const matrix_weights& k = REC_709) {
    for (const stage_form<Fn>& f : table) {
        if ((f.needs & ~features) == 0 && (f.only == nullptr || same_matrix(*f.only, k))) {
            return f;
        }
    }
    return table[N - 1];
}

struct cpu_level {
    const char* name;
    unsigned keeps;
};
constexpr cpu_level CPU_LEVELS[] = {
    {"baseline", 0},
    {"avx2", cpu_avx2 | cpu_fma},
    {"avx512", cpu_avx2 | cpu_fma | cpu_avx512},
};

// The last entry of each table needs nothing.
static_assert(std::size(MATRIX_FORMS) > 0 && MATRIX_FORMS[std::size(MATRIX_FORMS) - 1].needs == 0);
static_assert(std::size(FILTER_FORMS) > 0 && FILTER_FORMS[std::size(FILTER_FORMS) - 1].needs == 0);
static_assert(std::size(PACKER_FORMS) > 0 && PACKER_FORMS[std::size(PACKER_FORMS) - 1].needs == 0);
// ... and the 8-bit matrix's serves every matrix (the 10-bit float forms serve all
// that --matrix= names, src/colour/matrix_10bit.cpp).
static_assert(MATRIX_FORMS[std::size(MATRIX_FORMS) - 1].only == nullptr);
static_assert(std::size(MATRIX10_FORMS) > 0 &&
              MATRIX10_FORMS[std::size(MATRIX10_FORMS) - 1].needs == 0);
static_assert(std::size(FILTER_10BIT_FORMS) > 0 &&
              FILTER_10BIT_FORMS[std::size(FILTER_10BIT_FORMS) - 1].needs == 0);
static_assert(std::size(V210_PACKER_FORMS) > 0 &&
              V210_PACKER_FORMS[std::size(V210_PACKER_FORMS) - 1].needs == 0);

template <typename Fn, std::size_t N>
constexpr stage_form<Fn> last_of(const stage_form<Fn> (&table)[N]) {
    return table[N - 1];
}

}  // namespace

unsigned cpu_features() {
    unsigned f = 0;
#if defined(__x86_64__)
    // What the CPU has and the kernel saves the registers of (XCR0: the SSE and AVX
    // state for AVX, AVX2 and FMA; the three AVX-512 states besides for AVX-512), as
    // libgcc and compiler-rt judge it. Three CPUID calls: in a virtual machine each
    // one leaves it for the host.
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid_max(0, nullptr) < 7) {
        return 0;
    }
    __cpuid(1, a, b, c, d);
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) {
        return 0;
    }
    const bool fma = (c & bit_FMA) != 0;
    unsigned xcr0 = 0;
    unsigned xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    constexpr unsigned AVX_STATE = 0x06;     // XMM, YMM
    constexpr unsigned AVX512_STATE = 0xe0;  // opmask, ZMM0-15 upper halves, ZMM16-31
    if ((xcr0 & AVX_STATE) != AVX_STATE) {
        return 0;
    }
    __cpuid_count(7, 0, a, b, c, d);
    if ((b & bit_AVX2) != 0) {
        f |= cpu_avx2;
    }
    if (fma) {
        f |= cpu_fma;
    }
    if ((xcr0 & AVX512_STATE) == AVX512_STATE && (b & bit_AVX512F) != 0 &&
        (b & bit_AVX512BW) != 0 && (c & bit_AVX512VBMI) != 0) {
        f |= cpu_avx512;
    }
#endif
    return f;
}

bool cpu_level_features(const char* level, unsigned* features) {
    for (const cpu_level& l : CPU_LEVELS) {
        if (std::strcmp(level, l.name) == 0) {
            *features = l.keeps;
            return true;
        }
    }
    return false;
}

stage_forms forms_for(unsigned features, const matrix_weights& k) {
    return {first_run(MATRIX_FORMS, features, k),      first_run(FILTER_FORMS, features),
            first_run(PACKER_FORMS, features),         first_run(MATRIX10_FORMS, features, k),
            first_run(FILTER_10BIT_FORMS, features),   first_run(V210_PACKER_FORMS, features)};
}

constinit stage_forms chosen_forms = {last_of(MATRIX_FORMS),       last_of(FILTER_FORMS),
                                      last_of(PACKER_FORMS),       last_of(MATRIX10_FORMS),
                                      last_of(FILTER_10BIT_FORMS), last_of(V210_PACKER_FORMS)};

form_names form_names_8bit(const stage_forms& f) {
    return {f.matrix.name, f.filter.name, f.packer.name};
}
form_names form_names_10bit(const stage_forms& f) {
    return {f.matrix10.name, f.filter10.name, f.packer10.name};
}

bool cpu_limit_known(const char* limit) {
    unsigned keeps = 0;
    return limit == nullptr || *limit == '\0' || cpu_level_features(limit, &keeps);
}

bool choose_forms(const char* limit, const matrix_weights& k) {
    unsigned keeps = ~0u;
    if (limit != nullptr && *limit != '\0' && !cpu_level_features(limit, &keeps)) {
        return false;
    }
    chosen_forms = forms_for(cpu_features() & keeps, k);
    return true;
}
