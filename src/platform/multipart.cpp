// multipart/form-data, read as the body streams in: values are kept in memory
// (bounded), files in memory only while a form's file content fits a small
// buffer and in 0600 temporary files beyond it. No upload is ever held whole
// in memory.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spanstream>

#include "platform/multipart.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http {

namespace {

// Bounds the sum of a part's header lines, and also how much readLine() buffers while it looks for
// the end of one.
constexpr std::size_t kMaxHeaderBlock = 64u << 10;  // one part's header lines
constexpr std::size_t kMaxPreamble = 64u << 10;
// Parts without a name count as well, though their content is dropped; the 1001st part fails the
// form.
constexpr std::size_t kMaxParts = 1000;
// All plain values of a form share it: with a memoryLimit of 32 MiB they may take 42 MiB together.
constexpr std::int64_t kValueAllowance = 10 << 20;  // form values beyond the caller's budget
// The file content a form keeps in memory, whatever budget the caller allows.
// A larger buffer would spare no write (the server has spooled any body larger
// than this to disk already) and would cost its size for every upload in
// flight.
constexpr std::int64_t kFileMemory = 64 << 10;

Error malformed(std::string_view why) { return Error("multipart: " + std::string(why)); }
Error tooLarge() { return Error("multipart: message too large"); }

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Bytes from 0x80 up are no token characters, so a parameter value holding them has to be quoted.
bool isTokenChar(char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && !isTSpecial(c);
}

// A header value of the "type; key=value; key="quoted"" kind: the lower-cased
// type and the parameters (keys lower-cased). RFC 2231 "key*=utf-8''%xx" values
// are decoded. nullopt when malformed.
struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
};

std::optional<MediaType> parseMediaType(std::string_view v) {
    MediaType mt;
    auto semi = v.find(';');
    mt.type = toLowerASCII(trimOWS(v.substr(0, semi)));
    if (mt.type.empty()) return std::nullopt;
    // The rest keeps its leading ';', which every round of the loop expects in front of a
    // parameter.
    v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
    while (true) {
        v = trimOWS(v);
        if (v.empty()) return mt;
        if (v.front() != ';') return std::nullopt;
        v = trimOWS(v.substr(1));
        if (v.empty()) return mt;  // a trailing ';'
        std::size_t k = 0;
        while (k < v.size() && isTokenChar(v[k])) ++k;
        std::string key = toLowerASCII(v.substr(0, k));
        v = trimOWS(v.substr(k));
        if (key.empty() || v.empty() || v.front() != '=') return std::nullopt;
        v = trimOWS(v.substr(1));
        std::string value;
        if (!v.empty() && v.front() == '"') {
            std::size_t i = 1;
            bool closed = false;
            for (; i < v.size(); ++i) {
                char c = v[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash escapes only special characters; anything else is
                // a literal backslash (browsers send Windows paths unescaped).
                if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) c = v[++i];
                if (c == '\r' || c == '\n') return std::nullopt;
                value += c;
            }
            if (!closed) return std::nullopt;
            v = v.substr(i + 1);
        } else {
            std::size_t i = 0;
            while (i < v.size() && isTokenChar(v[i])) ++i;
            // An empty value has to be quoted: name="" passes, name= makes the whole header
            // malformed.
            if (i == 0) return std::nullopt;
            value = std::string(v.substr(0, i));
            v = v.substr(i);
        }
        if (key.ends_with('*')) {
            // charset'language'percent-encoded
            auto q1 = value.find('\''), q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
            // A starred value that lacks its two quotes, names another charset or does not decode
            // is passed over without failing the header. In filename*=utf-8''a%20b.txt the quotes
            // split off utf-8 and the rest is stored under "filename" as "a b.txt".
            if (q2 == std::string::npos) continue;
            std::string charset = toLowerASCII(value.substr(0, q1));
            auto decoded = pathUnescape(value.substr(q2 + 1));
            if ((charset == "utf-8" || charset == "us-ascii") && decoded)
                mt.params[key.substr(0, key.size() - 1)] = *decoded;
            continue;
        }
        // Of repeated plain keys the first wins. A decoded "key*" value beats a plain one in
        // either order: it overwrites one stored earlier, and this test keeps a later one out.
        if (!mt.params.contains(key)) mt.params.emplace(std::move(key), std::move(value));
    }
}

