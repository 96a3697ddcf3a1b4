// File serving: conditional requests (RFC 9110 section 13), single and
// multiple byte ranges (section 14, multipart/byteranges), HEAD, content types
// by extension and then by sniffing. Directories are never listed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/http.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http {

// ---- Content types ----------------------------------------------------------

std::string typeByExtension(std::string_view name) {
    // The dot and lower case are part of each key, since the lookup compares a lower-cased
    // extension that still starts with its dot.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // Only the last path component counts, so a dot in a directory name is no extension:
    // "/v1.2/readme" yields "" and the caller falls back to sniffing.
    auto slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return "";
    // The last dot decides: "site.min.JS" gives ".js", while "a.tar.gz" gives ".gz", which the
    // table lacks, so the result is "".
    std::string ext = toLowerASCII(base.substr(dot));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return std::string(type);
    return "";
}

namespace {

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// substr clamps to the data's length, so data shorter than the signature compares unequal instead
// of being read past its end.
bool hasPrefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// Compares data & mask with pattern over the mask's length.
bool masked(std::string_view data, std::string_view mask, std::string_view pat) {
    // Only the mask's length is checked against the data. The pattern is indexed by the same i, so
    // it must be at least as long as the mask.
    if (data.size() < mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i]))
            return false;
    return true;
}

// "<TAG" case-insensitively, followed by a space or '>'.
bool htmlTag(std::string_view data, std::string_view tag) {
    // One byte more than the tag is needed, for the terminator read below; data that ends right
    // after "<html" is no match.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto db = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 upper-cases an ASCII letter: 'h' (0x68) becomes 'H' (0x48). It is done
        // only where the tag has a letter, so '<', '!' and '-' must match exactly.
        if (tag[i] >= 'A' && tag[i] <= 'Z') db &= 0xDF;
        if (db != static_cast<unsigned char>(tag[i])) return false;
    }
    char next = data[tag.size()];
    return next == ' ' || next == '>';
}

