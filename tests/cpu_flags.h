// What the kernel says of this CPU (the first "flags" line of /proc/cpuinfo), a
// source apart from the compiler's run-time that cpu_features reads, and the forms
// toravix must choose from it at each level of TORAVIX_CPU.
#pragma once

#include <fstream>
#include <set>
#include <sstream>
#include <string>

inline std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string w; words >> w;) {
                flags.insert(w);
            }
            break;
        }
    }
    return flags;
}

struct cpu_flags {
    bool avx2, fma, avx512;  // avx512: F, BW and VBMI
};
inline cpu_flags this_cpu() {
    const std::set<std::string> f = cpuinfo_flags();
    return {f.count("avx2") != 0, f.count("fma") != 0,
            f.count("avx512f") != 0 && f.count("avx512bw") != 0 && f.count("avx512vbmi") != 0};
}

#if defined(__x86_64__)
// What the forms may use at `level` (0 baseline, 1 avx2, 2 avx512) on this CPU.
struct level_features {
    bool avx2, fma, avx512;
};
inline level_features features_at(int level) {
    const cpu_flags cpu = this_cpu();
    const bool avx2 = level >= 1 && cpu.avx2;
    const bool fma = avx2 && cpu.fma;
    return {avx2, fma, level >= 2 && cpu.avx512 && fma};
}
#endif

// The forms, as --version names them, of each stage at `level` (0 baseline, 1 avx2,
// 2 avx512) on this CPU: the fastest form of each that the CPU runs within the level.
inline std::string forms_wanted(int level, bool bt709 = true) {
#if defined(__x86_64__)
    const auto [avx2, fma, avx512] = features_at(level);
    // The float forms serve BT.709 alone; another matrix takes the double forms.
    return std::string("matrix ") +
           (avx512 && bt709 ? "avx512"
            : fma && bt709  ? "avx2+fma"
            : avx2          ? "avx2"
                            : "baseline") +
           ", filter " +
           (avx512 ? "avx512"
            : avx2 ? "avx2"
                   : "baseline") +
           ", packer " + (avx512 ? "avx512" : "baseline");
#else
    (void)level;
    (void)bt709;
    return "matrix baseline, filter baseline, packer baseline";
#endif
}

// The same for the 10-bit stages of v210: the AVX2 packer at the avx2 level.
inline std::string forms_wanted_10bit(int level) {
#if defined(__x86_64__)
    const auto [avx2, fma, avx512] = features_at(level);
    return std::string("matrix ") +
           (avx512 ? "avx512"
            : fma  ? "avx2+fma"
            : avx2 ? "avx2"
                   : "baseline") +
           ", filter " +
           (avx512 ? "avx512"
            : avx2 ? "avx2"
                   : "baseline") +
           ", packer " + (avx2 ? "avx2" : "baseline");
#else
    (void)level;
    return "matrix baseline, filter baseline, packer baseline";
#endif
}