// Removes a temporary file unless released.
struct TempFile {
    // An empty path and a negative fd mean there is nothing to clean up, as before create() and
    // after release().
    std::string path;
    int fd = -1;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    Result<void> create() {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        std::string tmpl = (ec ? std::filesystem::path("/tmp") : dir) / "multipart-XXXXXX";
        fd = ::mkstemp(tmpl.data());  // mode 0600
        if (fd < 0) return fail("multipart: create temporary file: " + std::string(std::strerror(errno)));
        // mkstemp has written the real name over the X's by now. Setting the path only on success
        // keeps the destructor from unlinking a file that was never made.
        path = tmpl;
        return ok();
    }
    Result<void> write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("multipart: write temporary file: " + std::string(std::strerror(errno)));
            // A short write is no error; the loop goes on with what is left.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return ok();
    }
    // Closes the descriptor but leaves the file on disk. Whoever takes the path has to unlink it,
    // as the destructor no longer will.
    std::string release() {
        ::close(fd);
        fd = -1;
        return std::exchange(path, {});
    }
};

// Reads the body through one buffer, buf_, in which start_ marks the first byte not yet consumed.
// parse() calls skipPreamble() once, then readHeaders() and readBody() in turn for each part,
// until a closing boundary line sets finished_. Each part's content must be read to its end,
// wanted or not, since that is what brings start_ to the next part's headers.
class Parser {
public:
    Parser(BodyReader& body, std::string boundary) : body_(body), dashBoundary_("--" + std::move(boundary)) {
        // The line break before a boundary belongs to the delimiter, so a value "abc" comes out
        // without a trailing CRLF.
        delimiter_ = "\r\n" + dashBoundary_;
    }

    Result<void> parse(MultipartForm& form, std::int64_t memoryLimit) {
        // One budget for all files of the form, used up by those that stay in memory.
        std::int64_t fileBudget = std::min(memoryLimit, kFileMemory);
        std::int64_t valueBudget = memoryLimit + kValueAllowance;
        if (auto r = skipPreamble(); !r) return r;
        for (std::size_t parts = 0; !finished_; ++parts) {
            if (parts == kMaxParts) return fail(tooLarge());
            Headers header;
            if (auto r = readHeaders(header); !r) return r;
            auto disposition = parseMediaType(header.value("Content-Disposition"));
            std::string name, filename;
            bool hasFilename = false;
            // A disposition that does not parse or is of another type leaves the name empty, and
            // the part is then skipped like a nameless one.
            if (disposition && disposition->type == "form-data") {
                name = disposition->params["name"];
                if (auto it = disposition->params.find("filename"); it != disposition->params.end()) {
                    filename = it->second;
                    // An empty filename counts as none, so a part sent with filename="" is stored
                    // among the values, not the files.
                    hasFilename = !filename.empty();
                }
            }
            if (name.empty()) {
                if (auto r = readBody([](std::string_view) { return ok(); }); !r) return r;
                continue;
            }
            if (!hasFilename) {
                std::string value;
                auto r = readBody([&](std::string_view chunk) -> Result<void> {
                    // Taken off before the append, so a value over the budget fails before it
                    // takes more memory. The budget runs on across parts.
                    valueBudget -= static_cast<std::int64_t>(chunk.size());
                    if (valueBudget < 0) return fail(tooLarge());
                    value.append(chunk);
                    return ok();
                });
                if (!r) return r;
                form.values[name].push_back(std::move(value));
                continue;
            }
            FilePart part;
            part.fieldName = name;
            part.filename = filename;
            part.header = std::move(header);
            // The part is created first so that a failure below still finds its
            // temporary file through the form and removes it.
            form.files.push_back(std::move(part));
            if (auto r = readFile(form.files.back(), fileBudget); !r) return r;
        }
        return ok();
    }

private:
    // Gathers the content in part.memory until its size passes the budget, then moves what is
    // there to a temporary file and sends every later chunk straight to it. part.size counts the
    // bytes in both cases.
    Result<void> readFile(FilePart& part, std::int64_t& budget) {
        std::unique_ptr<TempFile> spool;
        auto r = readBody([&](std::string_view chunk) -> Result<void> {
            part.size += static_cast<std::int64_t>(chunk.size());
            // The size already includes this chunk, which is stored nowhere yet. With 40 KiB in
            // memory, a budget of 64 KiB and a chunk of 30 KiB, the sum of 70 KiB starts the file.
            if (!spool && part.size > budget) {
                spool = std::make_unique<TempFile>();
                if (auto c = spool->create(); !c) return c;
                part.tempPath = spool->path;  // so the form removes it even if we fail now
                // The earlier bytes go first; the chunk that passed the budget follows below,
                // which keeps the content in order.
                if (auto w = spool->write(part.memory); !w) return w;
                // The swap frees the buffer, where clear() could keep its capacity.
                std::string().swap(part.memory);
            }
            if (spool) return spool->write(chunk);
            part.memory.append(chunk);
            return ok();
        });
        if (spool) {
            spool->release();  // the form owns the file from here
        } else {
            // Only files kept in memory are charged: after one of 40 KiB, 24 KiB of 64 remain for
            // the next, and a spooled file leaves that as it is.
            budget -= part.size;
        }
        return r;
    }