// Recognises an ISO media file by its leading "ftyp" box: a big-endian length, the type, then
// four-byte brands, one of which must start with "mp4".
bool mp4(std::string_view data) {
    if (data.size() < 12) return false;
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    std::uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    // The whole box must lie within the sniffed bytes, which keeps the brand loop in bounds. A
    // length of 0 passes this test, but the loop then never runs and the answer is false.
    if (boxSize % 4 != 0 || data.size() < boxSize || data.substr(4, 4) != "ftyp") return false;
    // Brands stand at 8, 16, 20 and so on. With a box of 24 bytes the loop tests offsets 8, 16 and
    // 20 and skips 12.
    for (std::size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // minor version
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Control bytes that plain text does not contain. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and bytes from 0x7F up count as text, so UTF-8 passes.
bool binaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

}  // namespace

// The tests run in order and the first hit wins, from specific signatures down to the
// text-or-binary guess. Markup is matched after leading white space, the binary signatures at the
// very first byte.
std::string detectContentType(std::string_view data) {
    // Looks at no more than 512 bytes, whatever the caller passes; serveContentImpl reads just
    // that many.
    data = data.substr(0, 512);
    std::size_t ws = 0;
    while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
    std::string_view text = data.substr(ws);

    static constexpr std::string_view kHTML[] = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    for (auto tag : kHTML)
        if (htmlTag(text, tag)) return "text/html; charset=utf-8";
    if (hasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
    if (hasPrefix(data, "%PDF-")) return "application/pdf";
    // The sv suffix keeps the zero bytes in these literals; converted from a plain char pointer,
    // they would end at the first zero. The zero mask bytes accept any value but still require
    // four bytes of data.
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
    if (masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

    static constexpr std::pair<std::string_view, std::string_view> kExact[] = {
        {"GIF87a", "image/gif"},        {"GIF89a", "image/gif"}, {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"}, {"BM", "image/bmp"},
    };
    for (const auto& [sig, type] : kExact)
        if (hasPrefix(data, sig)) return std::string(type);
    // Bytes 4 to 7 are masked out because they hold the RIFF chunk size, which differs from file
    // to file.
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
        return "image/webp";
    if (hasPrefix(data, "\x00\x00\x01\x00"sv) || hasPrefix(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (hasPrefix(data, "OggS\x00"sv)) return "application/ogg";
    if (mp4(data)) return "video/mp4";
    if (hasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";

    static constexpr std::pair<std::string_view, std::string_view> kLater[] = {
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"OTTO", "font/otf"},
        {"ttcf", "font/collection"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    // The 34 leading zero mask bytes skip the header, so only "LP" at offsets 34 and 35 is
    // compared, and data under 36 bytes cannot match.
    if (masked(data, std::string(34, '\0') + "\xFF\xFF", std::string(34, '\0') + "LP"))
        return "application/vnd.ms-fontobject";
    for (const auto& [sig, type] : kLater)
        if (hasPrefix(data, sig)) return std::string(type);

    // Empty input also lands here: none_of is true for no bytes, so an empty file is served as
    // text/plain.
    if (std::none_of(text.begin(), text.end(), [](char c) { return binaryByte(static_cast<unsigned char>(c)); }))
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// ---- Serving one piece of content -------------------------------------------

namespace {

// Bytes to serve: an embedded span or an open file of known size.
struct Content {
    // Used only while `file` is null. The span does not own its bytes, so they must outlive each
    // response that was given a slice of them.
    std::span<const unsigned char> bytes;
    std::shared_ptr<OpenFile> file;
    std::int64_t size = 0;

    // Does no bounds check of its own: offset and length must lie within `size`, which parseRange
    // ensures for the ranges it returns. A file slice shares ownership of the descriptor, so it
    // stays open until the last segment is gone.
    [[nodiscard]] BodySegment slice(std::int64_t offset, std::int64_t length) const {
        if (file) return FileSegment{file, offset, length};
        return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }

    // The first bytes, for sniffing.
    [[nodiscard]] std::string head(std::size_t n) const {
        n = std::min<std::size_t>(n, static_cast<std::size_t>(size));
        if (!file) return std::string(reinterpret_cast<const char*>(bytes.data()), n);
        std::string out(n, '\0');
        // pread leaves the file offset alone, so sniffing does not disturb later reads of the same
        // descriptor. A failed read gives an empty string.
        ssize_t got = ::pread(file->fd, out.data(), n, 0);
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
};

// Two values mean "no known time": zeroInstant() and the default Instant, the epoch. Such content
// gets no Last-Modified header, and the date conditions are not evaluated against it.
bool isZeroTime(Instant t) { return t == zeroInstant() || t == Instant{}; }

// None means the header is absent or does not apply, which is different from False:
// checkPreconditions moves on to the next header on None but acts on False.
enum class Cond { None, True, False };

// One entity tag at the start of s (W/"x" or "x"), and what follows it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimOWS(s);
    // The returned tag keeps its W/ and its quotes, because strongMatch and weakMatch tell weak
    // tags from strong ones by them.
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        // Spaces, control bytes and DEL are not allowed inside a tag. An empty pair is the sign of
        // a malformed one, as a valid tag has at least its two quotes.
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// Equal strings that start with a quote are both strong, so this one test rejects weak tags on
// either side, and also a response without an ETag.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }
bool weakMatch(std::string_view a, std::string_view b) {
    // Dropping the W/ on both sides makes W/"a" and "a" equal, which is enough for If-None-Match,
    // where equivalent content will do.
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Walks a list of entity tags; `hit` decides on each one (or on "*").
template <class Hit>
Cond scanTagList(std::string_view list, Cond onHit, Cond onMiss, Hit hit) {
    // Each round uses up a comma or a whole tag, so the loop ends. In `"a", "b"` it tests "a",
    // skips the comma, then tests "b".
    while (true) {
        list = trimOWS(list);
        if (list.empty()) break;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return onHit;
        auto [tag, rest] = scanETag(list);
        // A malformed tag ends the scan as a miss; tags before it have already had their chance to
        // hit.
        if (tag.empty()) break;
        if (hit(tag)) return onHit;
        list = rest;
    }
    return onMiss;
}

Cond checkIfMatch(const Request& req, const Response& res) {
    auto im = req.headers.value("If-Match");
    if (im.empty()) return Cond::None;
    // The ETag is read from the response, so a caller that wants tags honoured must set it before
    // serveContent.
    auto etag = res.headers.value("ETag");
    return scanTagList(im, Cond::True, Cond::False, [&](std::string_view t) { return strongMatch(t, etag); });
}

Cond checkIfNoneMatch(const Request& req, const Response& res) {
    auto inm = req.headers.value("If-None-Match");
    if (inm.empty()) return Cond::None;
    auto etag = res.headers.value("ETag");
    // The results are swapped compared with If-Match: a matching tag means the client already has
    // this content, so the condition is False.
    return scanTagList(inm, Cond::False, Cond::True, [&](std::string_view t) { return weakMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& req, Instant modTime) {
    auto ius = req.headers.value("If-Unmodified-Since");
    if (ius.empty() || isZeroTime(modTime)) return Cond::None;
    auto t = parseHTTPDate(ius);
    // A date that cannot be parsed is ignored, as if the header had not been sent.
    if (!t) return Cond::None;
    return modTime <= *t ? Cond::True : Cond::False;
}

bool getOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond checkIfModifiedSince(const Request& req, Instant modTime) {
    if (!getOrHead(req)) return Cond::None;
    auto ims = req.headers.value("If-Modified-Since");
    if (ims.empty() || isZeroTime(modTime)) return Cond::None;
    auto t = parseHTTPDate(ims);
    if (!t) return Cond::None;
    // HTTP dates hold whole seconds, so this relies on modTime having no fraction; 10.5 s would
    // count as newer than the 10 s the client was told.
    return modTime <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& req, const Response& res, Instant modTime) {
    if (!getOrHead(req)) return Cond::None;
    auto ir = req.headers.value("If-Range");
    if (ir.empty()) return Cond::None;
    // A well-formed tag settles the matter by strong comparison, because parts of two merely
    // equivalent versions must not be joined together.
    if (auto [tag, rest] = scanETag(ir); !tag.empty())
        return strongMatch(tag, res.headers.value("ETag")) ? Cond::True : Cond::False;
    if (isZeroTime(modTime)) return Cond::False;
    auto t = parseHTTPDate(ir);
    // Asks for the same date, not just an older one, since the client's partial copy has to come
    // from exactly this version.
    return t && *t == modTime ? Cond::True : Cond::False;
}

void writeNotModified(Response& res) {
    // These fields describe a body, and a 304 has none. Last-Modified goes too when an ETag is
    // there, since the tag is the more exact validator.
    res.headers.del("Content-Type");
    res.headers.del("Content-Length");
    res.headers.del("Content-Encoding");
    if (res.headers.has("ETag")) res.headers.del("Last-Modified");
    res.status = 304;
    res.body.clear();
}

// Answers the conditions that end the request (412, 304); otherwise returns the
// Range header that still applies ("" when none, or when If-Range says no).
bool checkPreconditions(const Request& req, Response& res, Instant modTime, std::string& range) {
    Cond c = checkIfMatch(req, res);
    // The date is consulted only when If-Match is absent; a tag that matched is not overruled by
    // it.
    if (c == Cond::None) c = checkIfUnmodifiedSince(req, modTime);
    if (c == Cond::False) {
        res.status = 412;
        res.body.clear();
        return true;
    }
    switch (checkIfNoneMatch(req, res)) {
        case Cond::False:
            // For a read, a match means the client's copy is current, hence 304; for other methods
            // the same match is a failed precondition, hence 412.
            if (getOrHead(req)) {
                writeNotModified(res);
            } else {
                res.status = 412;
                res.body.clear();
            }
            return true;
        case Cond::None:
            // Reached only without If-None-Match, so a tag that differs wins over a date that
            // would have said "not modified".
            if (checkIfModifiedSince(req, modTime) == Cond::False) {
                writeNotModified(res);
                return true;
            }
            break;
        case Cond::True: break;
    }
    range = req.headers.value("Range");
    // None leaves the range in force, as a Range without If-Range is unconditional.
    if (!range.empty() && checkIfRange(req, res, modTime) == Cond::False) range.clear();
    return false;
}

struct ByteRange {
    std::int64_t start = 0, length = 0;
    [[nodiscard]] std::string contentRange(std::int64_t size) const {
        // The last position is inclusive: start 0 and length 100 of 1000 bytes give "bytes
        // 0-99/1000".
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
    }
};

inline constexpr Sentinel ErrNoOverlap{"invalid range: failed to overlap"};

Result<std::vector<ByteRange>> parseRange(std::string_view s, std::int64_t size) {
    std::vector<ByteRange> ranges;
    // An empty list is no error: it means that no range applies, and serveContentImpl then sends
    // the whole content.
    if (s.empty()) return ranges;
    if (!s.starts_with("bytes=")) return fail("invalid range");
    bool noOverlap = false;
    for (const std::string& part : splitString(s.substr(6), ',')) {
        std::string_view ra = trimOWS(part);
        if (ra.empty()) continue;
        auto dash = ra.find('-');
        if (dash == std::string_view::npos) return fail("invalid range");
        std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
        ByteRange r;
        if (first.empty()) {
            // "-N": the last N bytes.
            if (last.empty() || last.front() == '-') return fail("invalid range");
            auto n = parseInt64(last);
            if (!n || *n < 0) return fail("invalid range");
            if (*n == 0) {
                noOverlap = true;
                continue;
            }
            // With size 1000, "-200" gives start 800 and length 200; "-5000" is cut to the size
            // and gives everything from 0.
            r.start = size - std::min(*n, size);
            r.length = size - r.start;
        } else {
            auto start = parseInt64(first);
            if (!start || *start < 0) return fail("invalid range");
            if (*start >= size) {
                noOverlap = true;
                continue;
            }
            r.start = *start;
            if (last.empty()) {
                r.length = size - r.start;
            } else {
                auto end = parseInt64(last);
                if (!end || r.start > *end) return fail("invalid range");
                // The end is inclusive and is cut to the last byte: with size 1000, "900-2000"
                // becomes 999 - 900 + 1 = 100 bytes.
                r.length = std::min(*end, size - 1) - r.start + 1;
            }
        }
        ranges.push_back(r);
    }
    // Ranges beyond the end are dropped as long as one other is usable; only when none is left
    // does the request fail. For 1000 bytes, "0-9,5000-" still serves the first ten.
    if (noOverlap && ranges.empty()) return fail(ErrNoOverlap);
    return ranges;
}

void serveContentImpl(Request& req, Response& res, std::string_view name, Instant modTime, const Content& content,
                      bool guessType) {
    // Set before the preconditions run, so that a 304 without an ETag still carries the date.
    if (!isZeroTime(modTime)) res.headers.set("Last-Modified", formatHTTPDate(modTime));
    std::string rangeHeader;
    if (checkPreconditions(req, res, modTime, rangeHeader)) return;

    std::string ctype = res.headers.value("Content-Type");
    if (guessType && !res.headers.has("Content-Type")) {
        ctype = typeByExtension(name);
        if (ctype.empty()) ctype = detectContentType(content.head(512));
        res.headers.set("Content-Type", ctype);
    }

    const std::int64_t size = content.size;
    auto ranges = parseRange(rangeHeader, size);
    if (!ranges) {
        if (is(ranges.error(), ErrNoOverlap) && size == 0) {
            // Clients that add a Range to every request get the empty file.
            ranges = std::vector<ByteRange>{};
        } else {
            if (is(ranges.error(), ErrNoOverlap)) res.headers.set("Content-Range", "bytes */" + std::to_string(size));
            res.error(416, ranges.error().message());
            return;
        }
    }
    std::int64_t total = 0;
    for (const auto& r : *ranges) total += r.length;
    // With 100 bytes, "0-59,40-99" asks for 120, so the list is cleared and the answer is a plain
    // 200.
    if (total > size) ranges->clear();  // more bytes asked than exist: serve it whole

    res.status = 200;
    res.body.clear();
    if (ranges->size() == 1) {
        const ByteRange& r = ranges->front();
        res.status = 206;
        res.headers.set("Content-Range", r.contentRange(size));
        res.body.push_back(content.slice(r.start, r.length));
    } else if (ranges->size() > 1) {
        // Random and fresh for each response, so that the content is not expected to contain the
        // delimiter.
        std::string boundary = hexEncode(randomBytes(30));
        res.status = 206;
        res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        bool firstPart = true;
        for (const auto& r : *ranges) {
            // write appends to a trailing text segment or starts a new one after a slice, so part
            // headers and data stay in order without copying the content.
            res.write((firstPart ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + r.contentRange(size) +
                      "\r\nContent-Type: " + ctype + "\r\n\r\n");
            res.body.push_back(content.slice(r.start, r.length));
            firstPart = false;
        }
        res.write("\r\n--" + boundary + "--\r\n");
    } else {
        res.body.push_back(content.slice(0, size));
    }
    res.headers.set("Accept-Ranges", "bytes");
    // Taken from the finished segments, so it includes the multipart delimiters. HEAD drops the
    // body only afterwards and thus reports the same length as GET.
    res.headers.set("Content-Length", std::to_string(res.bodySize()));
    if (req.method == "HEAD") res.body.clear();
}

// ---- File trees -------------------------------------------------------------

struct Entry {
    enum Kind { Missing, Forbidden, Failed, File, Dir } kind = Missing;
    Content content;
    Instant modTime = zeroInstant();
};

std::string baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void localRedirect(Request& req, Response& res, std::string location) {
    // A redirect replaces the whole URL, so the query has to be carried over by hand.
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    res.redirect(301, location);
}

// One path of a tree: ".../index.html" redirects to its directory; a directory
// serves its index.html (after a redirect to the path with a trailing slash)
// and answers 404 without one; a file asked for with a trailing slash
// redirects to the path without it.
template <class Open>
void serveTree(Request& req, Response& res, Open open) {
    std::string url = req.path.starts_with('/') ? req.path : "/" + req.path;
    if (url.ends_with("/index.html")) {
        localRedirect(req, res, "./");
        return;
    }
    std::string name = cleanPath(url);
    // open(2) stops at the first NUL byte, so it would see a shorter name than the one checked
    // here and in `open`.
    if (name.find('\0') != std::string::npos) {
        res.error(404, "404 page not found");
        return;
    }
    Entry e = open(name);
    if (e.kind == Entry::Dir) {
        std::string index = (name == "/" ? "" : name) + "/index.html";
        // The index is looked up before the redirect, so a directory without one answers 404 with
        // or without the trailing slash.
        Entry idx = open(index);
        if (idx.kind != Entry::File) {
            res.error(404, "404 page not found");
            return;
        }
        if (!url.ends_with('/')) {
            // The location is relative: "docs/" seen from "/docs" leads to "/docs/". Without the
            // slash, relative links in the index would resolve against the parent directory.
            localRedirect(req, res, baseName(url) + "/");
            return;
        }
        serveContentImpl(req, res, index, idx.modTime, idx.content, true);
        return;
    }
    switch (e.kind) {
        case Entry::Missing: res.error(404, "404 page not found"); return;
        case Entry::Forbidden: res.error(403, "403 Forbidden"); return;
        case Entry::Failed: res.error(500, "500 Internal Server Error"); return;
        default: break;
    }
    if (url.ends_with('/')) {
        // Seen from "/a.txt/", "../a.txt" leads to "/a.txt".
        localRedirect(req, res, "../" + baseName(url));
        return;
    }
    serveContentImpl(req, res, name, e.modTime, e.content, true);
}

}  // namespace

void serveContent(Request& req, Response& res, std::shared_ptr<OpenFile> file, std::int64_t size, Instant modTime) {
    Content c;
    c.file = std::move(file);
    c.size = size;
    // With guessType off the name is unused and no Content-Type is filled in; the caller sets it,
    // and any ETag, on the response beforehand.
    serveContentImpl(req, res, "", modTime, c, false);
}

Handler fileServerEmbedded(std::span<const EmbeddedFile> files) {
    // Captures the span by value but not what it points to, so the file table must live as long as
    // the handler. modTime stays at zeroInstant, hence no Last-Modified for embedded files.
    auto open = [files](const std::string& name) {
        std::string_view path = std::string_view(name).substr(1);  // names are rooted
        Entry e;
        if (const EmbeddedFile* f = embedded::find(files, path)) {
            e.kind = Entry::File;
            e.content.bytes = f->data;
            e.content.size = static_cast<std::int64_t>(f->data.size());
            return e;
        }
        // Directories are not entries of their own; one exists if some path lies below it. The
        // slash keeps "doc" from matching "docs/a", and the empty prefix of the root matches every
        // path.
        std::string prefix = path.empty() ? "" : std::string(path) + "/";
        bool dir =
            std::any_of(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.path.starts_with(prefix); });
        e.kind = dir ? Entry::Dir : Entry::Missing;
        return e;
    };
    return [open](Request& req, Response& res) { serveTree(req, res, open); };
}

namespace {

// Whether open(2) failed because the path cannot name a file to serve: none
// there, a name or path too long for the file system, a component that is a
// file or a loop of links, or a special file that opens no content. What the
// client asked for does not exist, and nothing failed on the server's side.
bool namesNoFile(int err) {
    return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP || err == ENXIO || err == ENODEV;
}

}  // namespace

Handler fileServerDir(std::string dir, std::string hiddenSuffix) {
    auto open = [dir = std::move(dir), hiddenSuffix = std::move(hiddenSuffix)](const std::string& name) {
        Entry e;
        if (!hiddenSuffix.empty() && name.ends_with(hiddenSuffix)) return e;  // Missing
        // `name` starts with a slash, so `dir` needs none at its end.
        std::string full = dir + name;
        // O_NONBLOCK: a FIFO planted in the tree must not hang the request.
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            // errno must be read before any other call can change it.
            e.kind = namesNoFile(errno)                  ? Entry::Missing
                     : errno == EACCES || errno == EPERM ? Entry::Forbidden
                                                         : Entry::Failed;
            return e;
        }
        // From here on the OpenFile owns the descriptor, so each early return below closes it.
        auto file = std::make_shared<OpenFile>(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            e.kind = Entry::Failed;
            return e;
        }
        if (S_ISDIR(st.st_mode)) {
            e.kind = Entry::Dir;
            return e;
        }
        if (!S_ISREG(st.st_mode)) return e;  // Missing
        e.kind = Entry::File;
        e.content.file = std::move(file);
        e.content.size = st.st_size;
        // Keeps whole seconds only, to match the resolution of HTTP dates in the comparisons
        // above.
        e.modTime = Instant(std::chrono::seconds(st.st_mtim.tv_sec));
        return e;
    };
    return [open](Request& req, Response& res) { serveTree(req, res, open); };
}

}  // namespace tamsel::platform::http
