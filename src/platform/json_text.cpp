/*
 * Writes a string as a quoted JSON literal in one pass: ASCII is handled byte by byte, longer
 * sequences are measured by utf8SeqLen and copied whole.
 */
#include "platform/json_text.hpp"

#include "platform/strings.hpp"

namespace tamsel::platform {

void appendJSONString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t n = utf8SeqLen(s, i);
        if (n == 0) {
            out += "\\ufffd";
            // Only one byte is skipped, so a valid character right after a bad byte still comes
            // through.
            ++i;
            continue;
        }
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The length is tested first, because the two
        // bytes after c are read here.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

}  // namespace tamsel::platform
