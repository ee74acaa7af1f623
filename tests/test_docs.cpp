// The formats the reader refuses, as the code names them, against the lists the README
// and the manual page give; the output's figures the docs state, against the table of
// output formats. The names come from other_image_format itself, over one
// head of every format (image_heads.h): a format the reader learns and the docs do not
// list fails here, and so does a format the docs list that the reader does not name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "colour.h"
#include "driver.h"
#include "image_heads.h"
#include "input.h"

#ifndef TORAVIX_SOURCE_DIR
#error "TORAVIX_SOURCE_DIR must name the source tree"
#endif

namespace {

struct code_names {
    std::set<std::string> formats;  // "a TIFF image, not an SGI image"
    bool sgi_swapped = false;       // the SGI header in little-endian byte order
};

code_names names_the_reader_gives() {
    code_names got;
    for (const image_head& h : image_heads()) {
        SCOPED_TRACE(h.label);
        const char* name = other_image_format(reinterpret_cast<const std::uint8_t*>(h.head.data()),
                                              static_cast<std::int64_t>(h.head.size()));
        if (name == nullptr) {
            ADD_FAILURE() << "other_image_format names no format";
            continue;
        }
        EXPECT_EQ(h.format, name);
        if (name == SGI_SWAPPED) {  // the same text as an SGI image's name, its own message
            got.sgi_swapped = true;
        } else {
            got.formats.insert(name);
        }
    }
    return got;
}

// The file, its runs of white space (a roff line break among them) made one space.
std::string read_flat(const std::string& relative) {
    std::ifstream in(std::string(TORAVIX_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in) << relative;
    std::ostringstream text;
    text << in.rdbuf();
    std::string flat;
    for (const char c : text.str()) {
        const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (!space) {
            flat += c;
        } else if (!flat.empty() && flat.back() != ' ') {
            flat += ' ';
        }
    }
    return flat;
}

// What stands between the parentheses that follow `anchor`.
std::string list_after(const std::string& text, const std::string& anchor) {
    const std::size_t at = text.find(anchor);
    EXPECT_NE(at, std::string::npos) << "no \"" << anchor << "\"";
    EXPECT_EQ(text.find(anchor, at + 1), std::string::npos) << "\"" << anchor << "\" twice";
    const std::size_t open = text.find('(', at + anchor.size() - 1);
    const std::size_t close = text.find(')', open);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return "";
    }
    return text.substr(open + 1, close - open - 1);
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The words of a list that qualify a name rather than name a format ("TIFF and
// BigTIFF in both byte orders", "netpbm's P1 to P6"). A word outside this table and
// outside the reader's names is a format the reader does not name.
const std::set<std::string> QUALIFIERS = {
    "a",    "and",   "both",   "by",  "byte", "colour", "comment", "each",   "followed",
    "grey", "in",    "its",    "or",  "orders", "others", "P1",    "P6",     "P7",
    "s",    "space", "to",     "white",
};

struct list_check {
    std::set<std::string> named;      // the reader's names the list gives
    std::vector<std::string> strays;  // words that are neither a name nor a qualifier
};

// Each of the reader's names, longest first ("JPEG 2000" before "JPEG"), is taken out of
// the list wherever it stands as whole words; then every word left must qualify one.
list_check check_list(std::string list, const std::set<std::string>& formats) {
    std::vector<std::string> longest_first(formats.begin(), formats.end());
    std::stable_sort(longest_first.begin(), longest_first.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    list_check got;
    for (const std::string& name : longest_first) {
        for (std::size_t at = list.find(name); at != std::string::npos;
             at = list.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            if ((at > 0 && word_char(list[at - 1])) || (end < list.size() && word_char(list[end]))) {
                continue;
            }
            got.named.insert(name);
            std::fill(list.begin() + static_cast<std::ptrdiff_t>(at),
                      list.begin() + static_cast<std::ptrdiff_t>(end), ' ');
        }
    }
    std::string word;
    for (const char c : list + " ") {
        if (word_char(c)) {
            word += c;
        } else if (!word.empty()) {
            if (QUALIFIERS.count(word) == 0) {
                got.strays.push_back(word);
            }
            word.clear();
        }
    }
    return got;
}

struct doc_list {
    const char* file;
    const char* anchor;  // the words just before the list's opening parenthesis
    bool whole;          // the whole list, or a few examples ("and others")
};

}  // namespace

TEST(Docs, ListTheFormatsTheReaderNames) {
    const code_names code = names_the_reader_gives();
    ASSERT_FALSE(code.formats.empty());
    const doc_list lists[] = {
        {"README.md", "starts as another image format does (", false},
        {"README.md", "starts with another image format's signature (", true},
        {"doc/toravix.1", "magic number that begins with the signature of another image format (",
         true},
    };
    for (const doc_list& d : lists) {
        SCOPED_TRACE(std::string(d.file) + ": " + d.anchor);
        const list_check got = check_list(list_after(read_flat(d.file), d.anchor), code.formats);
        EXPECT_TRUE(got.strays.empty())
            << "not a format the reader names: " << ::testing::PrintToString(got.strays);
        if (d.whole) {
            for (const std::string& name : code.formats) {
                EXPECT_EQ(got.named.count(name), 1U) << "the list leaves out " << name;
            }
        } else {
            EXPECT_FALSE(got.named.empty());
        }
    }
}

TEST(Docs, NameTheSgiHeaderInLittleEndianOrder) {
    ASSERT_TRUE(names_the_reader_gives().sgi_swapped);
    for (const char* file : {"README.md", "doc/toravix.1"}) {
        SCOPED_TRACE(file);
        EXPECT_NE(read_flat(file).find(
                      "is an SGI image with its header in little-endian byte order, which "
                      "toravix cannot read"),
                  std::string::npos);
    }
    EXPECT_NE(read_flat("doc/toravix.1")
                  .find("so is an SGI header written in little-endian byte "
                        "order"),
              std::string::npos);
}

// Each figure of the output's size that the docs state, where it stands, is the one the
// table of output formats gives: a UYVY frame's bytes a pixel (its group's bytes over
// its pixels, 2) and a stripe's working bytes a pixel (9), and the frame step's whole
// output. A figure changed in the code and not in the docs, or the other way round,
// fails here.
TEST(Docs, OutputFiguresAreTheFormatTable) {
    const std::string frame = std::to_string(UYVY.group_bytes / UYVY.group_pixels);
    const std::string work = std::to_string(UYVY.work_bytes);
    ASSERT_EQ(UYVY.group_bytes % UYVY.group_pixels, 0U);
    ASSERT_EQ(UYVY.row_align, 1U);
    struct figure {
        const char* file;
        std::string text;
    };
    const figure table[] = {
        {"README.md", "apart from filter overshoot at hard edges), " + frame + " bytes per pixel."},
        {"README.md", "converted frame (" + frame + " bytes a pixel) is held until"},
        {"README.md",
         "A whole output is a regular file of exactly " + frame + " × horz × vert bytes"},
        {"README.md", "Per pixel the job must read 6 bytes and write " + frame + ";"},
        {"README.md", "`toravix --output-bytes 1920 1080` prints `" +
                          std::to_string(output_frame_bytes(UYVY, 1920, 1080)) + "`"},
        {"doc/toravix.1", "Exactly " + frame + "\\fIn\\fP bytes, no header"},
        {"doc/toravix.1", "the whole converted frame (" + frame + " bytes a pixel) is held"},
        {"doc/toravix.1", "about " + work + " bytes a pixel of one stripe, " + frame +
                              " bytes a pixel of the whole frame"},
        {"doc/toravix.1", "prints " + std::to_string(output_frame_bytes(UYVY, 1920, 1080)) + ")"},
        {"doc/toravix-parallel.1", "A whole output is a regular file of exactly " + frame +
                                       " \\(mu .I horz \\(mu .I vert bytes"},
        {"doc/toravix-array.1", "A whole output is a regular file of exactly " + frame +
                                    " \\(mu .I horz \\(mu .I vert bytes"},
        {"README.md", "`toravix --format=v210 --output-bytes 1920 1080` prints `" +
                          std::to_string(output_frame_bytes(V210, 1920, 1080)) + "`"},
        {"README.md", "1920 pixels take " + std::to_string(output_row_bytes(V210, 1920)) +
                          " bytes a row, 1922 take " +
                          std::to_string(output_row_bytes(V210, 1922))},
        {"README.md", "padded with zero bytes to a multiple of " + std::to_string(V210.row_align) +
                          " bytes (eight groups, 48 pixels)"},
        {"doc/toravix.1", "that of a v210 frame (" +
                              std::to_string(output_frame_bytes(V210, 1920, 1080)) + ")"},
    };
    for (const figure& f : table) {
        SCOPED_TRACE(std::string(f.file) + ": " + f.text);
        EXPECT_NE(read_flat(f.file).find(f.text), std::string::npos);
    }
}

// The options and the matrices' names as the code has them, in the README and the
// manual page: each matrix of the table by its --matrix= name, the refusal's list of
// them, the video tag that goes with each, and the query of an output's length.
TEST(Docs, NameTheOptionsAndTheMatrices) {
    std::string names;
    for (std::size_t i = 0; i < std::size(MATRICES); ++i) {
        names += std::string(i == 0                         ? ""
                             : i + 1 == std::size(MATRICES) ? " or "
                                                            : ", ") +
                 MATRICES[i].name;
    }
    const std::string readme = read_flat("README.md");
    const std::string man = read_flat("doc/toravix.1");
    for (const named_matrix& m : MATRICES) {
        SCOPED_TRACE(m.name);
        EXPECT_NE(readme.find(std::string("`--matrix=") + m.name + "`"), std::string::npos);
        EXPECT_NE(man.find(std::string(".B ") + m.name + " ("), std::string::npos);
    }
    EXPECT_NE(readme.find("`Matrix <name> is not " + names + "`"), std::string::npos);
    EXPECT_NE(man.find(".BI \"Matrix <\" name \"> is not " + names + "\""), std::string::npos);
    // The tags of a video of the frames, beside each matrix.
    struct tag {
        const char* option;
        const char* colorspace;
    };
    for (const tag& t :
         {tag{"`--matrix=bt709` | `bt709`", "bt709"},
          tag{"`--matrix=bt601` | `bt470bg`", "bt470bg"},
          tag{"`--matrix=bt601` | `bt470bg` (625-line SD) or `smpte170m`", "smpte170m"},
          tag{"`--matrix=bt2020` | `bt2020nc`", "bt2020nc"}}) {
        SCOPED_TRACE(t.colorspace);
        EXPECT_NE(readme.find(t.option), std::string::npos);
        EXPECT_NE(man.find(t.colorspace), std::string::npos);
    }
    for (const char* option : {"--matrix=", "--output-bytes", "--batch="}) {
        SCOPED_TRACE(option);
        std::string roff;
        for (const char* c = option; *c != '\0'; ++c) {
            roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
        }
        EXPECT_NE(readme.find(std::string("`") + option), std::string::npos);
        EXPECT_NE(man.find(roff), std::string::npos);
    }
}

// The output formats --format= takes, as the table of output formats names them: the
// program's refusal lists each (main.cpp), and so do the README's and the manual page's
// lines for it; the README gives each as --format=<name>, the manual page's entry for
// the option and --help's line name each. A format added to the table and not to the
// message or the docs, or named there and not in the table, fails here.
TEST(Docs, FormatOptionNamesTheFormatTable) {
    std::string list;
    for (std::size_t i = 0; i < std::size(OUTPUT_FORMATS); ++i) {
        list += (i == 0 ? "" : i + 1 == std::size(OUTPUT_FORMATS) ? " or " : ", ");
        list += OUTPUT_FORMATS[i].name;
    }
    const std::string main_cpp = read_flat("src/driver/main.cpp");
    const std::string readme = read_flat("README.md");
    const std::string man = read_flat("doc/toravix.1");
    EXPECT_NE(main_cpp.find("\"Format <%s> is not " + list + "\\n\""), std::string::npos);
    EXPECT_NE(readme.find("`Format <name> is not " + list + "`"), std::string::npos);
    EXPECT_NE(man.find(".BI \"Format <\" name \"> is not " + list + "\""), std::string::npos);
    const std::size_t entry = man.find(".BI \\-\\-format= format The output format:");
    ASSERT_NE(entry, std::string::npos);
    const std::string option = man.substr(entry, man.find(".TP", entry) - entry);
    // --help's line, its source flattened as the docs are.
    const std::size_t help_at = main_cpp.find("\" format the output: ");
    ASSERT_NE(help_at, std::string::npos);
    const std::string help = main_cpp.substr(help_at, main_cpp.find("\\n\"", help_at) - help_at);
    for (const output_format& f : OUTPUT_FORMATS) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(readme.find(std::string("`--format=") + f.name + "`"), std::string::npos);
        EXPECT_NE(option.find(std::string(".B ") + f.name + " "), std::string::npos);
        EXPECT_NE(help.find(std::string(" ") + f.name + " ("), std::string::npos);
    }
}

// The options that come before every form's arguments, as main.cpp's table of them
// holds them (LEADING_OPTIONS, each by its constant's text), in the one line of the
// README's usage, the manual page's synopsis and --help that gives them: an option
// added to the table and not to that line, or named there and not in the table, fails
// here. Each has its entry among the manual page's options too.
TEST(Docs, LeadingOptionsAreTheTableOfThem) {
    const std::string main_cpp = read_flat("src/driver/main.cpp");
    const std::string head = "constexpr leading_option LEADING_OPTIONS[] = {";
    const std::size_t table_at = main_cpp.find(head);
    ASSERT_NE(table_at, std::string::npos);
    const std::size_t rows_at = table_at + head.size();
    const std::string table = main_cpp.substr(rows_at, main_cpp.find("};", rows_at) - rows_at);
    std::vector<std::string> options;
    for (std::size_t at = table.find(" {"); at != std::string::npos;
         at = table.find(" {", at + 2)) {
        const std::string constant = table.substr(at + 2, table.find(',', at) - at - 2);
        const std::string def = "constexpr char " + constant + "[] = \"";
        const std::size_t text_at = main_cpp.find(def);
        ASSERT_NE(text_at, std::string::npos) << constant;
        const std::size_t from = text_at + def.size();
        options.push_back(main_cpp.substr(from, main_cpp.find('"', from) - from));
    }
    ASSERT_EQ(options.size(), 2U);
    // What a line names, each as [--name=.
    const auto named = [](const std::string& line) {
        std::vector<std::string> got;
        for (std::size_t at = line.find("[--"); at != std::string::npos;
             at = line.find("[--", at + 1)) {
            got.push_back(line.substr(at + 1, line.find('=', at) - at));
        }
        return got;
    };
    const std::string readme = read_flat("README.md");
    const std::size_t usage_at = readme.find("toravix [--");
    ASSERT_NE(usage_at, std::string::npos);
    const std::string usage = readme.substr(usage_at, readme.find(" # first", usage_at) - usage_at);
    EXPECT_EQ(named(usage), options) << usage;
    EXPECT_EQ(readme.find("toravix [--", usage_at + 1), std::string::npos);
    const std::size_t help_at = main_cpp.find("\" toravix [--");
    ASSERT_NE(help_at, std::string::npos);
    const std::string help = main_cpp.substr(help_at, main_cpp.find("\\n\"", help_at) - help_at);
    EXPECT_EQ(named(help), options) << help;
    const std::string man = read_flat("doc/toravix.1");
    const std::size_t synopsis_at = man.find(".SH SYNOPSIS");
    ASSERT_NE(synopsis_at, std::string::npos);
    const std::string synopsis = man.substr(synopsis_at, man.find(".SH DESCRIPTION") - synopsis_at);
    // As man prints it: "[--format=format] [--matrix=matrix]".
    std::string shown;
    for (std::size_t i = 0; i < synopsis.size(); ++i) {
        if (synopsis.compare(i, 2, "\\-") == 0) {
            shown += '-';
            ++i;
        } else if (synopsis.compare(i, 2, "\\c") == 0) {
            ++i;
        } else if (synopsis.compare(i, 5, " .RB ") == 0 || synopsis.compare(i, 5, " .IR ") == 0) {
            i += 4;
        } else if (synopsis.compare(i, 2, "[ ") == 0) {  // .RB's arguments, run together
            shown += '[';
            ++i;
        } else {
            shown += synopsis[i];
        }
    }
    // The form of them alone ("toravix [--format=..."), not another form's "[--]".
    const std::size_t line_at = shown.find("toravix[--");
    ASSERT_NE(line_at, std::string::npos) << shown;
    EXPECT_EQ(named(shown.substr(line_at, shown.find("...", line_at) - line_at)), options)
        << shown;
    for (const std::string& o : options) {
        SCOPED_TRACE(o);
        std::string roff;
        for (const char c : o) {
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        }
        EXPECT_NE(man.find(".TP .BI " + roff + " "), std::string::npos);
    }
}