    // More body bytes into the buffer; false at the end of the body.
    Result<bool> fill() {
        // Consumed bytes are dropped once they make up half of the buffer or more, so no more
        // bytes are moved than were consumed. This changes start_, so a position in buf_ found
        // before the call must not be used after it.
        if (start_ > 0 && start_ * 2 >= buf_.size()) {
            buf_.erase(0, start_);
            start_ = 0;
        }
        std::array<char, 65536> chunk;
        std::size_t n = TRY(body_.read(chunk));
        buf_.append(chunk.data(), n);
        return n > 0;
    }

    // A line ends at "\n", and one "\r" before it is dropped, so bare line feeds work too. max
    // bounds only what piles up without a line end; a line already complete in the buffer may be
    // longer, and readHeaders() and skipPreamble() add up lengths themselves.
    Result<std::string> readLine(std::size_t max) {
        while (true) {
            auto nl = buf_.find('\n', start_);
            if (nl != std::string::npos) {
                std::string line = buf_.substr(start_, nl - start_);
                start_ = nl + 1;
                if (line.ends_with('\r')) line.pop_back();
                return line;
            }
            if (buf_.size() - start_ > max) return fail(tooLarge());
            if (!TRY(fill())) return fail(malformed("unexpected end of body"));
        }
    }

    // Lines before the first boundary are ignored.
    Result<void> skipPreamble() {
        std::size_t seen = 0;
        while (true) {
            std::string line = TRY(readLine(kMaxPreamble));
            std::string_view l = line;
            // The first boundary may open the body, so it is matched at the start of a line and
            // not through delimiter_. With the boundary "ab", the line "--abc" leaves "c" and
            // counts as preamble.
            if (l.starts_with(dashBoundary_)) {
                std::string_view rest = trimOWS(l.substr(dashBoundary_.size()));
                if (rest.empty()) return ok();
                // A closing boundary right away means a form without parts, which is no error.
                if (rest == "--") {
                    finished_ = true;
                    return ok();
                }
            }
            seen += l.size();
            if (seen > kMaxPreamble) return fail(tooLarge());
        }
    }

    Result<void> readHeaders(Headers& header) {
        std::size_t total = 0;
        while (true) {
            std::string line = TRY(readLine(kMaxHeaderBlock));
            if (line.empty()) return ok();
            total += line.size();
            if (total > kMaxHeaderBlock) return fail(tooLarge());
            auto colon = line.find(':');
            // Each line must be a header of its own; a continuation line without a colon fails the
            // form.
            if (colon == std::string::npos || colon == 0) return fail(malformed("malformed MIME header line"));
            header.add(trimOWS(std::string_view(line).substr(0, colon)),
                       trimOWS(std::string_view(line).substr(colon + 1)));
        }
    }

    // Streams one part's content to `sink`, up to and including the boundary
    // line that ends it.
    Result<void> readBody(const std::function<Result<void>(std::string_view)>& sink) {
        while (true) {
            auto at = buf_.find(delimiter_, start_);
            if (at != std::string::npos) {
                // An empty part still calls the sink, with an empty chunk.
                TRY(sink(std::string_view(buf_).substr(start_, at - start_)));
                start_ = at + delimiter_.size();
                return afterDelimiter();
            }
            // Keep what could be the beginning of a delimiter.
            std::size_t safe = buf_.size() >= delimiter_.size() ? buf_.size() - delimiter_.size() + 1 : 0;
            // With a delimiter of 10 bytes and 100 bytes buffered, safe is 91: the last 9 stay, as
            // their delimiter may be completed by the next fill(). When little is left, safe can
            // lie at or before start_, and nothing goes out.
            if (safe > start_) {
                TRY(sink(std::string_view(buf_).substr(start_, safe - start_)));
                start_ = safe;
            }
            if (!TRY(fill())) return fail(malformed("unexpected end of body"));
        }
    }

    // After "\r\n--boundary": "--" ends the form, blanks then CRLF start a part.
    Result<void> afterDelimiter() {
        std::string line = TRY(readLine(kMaxHeaderBlock));
        std::string_view rest = trimOWS(line);
        if (rest.starts_with("--") && trimOWS(rest.substr(2)).empty()) {
            finished_ = true;
            return ok();
        }
        // Content holding the delimiter's text is not taken back as content: with the boundary
        // "ab", a line "--abc" inside a file ends the part and fails here on "c".
        if (!rest.empty()) return fail(malformed("expecting a new part; got line " + quote(line)));
        return ok();
    }

