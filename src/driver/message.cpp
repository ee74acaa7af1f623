// One message line: names from the command line are printed so that the line stays
// one line and the terminal shows it as text, whatever bytes the name holds.
#include <cstddef>
#include <cstdio>

#include "driver.h"

namespace {

// Collects the line, so that it leaves in one write where it fits (standard error is
// unbuffered, and many runs may share it).
struct line_buffer {
    std::FILE* stream;
    std::size_t used = 0;
    char text[4096] = {};

    void put(char c) {
        if (used == sizeof text) {
            flush();
        }
        text[used++] = c;
    }
    void put(const char* s) {
        while (*s != '\0') {
            put(*s++);
        }
    }
    void flush() {
        std::fwrite(text, 1, used, stream);
        used = 0;
    }
};

constexpr char HEX[] = "0123456789abcdef";

// One byte of a name as it is printed: a control byte (0x01 to 0x1f, 0x7f) as an
// escape (\n, \t, \r, \033, else \xhh), a backslash as \\, any other byte as it is.
void put_name_byte(line_buffer& line, unsigned char c) {
    const char* named = c == '\n'   ? "\\n"
                        : c == '\t' ? "\\t"
                        : c == '\r' ? "\\r"
                        : c == 033  ? "\\033"
                        : c == '\\' ? "\\\\"
                                    : nullptr;
    if (named != nullptr) {
        line.put(named);
    } else if (c < 0x20 || c == 0x7f) {
        line.put('\\');
        line.put('x');
        line.put(HEX[c >> 4]);
        line.put(HEX[c & 0xf]);
    } else {
        line.put(static_cast<char>(c));
    }
}

}  // namespace

void write_message_args(std::FILE* stream, const char* fmt, const message_arg* args,
                        std::size_t count) {
    line_buffer line{stream};
    std::size_t next = 0;
    for (const char* f = fmt; *f != '\0'; ++f) {
        // message_format lets through no other '%' than these, each with its argument.
        if (f[0] == '%' && f[1] == 's' && next < count && args[next].text != nullptr) {
            for (const char* p = args[next++].text; *p != '\0'; ++p) {
                put_name_byte(line, static_cast<unsigned char>(*p));
            }
            ++f;
        } else if (f[0] == '%' && f[1] == 'd' && next < count) {
            char number[16];
            std::snprintf(number, sizeof number, "%d", args[next++].number);
            line.put(number);
            ++f;
        } else {
            line.put(*f);
        }
    }
    line.flush();
}
