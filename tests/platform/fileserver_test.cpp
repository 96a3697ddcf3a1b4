/*
 * Calls the file handlers directly, without a socket, and checks the answers for a tree held in
 * memory and for a directory on disk. A request is built from a target and headers, the handler
 * fills a response, and its body segments are joined into one string to compare. The disk tests
 * share a fixture that makes a fresh directory, with a file beside the served folder that no
 * request may reach. Content types come from the extension first and from the leading bytes
 * otherwise, and both lookups are also tested alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/http.hpp"

namespace tamsel::platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The span only points at the characters, so what it is made from must outlive it: literals do,
// and so does the namespace-scope kPNG.
std::span<const unsigned char> bytesOf(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of image";

// Must stay below kPNG: objects in one source file are initialised in order, and the blob entry
// takes kPNG's address and size.
const EmbeddedFile kTree[] = {
    {"static/css/app.css", bytesOf("body{}")},
    {"static/digits.txt", bytesOf("0123456789")},
    {"static/LICENSE", bytesOf("Permission is hereby granted")},
    {"static/blob", bytesOf(kPNG)},
    {"docs/index.html", bytesOf("<!doctype html><title>docs</title>")},
};

// Joins the three kinds of body segment in order: owned text, a view of embedded bytes, and a
// stretch of an open file.
std::string bodyText(const Response& res) {
    std::string out;
    for (const auto& seg : res.body) {
        if (auto* s = std::get_if<std::string>(&seg)) {
            out += *s;
        } else if (auto* b = std::get_if<std::span<const unsigned char>>(&seg)) {
            out.append(reinterpret_cast<const char*>(b->data()), b->size());
        } else {
            const auto& f = std::get<FileSegment>(seg);
            std::string part(static_cast<std::size_t>(f.length), '\0');
            // pread takes its own offset and leaves the descriptor's position alone, so the same
            // open file can back several responses. A short read fails the test.
            EXPECT_EQ(::pread(f.file->fd, part.data(), part.size(), f.offset), f.length);
            out += part;
        }
    }
    return out;
}

Response get(const Handler& h, std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    // A target that does not parse fails the test here, so a 404 seen by a caller comes from the
    // handler and not from a request that was never formed.
    EXPECT_TRUE(req.setTarget(target)) << target;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    Response res;
    h(req, res);
    return res;
}

TEST(FileServerEmbedded, ServesFilesWithTypeByExtensionThenSniffing) {
    Handler h = fileServerEmbedded(kTree);
    struct Case {
        std::string target, type, body;
    };
    // The stylesheet is typed by its extension. The other two names have none, so their bytes
    // decide: plain words give text, the PNG signature gives an image.
    const Case cases[] = {
        {"/static/css/app.css", "text/css; charset=utf-8", "body{}"},
        {"/static/LICENSE", "text/plain; charset=utf-8", "Permission is hereby granted"},
        {"/static/blob", "image/png", kPNG},
    };
    for (const auto& c : cases) {
        Response res = get(h, c.target);
        EXPECT_EQ(res.status, 200) << c.target;
        EXPECT_EQ(res.headers.value("Content-Type"), c.type) << c.target;
        EXPECT_EQ(bodyText(res), c.body) << c.target;
        EXPECT_EQ(res.headers.value("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(res.headers.value("Accept-Ranges"), "bytes");
        EXPECT_FALSE(res.headers.has("Last-Modified")) << "embedded files carry no time";
        EXPECT_FALSE(res.headers.has("Cache-Control"));
    }
}

TEST(FileServerEmbedded, DirectoriesAnswer404UnlessTheyHoldAnIndex) {
    Handler h = fileServerEmbedded(kTree);
    struct Case {
        std::string target;
        int status;
        std::string location = "";
    };
    // A directory counts as existing only through its index.html, so /static/css is a plain 404
    // while /docs redirects to add the slash. The locations are relative: \"../app.css\" seen from
    // /static/css/app.css/ leads back to /static/css/app.css. A query is carried over to the new
    // location.
    const Case cases[] = {
        {"/static/", 404},
        {"/static/css/", 404},
        {"/static/css", 404},
        {"/", 404},
        {"/static/missing.css", 404},
        {"/docs/", 200},
        {"/docs", 301, "docs/"},
        {"/docs/index.html", 301, "./"},
        {"/static/css/app.css/", 301, "../app.css"},
        {"/docs?x=1", 301, "docs/?x=1"},
    };
    for (const auto& c : cases) {
        Response res = get(h, c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        if (!c.location.empty()) {
            EXPECT_EQ(res.headers.value("Location"), c.location) << c.target;
        }
        if (c.status == 404) {
            EXPECT_EQ(bodyText(res), "404 page not found\n") << c.target;
        }
    }
    EXPECT_EQ(get(h, "/docs/").headers.value("Content-Type"), "text/html; charset=utf-8");
}

TEST(FileServerEmbedded, ByteRanges) {
    Handler h = fileServerEmbedded(kTree);
    struct Case {
        std::string range;
        int status;
        std::string body, contentRange;
    };
    const Case cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=abc", 416, "invalid range\n", ""},
        {"bytes=5-2", 416, "invalid range\n", ""},
        {"items=0-1", 416, "invalid range\n", ""},
        {"bytes=0-9,0-9", 200, "0123456789", ""},  // asks for more than the file: served whole
        {"bytes=20-,2-3", 206, "23", "bytes 2-3/10"},
    };
    for (const auto& c : cases) {
        Response res = get(h, "/static/digits.txt", {{"Range", c.range}});
        EXPECT_EQ(res.status, c.status) << c.range;
        EXPECT_EQ(bodyText(res), c.body) << c.range;
        EXPECT_EQ(res.headers.value("Content-Range"), c.contentRange) << c.range;
        // The length is checked only where file bytes are sent; the 416 answers carry an error
        // text instead.
        if (c.status != 416) {
            EXPECT_EQ(res.headers.value("Content-Length"), std::to_string(c.body.size())) << c.range;
        }
    }
}

TEST(FileServerEmbedded, SeveralRangesAnswerMultipartByteranges) {
    Handler h = fileServerEmbedded(kTree);
    Response res = get(h, "/static/digits.txt", {{"Range", "bytes=0-1, 4-5"}});
    ASSERT_EQ(res.status, 206);
    std::string ct = res.headers.value("Content-Type");
    ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
    // The server picks the boundary, so it is read back from the header before the expected body
    // can be built.
    std::string b = ct.substr(ct.find('=') + 1);
    // Each part opens with the boundary and has headers of its own, and the closing boundary ends
    // in two more dashes. Content-Length must count all of this framing, not just the four file
    // bytes.
    std::string want =
        "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" + "\r\n--" +
        b + "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45" + "\r\n--" + b +
        "--\r\n";
    EXPECT_EQ(bodyText(res), want);
    EXPECT_EQ(res.headers.value("Content-Length"), std::to_string(want.size()));
}

TEST(FileServerEmbedded, HeadSendsHeadersWithoutBody) {
    Handler h = fileServerEmbedded(kTree);
    Response res = get(h, "/static/digits.txt", {}, "HEAD");
    EXPECT_EQ(res.status, 200);
    // The length is still that of the file, 10, as a GET would report it.
    EXPECT_EQ(res.headers.value("Content-Length"), "10");
    EXPECT_TRUE(res.body.empty());
}

// Lays out img, which the tests serve, and db next to it, which stands outside the served root. A
// path that climbs out of img would find the database text.
class DirServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's directories.
        root_ = fs::temp_directory_path() / ("tamsel-fs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "img" / "sub");
        fs::create_directories(root_ / "db");
        write(root_ / "img" / "a.png", kPNG);
        write(root_ / "img" / "noext", "plain words");
        write(root_ / "db" / "tamsel.sqlite", "SECRET DATABASE");
        write(root_ / "img" / "sub" / "index.html", "<p>index</p>");
        // A fixed modification time: 2024-05-06 07:08:09 UTC.
        struct timespec times[2] = {{1714979289, 0}, {1714979289, 0}};
        ::utimensat(AT_FDCWD, (root_ / "img" / "a.png").c_str(), times, 0);
    }
    void TearDown() override { fs::remove_all(root_); }
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // its time is set or it is served.
    static void write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

    fs::path root_;
    // The instant that SetUp gives to a.png, written as an HTTP date. The other files keep the
    // time at which they were written.
    const std::string kModified = "Mon, 06 May 2024 07:08:09 GMT";
};

TEST_F(DirServer, ServesFilesWithLastModifiedAndConditions) {
    // The handler's root is img itself, so /img/a.png must lose its prefix before it is looked up
    // there.
    Handler h = stripPrefix("/img/", fileServerDir((root_ / "img").string()));
    Response res = get(h, "/img/a.png");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.value("Content-Type"), "image/png");
    EXPECT_EQ(res.headers.value("Last-Modified"), kModified);
    EXPECT_EQ(bodyText(res), kPNG);
    EXPECT_EQ(get(h, "/img/noext").headers.value("Content-Type"), "text/plain; charset=utf-8");

    struct Case {
        std::string header, value;
        int status;
    };
    // HTTP dates have whole seconds. The file's own time or a later one means not modified, one
    // second earlier means modified, and text that is no date is ignored. If-Unmodified-Since
    // turns this round and fails with 412. The star matches any existing file, while a named tag
    // cannot match because the file has none.
    const Case cases[] = {
        {"If-Modified-Since", kModified, 304},
        {"If-Modified-Since", "Mon, 06 May 2024 08:00:00 GMT", 304},
        {"If-Modified-Since", "Mon, 06 May 2024 07:08:08 GMT", 200},
        {"If-Modified-Since", "not a date", 200},
        {"If-Unmodified-Since", "Mon, 06 May 2024 07:08:08 GMT", 412},
        {"If-Unmodified-Since", kModified, 200},
        {"If-None-Match", "*", 304},
        {"If-Match", "\"other\"", 412},
    };
    for (const auto& c : cases) {
        Response r = get(h, "/img/a.png", {{c.header, c.value}});
        EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
        // A 304 tells the client to use its stored copy, so it describes no body.
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.headers.has("Content-Type"));
            EXPECT_FALSE(r.headers.has("Content-Length"));
        }
    }
}

TEST_F(DirServer, IfRangeHonoursTheRangeOnlyForTheCurrentVersion) {
    Handler h = stripPrefix("/img/", fileServerDir((root_ / "img").string()));
    Response same = get(h, "/img/a.png", {{"Range", "bytes=0-3"}, {"If-Range", kModified}});
    EXPECT_EQ(same.status, 206);
    EXPECT_EQ(bodyText(same), kPNG.substr(0, 4));
    // The date is older than the file, so the client's partial copy is out of date: the range is
    // ignored and the whole file sent with 200.
    Response changed = get(h, "/img/a.png", {{"Range", "bytes=0-3"}, {"If-Range", "Mon, 06 May 2024 07:00:00 GMT"}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(bodyText(changed), kPNG);
    // The file has no ETag for the tag to match, so this also gets the whole file.
    Response tag = get(h, "/img/a.png", {{"Range", "bytes=0-3"}, {"If-Range", "\"abc\""}});
    EXPECT_EQ(tag.status, 200);
}

TEST_F(DirServer, NoRequestLeavesTheRoot) {
    Handler h = stripPrefix("/img/", fileServerDir((root_ / "img").string()));
    // The spellings differ in what is encoded: the slash, the dots, both or neither, then a
    // backslash, doubled slashes and a zero byte. Those that climb must not arrive at the sibling
    // db directory, whether the path is cleaned before or after decoding. Plain /img/ is here
    // because that directory has no index.
    const char* attempts[] = {
        "/img/..%2fdb%2ftamsel.sqlite",
        "/img/../db/tamsel.sqlite",
        "/img/%2e%2e/db/tamsel.sqlite",
        "/img/%2e%2e%2f%2e%2e%2fdb%2ftamsel.sqlite",
        "/img/sub/../../db/tamsel.sqlite",
        "/img/..%5cdb%5ctamsel.sqlite",
        "/img//..//db/tamsel.sqlite",
        "/img/a.png%00.txt",
        "/img/",
        "/img/sub%2f..%2f..%2fdb%2ftamsel.sqlite",
    };
    for (const char* target : attempts) {
        Response res = get(h, target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(bodyText(res).find("SECRET"), std::string::npos) << target;
    }
    // A folder with an index still answers, so the 404s above do not come from a handler that
    // refuses everything.
    EXPECT_EQ(get(h, "/img/sub/").status, 200);
}

// A file still being stored sits beside the others under a hidden suffix: no
// spelling of its name reaches it, while whole files are served as ever.
TEST_F(DirServer, NamesEndingTheHiddenSuffixAreNeverServed) {
    // Both partial files hold just the first four bytes of the image, and the loop below searches
    // each body for these same four.
    write(root_ / "img" / "b.png.partial", kPNG.substr(0, 4));
    write(root_ / "img" / "sub" / "c.png.partial", kPNG.substr(0, 4));
    Handler h = stripPrefix("/img/", fileServerDir((root_ / "img").string(), ".partial"));
    // The name is reached directly, through dot segments, with an encoded dot, with a doubled
    // slash and with a trailing slash. The suffix must therefore be tested on the cleaned, decoded
    // path.
    const char* attempts[] = {
        "/img/b.png.partial",   "/img/b.png.partial/", "/img/./b.png.partial",   "/img/sub/../b.png.partial",
        "/img/b.png%2epartial", "/img//b.png.partial", "/img/sub/c.png.partial", "/img/b.png.partial/.",
    };
    for (const char* target : attempts) {
        Response res = get(h, target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(bodyText(res).find(kPNG.substr(0, 4)), std::string::npos) << target;
    }
    EXPECT_EQ(get(h, "/img/a.png").status, 200);
    // Without the suffix argument the same file is served, so it is the argument that hides it and
    // not something in the name.
    EXPECT_EQ(get(stripPrefix("/img/", fileServerDir((root_ / "img").string())), "/img/b.png.partial").status, 200);
}

TEST_F(DirServer, ServeContentGuessesNoTypeAndHonoursRangesAndDates) {
    int fd = ::open((root_ / "img" / "a.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // All four serveContent calls below share this one open file, with its size and time passed in
    // by the caller.
    auto file = std::make_shared<OpenFile>(fd);
    Instant mod = Instant(std::chrono::seconds(1714979289));
    auto size = static_cast<std::int64_t>(kPNG.size());

    Request req;
    req.method = "GET";
    ASSERT_TRUE(req.setTarget("/lessons/1/attachments/x"));
    Response res;
    serveContent(req, res, file, size, mod);
    EXPECT_EQ(res.status, 200);
    // The bytes are a PNG, yet no type is set: here the choice is left to the caller.
    EXPECT_FALSE(res.headers.has("Content-Type"));
    EXPECT_EQ(res.headers.value("Last-Modified"), kModified);
    EXPECT_EQ(bodyText(res), kPNG);

    req.headers.set("Range", "bytes=1-3");
    Response ranged;
    // A type that the caller set beforehand must survive in the partial answer.
    ranged.headers.set("Content-Type", "application/octet-stream");
    serveContent(req, ranged, file, size, mod);
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.headers.value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bodyText(ranged), kPNG.substr(1, 3));

    // The Range header goes first, so that the date condition is tested alone.
    req.headers.del("Range");
    req.headers.set("If-Modified-Since", kModified);
    Response notModified;
    serveContent(req, notModified, file, size, mod);
    EXPECT_EQ(notModified.status, 304);

    Response etagged;
    // The tag is taken from the response, so the caller has to set it before calling serveContent.
    etagged.headers.set("ETag", "\"v1\"");
    req.headers.del("If-Modified-Since");
    // Any tag in the list may match, and the comparison is weak: W/\"v1\" counts as equal to
    // \"v1\".
    req.headers.set("If-None-Match", "\"v0\", W/\"v1\"");
    serveContent(req, etagged, file, size, mod);
    EXPECT_EQ(etagged.status, 304);
    // With an ETag present, the 304 leaves out the date that serveContent would otherwise send.
    EXPECT_FALSE(etagged.headers.has("Last-Modified"));
}

TEST(DetectContentType, SniffsTheCommonSignatures) {
    struct Case {
        std::string data, type;
    };
    // Literals with a zero byte carry the s suffix, since a plain one would end there. Leading
    // blanks are skipped before markup and the case of tags does not matter. A tag must end after
    // its name, so <p> is HTML but <pre> is not. RIFF alone settles nothing: the four letters
    // after the size tell WEBP from WAVE. In the MP4 case the literal is split because the f of
    // ftyp would be read as one more hex digit of \\x18.
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<HtMl><body>", "text/html; charset=utf-8"},
        {"<p>x</p>", "text/html; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},
        {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {kPNG, "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a....", "image/gif"},
        {"GIF87a....", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, "application/octet-stream"},
        {"BM\x10\x00"s, "image/bmp"},
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"PK\x03\x04rest", "application/zip"},
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
        {"wOF2\x00\x01"s, "font/woff2"},
        {"\x00\x01\x00\x00\x00"s, "font/ttf"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        {"\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00mp42isom"s,
         "video/mp4"},
        {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        {"plain text\twith tabs\r\n", "text/plain; charset=utf-8"},
        {"\x01\x02\x03binary"s, "application/octet-stream"},
    };
    // PrintToString escapes the bytes that would not print in a failure message.
    for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << testing::PrintToString(c.data);
}

TEST(TypeByExtension, KnowsTheServedTypes) {
    struct Case {
        std::string name, type;
    };
    // Only the last extension counts, in either case, so a.PNG is an image. A dot in a directory
    // name is no extension: dir.d/noext gives the empty string, as unknown extensions do, which
    // leaves room for sniffing.
    const Case cases[] = {
        {"app.css", "text/css; charset=utf-8"},
        {"htmx.js", "text/javascript; charset=utf-8"},
        {"x/index.html", "text/html; charset=utf-8"},
        {"openapi.json", "application/json"},
        {"a.PNG", "image/png"},
        {"b.jpg", "image/jpeg"},
        {"b.jpeg", "image/jpeg"},
        {"c.gif", "image/gif"},
        {"d.webp", "image/webp"},
        {"e.svg", "image/svg+xml"},
        {"f.woff2", "font/woff2"},
        {"g.ttf", "font/ttf"},
        {"h.wasm", "application/wasm"},
        {"i.pdf", "application/pdf"},
        {"j.txt", "text/plain; charset=utf-8"},
        {"LICENSE", ""},
        {"archive.tar.unknown", ""},
        {"dir.d/noext", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace tamsel::platform::http
