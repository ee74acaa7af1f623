// The first bytes of an image of every format toravix names, with the name its
// messages give: such a file is refused as an input and never replaced as an output.
#pragma once

#include <cstring>
#include <string>
#include <vector>

struct image_head {
    std::string label;
    std::string head;
    std::string format;
};

inline std::vector<image_head> image_heads() {
    using namespace std::string_literals;
    return {
        {"TIFF, little-endian", "II*\0"s, "TIFF"},
        {"TIFF, big-endian", "MM\0*"s, "TIFF"},
        {"BigTIFF", "II+\0\x08\0\0\0"s, "BigTIFF"},
        {"BigTIFF, big-endian", "MM\0+\0\x08\0\0"s, "BigTIFF"},
        {"DPX, big-endian", "SDPX"s, "DPX"},
        {"DPX, little-endian", "XPDS"s, "DPX"},
        {"Cineon", "\x80\x2a\x5f\xd7"s, "Cineon"},
        {"Cineon, little-endian", "\xd7\x5f\x2a\x80"s, "Cineon"},
        {"OpenEXR", "\x76\x2f\x31\x01\x02\0\0\0"s, "OpenEXR"},
        {"PNG", "\x89PNG\r\n\x1a\n"s, "PNG"},
        {"JPEG", "\xff\xd8\xff\xe0\0\x10JFIF"s, "JPEG"},
        {"JPEG 2000", "\0\0\0\x0cjP  \r\n\x87\n"s, "JPEG 2000"},
        {"JPEG 2000 codestream", "\xff\x4f\xff\x51"s, "JPEG 2000"},
        {"PPM", "P6\n24 6\n65535\n"s, "netpbm"},
        {"PBM", "P1 24 6 "s, "netpbm"},
        {"PPM with a comment straight after its magic number", "P6# by hand\n24 6\n255\n"s,
         "netpbm"},
        {"PAM", "P7\nWIDTH 24\n"s, "PAM"},
        {"PAM with a comment", "P7#\nWIDTH 24\n"s, "PAM"},
        {"PFM, colour", "PF\n24 6\n-1.0\n"s, "PFM"},
        {"PFM, grey", "Pf 24 6 -1.0 "s, "PFM"},
        {"GIF", "GIF89a"s, "GIF"},
        {"GIF87a", "GIF87a"s, "GIF"},
        {"Photoshop", "8BPS\0\x01"s, "Photoshop"},
        {"Radiance", "#?RADIANCE\n"s, "Radiance HDR"},
        {"Radiance, RGBE", "#?RGBE\n"s, "Radiance HDR"},
        {"QOI", "qoif\0\0\0\x18\0\0\0\x06\x04\0"s, "QOI"},
        {"farbfeld", "farbfeld\0\0\0\x18\0\0\0\x06"s, "farbfeld"},
        {"WebP", "RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
        {"BMP", "BM\x36\x10\0\0\0\0\0\0\x36\0\0\0"s, "BMP"},
        {"SGI, its header little-endian", "\xda\x01\x01\x02\x03\0"s, "SGI"},
    };
}

// The format's name as a message says it: "a PNG", "an OpenEXR", "an SGI".
inline std::string with_article(const std::string& format) {
    const bool an = std::strchr("AEIOU", format[0]) != nullptr || format == "SGI";
    return (an ? "an " : "a ") + format;
}