    // Only a reference, so the reader must outlive the parser.
    BodyReader& body_;
    std::string dashBoundary_;
    std::string delimiter_;
    std::string buf_;
    std::size_t start_ = 0;
    bool finished_ = false;
};

}  // namespace

// Checks the type, the boundary and the presence of a body before reading any of it.
Result<MultipartForm> parseMultipart(Request& req, std::size_t memoryLimit) {
    auto mt = parseMediaType(req.headers.value("Content-Type"));
    if (!mt || mt->type != "multipart/form-data") return fail("request Content-Type isn't multipart/form-data");
    auto boundary = mt->params.find("boundary");
    if (boundary == mt->params.end() || boundary->second.empty())
        return fail("no multipart boundary param in Content-Type");
    if (req.body == nullptr) return fail("missing form body");
    MultipartForm form;
    Parser parser(*req.body, boundary->second);
    // On failure TRY returns from here, and the destructor of form removes the temporary files
    // made so far.
    TRY(parser.parse(form, static_cast<std::int64_t>(memoryLimit)));
    return form;
}

std::expected<FileUpload, UploadRefusal> readFileUpload(Request& req, std::string_view field, std::int64_t cap) {
    // Has to come before the parsing, which reads the body.
    req.limitBody(cap);
    auto form = parseMultipart(req);
    if (!form)
        return std::unexpected(is(form.error(), ErrBodyTooLarge) ? UploadRefusal::TooLarge : UploadRefusal::Malformed);
    FileUpload upload{std::move(*form)};
    // Looked up after the move, so that it points into upload.form and not into the local form.
    // Moving a vector leaves its elements where they are, so the pointer holds when the upload is
    // moved on.
    upload.file = upload.form.file(field);
    if (upload.file == nullptr) return std::unexpected(UploadRefusal::NoFile);
    return upload;
}

namespace {

// Files kept in memory have an empty tempPath and need nothing.
void removeTemporaryFiles(const std::vector<FilePart>& files) {
    for (const FilePart& f : files)
        if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
}

}  // namespace

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
    // Without this test, assigning a form to itself would delete its own files.
    if (this == &other) return *this;
    // Must come before the list is replaced, as the paths are known nowhere else in the form.
    removeTemporaryFiles(files);
    values = std::move(other.values);
    files = std::move(other.files);
    // The files now belong to this form; a path left in other would be unlinked by its destructor.
    other.files.clear();
    return *this;
}

MultipartForm::~MultipartForm() { removeTemporaryFiles(files); }

// The first file in order of arrival, or null. The pointer is good only as long as the form keeps
// its files.
const FilePart* MultipartForm::file(std::string_view field) const {
    for (const FilePart& f : files)
        if (f.fieldName == field) return &f;
    return nullptr;
}

// A field sent empty gives an empty string and one not sent gives nullopt; of repeated values the
// first is returned.
std::optional<std::string> MultipartForm::value(std::string_view field) const {
    auto it = values.find(std::string(field));
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

Result<std::string> FilePart::readAll(std::size_t max) const {
    if (tempPath.empty()) {
        // The limit is inclusive: exactly max bytes still pass.
        if (memory.size() > max) return fail(ErrBodyTooLarge);
        return memory;
    }
    if (static_cast<std::uint64_t>(size) > max) return fail(ErrBodyTooLarge);  // size is never negative
    int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + tempPath + ": " + std::strerror(errno));
    OpenFile guard(fd);
    std::string out;
    out.reserve(static_cast<std::size_t>(size));  // one allocation, not a doubling string's peak of 1.5 times
    std::array<char, 65536> buf;
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read " + tempPath + ": " + std::strerror(errno));
        if (n == 0) return out;
        // Checked against the bytes really read as well, since size is only what was counted at
        // upload.
        if (out.size() + static_cast<std::size_t>(n) > max) return fail(ErrBodyTooLarge);
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Each call gives a new stream from the beginning. For content in memory the stream reads the
// part's own buffer without a copy, so the part must outlive it and stay unchanged.
Result<std::unique_ptr<std::istream>> FilePart::open() const {
    if (tempPath.empty())
        return std::make_unique<std::ispanstream>(std::span<const char>(memory.data(), memory.size()));
    auto file = std::make_unique<std::ifstream>(tempPath, std::ios::binary);
    if (!*file) return fail("open " + tempPath + ": " + std::strerror(errno));
    return std::unique_ptr<std::istream>(std::move(file));
}

}  // namespace tamsel::platform::http
