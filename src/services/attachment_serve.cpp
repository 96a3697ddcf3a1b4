#include <sys/stat.h>

#include "services/attachment.hpp"

namespace tamsel::services {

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

void ServeAttachment(platform::http::Request& req, platform::http::Response& res,
                     std::shared_ptr<platform::http::OpenFile> file, const Attachment& attachment) {
    res.headers.set("Content-Type", "application/octet-stream");
    res.headers.set("Content-Disposition", attachmentDisposition(attachment.Filename));
    res.headers.set("X-Content-Type-Options", "nosniff");
    // The size comes from the open file itself: it is what will be sent.
    struct stat st {};
    std::int64_t size = ::fstat(file->fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : attachment.SizeBytes;
    platform::http::serveContent(req, res, std::move(file), size, attachment.UploadedAt);
}

}  // namespace tamsel::services
