/*
 * Turns an uploaded file's name into a display name fit to store, and turns a display name into
 * the Content-Disposition value of a download. The first path cuts the name to its last segment,
 * decodes that into a list of characters, then filters, trims and shortens the list before joining
 * it again. Working on whole characters means no cut can split a UTF-8 sequence. The second path
 * picks the plainest of three header forms that can carry the name. Neither path keeps state
 * between calls.
 */
#include "services/attachment_name.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tamsel::services {

namespace {

struct Decoded {
    char32_t cp;
    std::size_t len;
};

// One UTF-8 sequence at the start of `s`; nullopt for a byte that starts no
// valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Decoded> decodeUTF8(std::string_view s) {
    // Goes through unsigned char because char may be signed, and the range tests below would then
    // fail for bytes from 0x80 up. Reading b(0) needs a non-empty view, which the caller's loop
    // condition ensures.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return Decoded{c, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which have a
    // one-byte form.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // The minimum catches overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, a
    // slash, but lies below 0x800 and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, len};
}

bool dropped(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD; }

// The Unicode White_Space characters that survive the control-character drop.
bool whiteSpace(char32_t cp) {
    return cp == U' ' || cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Keeps the decoded value for the tests and the original bytes for the output; the bytes are a
// view into the caller's buffer, which must outlive it.
struct Piece {
    char32_t cp;
    std::string_view bytes;
};

}  // namespace

std::string SanitizeAttachmentFilename(std::string_view name) {
    std::string slashed(name);
    for (auto& c : slashed)
        if (c == '\\') c = '/';
    std::string_view last = slashed;
    if (auto cut = last.rfind('/'); cut != std::string_view::npos) last.remove_prefix(cut + 1);

    std::vector<Piece> kept;
    while (!last.empty()) {
        auto d = decodeUTF8(last);
        // An invalid byte is skipped alone, so decoding resumes at the next byte: "a", 0xFF, "b"
        // becomes "ab".
        std::size_t len = d ? d->len : 1;
        if (d && !dropped(d->cp)) kept.push_back({d->cp, last.substr(0, len)});
        last.remove_prefix(len);
    }

    // Trimming follows the drop, so spaces that stood behind a control character at either end go
    // too.
    std::size_t begin = 0, end = kept.size();
    while (begin < end && whiteSpace(kept[begin].cp)) ++begin;
    while (end > begin && whiteSpace(kept[end - 1].cp)) --end;

    // Whole characters come off the end until the total fits: 254 bytes followed by a three-byte
    // character make 257, so that character goes and 254 remain.
    std::size_t bytes = 0;
    for (std::size_t i = begin; i < end; ++i) bytes += kept[i].bytes.size();
    while (bytes >= 256) bytes -= kept[--end].bytes.size();

    std::string out;
    out.reserve(bytes);
    for (std::size_t i = begin; i < end; ++i) out += kept[i].bytes;
    // A name ending in a slash arrives here empty, and the two dot names would mean directories.
    if (out.empty() || out == "." || out == "..") return "attachment";
    return out;
}

namespace {

bool tspecial(unsigned char c) {
    return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool tokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !tspecial(c); }

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!tokenChar(c)) return false;
    return true;
}

// Anything but printable ASCII and tab calls for the RFC 2231 form.
bool needsEncoding(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 || c > 0x7E) && c != '\t') return true;
    return false;
}

}  // namespace

std::string attachmentDisposition(std::string_view filename) {
    std::string out = "attachment; filename";
    if (needsEncoding(filename)) {
        static constexpr char hex[] = "0123456789ABCDEF";
        out += "*=utf-8''";
        for (unsigned char c : filename) {
            // The star, apostrophe and percent sign are legal in a token but have a meaning in the
            // extended form, so they are escaped here as well.
            if (c <= 0x20 || c >= 0x7F || c == '*' || c == '\'' || c == '%' || tspecial(c)) {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    }
    out += '=';
    if (isToken(filename)) return out + std::string(filename);
    out += '"';
    for (char c : filename) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace tamsel::services
