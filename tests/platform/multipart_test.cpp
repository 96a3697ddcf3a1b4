/*
 * Feeds hand-built multipart/form-data bodies to parseMultipart and checks the form that comes
 * out: its values, its file parts and its errors. Small string builders make the fields, file
 * parts and closing delimiter, and an Upload wraps the joined bytes in a POST request whose body
 * arrives in chunks of a chosen size. Tests that may write to disk use a fixture that points
 * TMPDIR at a directory of its own, so counting the entries there shows when temporary files
 * appear and go. Those files live as long as the form, so the checks depend on when a form is
 * destroyed or assigned over.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>

#include "platform/http.hpp"
#include "platform/multipart.hpp"

namespace tamsel::platform::http {
namespace {

namespace fs = std::filesystem;

// Hands the body out at most `step` bytes per read, as a slow network would.
class TrickleBody : public BodyReader {
public:
    // The step must be above 0, or read would return 0 with data still left, which looks like the
    // end of the body.
    TrickleBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
    Result<std::size_t> read(std::span<char> buf) override {
        // With a step of 7 and 10 bytes left, a roomy buffer gets 7, then 3, then 0, and that 0 is
        // the only sign of the end. pos_ never passes data_.size(), so the subtraction cannot
        // wrap.
        std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// The Content-Type header names the boundary exactly like this; in the body each delimiter puts
// two more dashes in front of it.
const std::string kBoundary = "----TamselBoundary7MA4YWxkTrZu0gW";

// The blank line ends the part's headers, and the last CRLF belongs to the delimiter that follows,
// not to the value. The name goes in unescaped, so a quote in it would end the parameter early.
std::string field(std::string_view name, std::string_view value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

// Data that itself ends in CRLF keeps it, because just the one CRLF added here counts towards the
// next delimiter.
std::string filePart(std::string_view name, std::string_view filename, std::string_view data,
                     std::string_view type = "application/octet-stream") {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
           std::string(filename) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" + std::string(data) + "\r\n";
}

// The two dashes after the boundary end the form; a body without them is reported as cut short.
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// req.body points at the body member beside it, so an Upload has to stay where it was built until
// parsing is over: the request of a copy would still read from the first object.
struct Upload {
    TrickleBody body;
    Request req;
    Upload(std::string data, std::size_t step = 1 << 20, std::string contentType = "") : body(std::move(data), step) {
        req.method = "POST";
        req.headers.set("Content-Type",
                        contentType.empty() ? "multipart/form-data; boundary=" + kBoundary : contentType);
        req.body = &body;
    }
};

TEST(Multipart, ReadsValuesAndSmallFilesInMemory) {
    std::string data = "preamble to ignore\r\n" + field("title", "Intro") + field("tag", "a") + field("tag", "b") +
                       filePart("file", "notes.txt", "line one\r\n--not a boundary\r\n", "text/plain") +
                       field("empty", "") + closing() + "epilogue";
    // At one byte a read, delimiters and header lines are split over many reads; 4096 is more than
    // the whole body. The outcome must not depend on where a read happens to end.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(step);
        // A body can be read through just once, so each step needs a new Upload.
        Upload up(data, step);
        auto form = parseMultipart(up.req);
        ASSERT_TRUE(form) << form.error().message();
        EXPECT_EQ(form->value("title"), "Intro");
        EXPECT_EQ(form->values["tag"], (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(form->value("empty"), "");
        EXPECT_FALSE(form->value("missing"));
        const FilePart* f = form->file("file");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->filename, "notes.txt");
        EXPECT_EQ(f->header.value("Content-Type"), "text/plain");
        // 8 bytes of "line one", 2 of CRLF, 16 of "--not a boundary" and 2 of CRLF make 28: a line
        // that merely starts with dashes is data.
        EXPECT_EQ(f->size, 28);
        EXPECT_TRUE(f->tempPath.empty());
        EXPECT_EQ(*f->readAll(100), "line one\r\n--not a boundary\r\n");
        // A limit below the part's 28 bytes gives an error, not the first 5 bytes.
        EXPECT_FALSE(f->readAll(5));
        EXPECT_EQ(form->file("title"), nullptr);
    }
}

TEST(Multipart, FilenamesKeepWhatTheClientSent) {
    std::string data =
        "--" + kBoundary +
        "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"C:\\Users\\me\\x \\\"q\\\".png\"\r\n\r\n1\r\n" +
        "--" + kBoundary +
        "\r\nContent-Disposition: form-data; name=\"b\"; filename*=UTF-8''caf%C3%A9.txt\r\n\r\n2\r\n" + "--" +
        kBoundary + "\r\nContent-Disposition: form-data; name=\"c\"; filename=\"\"\r\n\r\n\r\n" + closing();
    Upload up(data);
    auto form = parseMultipart(up.req);
    ASSERT_TRUE(form) << form.error().message();
    ASSERT_NE(form->file("a"), nullptr);
    // A backslash before a quote is an escape and is dropped, while one before another character
    // stays, so the Windows path comes through whole.
    EXPECT_EQ(form->file("a")->filename, "C:\\Users\\me\\x \"q\".png");
    ASSERT_NE(form->file("b"), nullptr);
    // The filename* form is percent-decoded: %C3%A9 becomes the two UTF-8 bytes of an accented e.
    EXPECT_EQ(form->file("b")->filename, "caf\xC3\xA9.txt");
    // A file input left empty arrives as filename="" and counts as a value.
    EXPECT_EQ(form->file("c"), nullptr);
    EXPECT_EQ(form->value("c"), "");
}

class MultipartSpool : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side from counting each other's
        // files. The path is worked out before TMPDIR changes, since temp_directory_path reads
        // that variable.
        dir_ = fs::temp_directory_path() / ("tamsel-mp-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const char* old = std::getenv("TMPDIR");
        // Copied before setenv, which may invalidate the pointer from getenv. An empty optional
        // means the variable was unset, which TearDown restores differently from an empty value.
        oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp_)
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    std::size_t filesInDir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    fs::path dir_;
    std::optional<std::string> oldTmp_;
};

TEST_F(MultipartSpool, LargeFilesGoToPrivateTemporaryFilesRemovedWithTheForm) {
    std::string big(300000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the usual power-of-two buffer
    // sizes, so a lost, doubled or swapped buffer changes the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    std::string small = "tiny";
    std::string data = filePart("small", "s.bin", small) + filePart("big", "b.bin", big) + closing();
    {
        Upload up(data, 8192);
        // With a budget of 1024 bytes, the 4-byte part stays in memory and the 300000-byte part is
        // spooled.
        auto form = parseMultipart(up.req, 1024);
        ASSERT_TRUE(form) << form.error().message();
        const FilePart* s = form->file("small");
        const FilePart* b = form->file("big");
        ASSERT_TRUE(s && b);
        EXPECT_TRUE(s->tempPath.empty());
        ASSERT_FALSE(b->tempPath.empty());
        EXPECT_TRUE(b->memory.empty());
        EXPECT_EQ(b->size, static_cast<std::int64_t>(big.size()));
        EXPECT_TRUE(fs::path(b->tempPath).parent_path() == dir_);
        struct stat st {};
        ASSERT_EQ(::stat(b->tempPath.c_str(), &st), 0);
        // The mask drops the file type bits; what remains must let the owner alone read and write.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(*b->readAll(big.size()), big);
        EXPECT_EQ(filesInDir(), 1u);
    }
    // The form went out of scope with the block above, and its file with it.
    EXPECT_EQ(filesInDir(), 0u);
}

// The default budget would hold a megabyte; an upload in flight still keeps
// no more than a small buffer of it.
TEST_F(MultipartSpool, AFilePartPastASmallBufferGoesToDiskWhateverTheBudget) {
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11 % 251);
    Upload up(filePart("small", "s.bin", "tiny") + filePart("big", "b.bin", big) + closing(), 65536);
    auto form = parseMultipart(up.req);
    ASSERT_TRUE(form) << form.error().message();
    const FilePart* b = form->file("big");
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->tempPath.empty());
    // Comparing with the capacity of a new string shows that the buffer was released; clearing the
    // string could leave its storage allocated.
    EXPECT_EQ(b->memory.capacity(), std::string().capacity());
    EXPECT_EQ(*b->readAll(big.size()), big);
    EXPECT_TRUE(form->file("small")->tempPath.empty());
}

TEST_F(MultipartSpool, OpenStreamsThePartFromMemoryOrFromItsTemporaryFile) {
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 251);
    Upload up(filePart("small", "s.bin", "tiny") + filePart("big", "b.bin", big) + closing(), 8192);
    auto form = parseMultipart(up.req, 1024);
    ASSERT_TRUE(form) << form.error().message();
    for (const auto& [field, want] : {std::pair<std::string, std::string>{"small", "tiny"}, {"big", big}}) {
        SCOPED_TRACE(field);
        auto in = form->file(field)->open();
        ASSERT_TRUE(in) << in.error().message();
        // The extra parentheses round the first iterator keep this from being parsed as a function
        // declaration.
        std::string got((std::istreambuf_iterator<char>(**in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(form->file("small")->tempPath.empty());
    EXPECT_FALSE(form->file("big")->tempPath.empty());
}

TEST_F(MultipartSpool, ReadAllTakesAnyLimitForPartsInMemoryAndSpooled) {
    std::string big(5000, 'q');
    Upload up(filePart("small", "s.bin", "tiny") + filePart("big", "b.bin", big) + closing());
    auto form = parseMultipart(up.req, 100);
    ASSERT_TRUE(form) << form.error().message();
    for (const auto& [field, want] : {std::pair<std::string, std::string>{"small", "tiny"}, {"big", big}}) {
        SCOPED_TRACE(field);
        const FilePart* part = form->file(field);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->tempPath.empty(), field == "small");
        // The largest size_t is the edge case: a reader that added 1 to the limit would wrap to 0.
        for (std::size_t limit : {want.size(), want.size() + 1, std::numeric_limits<std::size_t>::max()}) {
            auto got = part->readAll(limit);
            ASSERT_TRUE(got) << "limit " << limit << ": " << got.error().message();
            EXPECT_EQ(*got, want);
        }
        EXPECT_TRUE(is(part->readAll(want.size() - 1).error(), ErrBodyTooLarge));
    }
}

TEST_F(MultipartSpool, AssigningOverAFormRemovesItsTemporaryFiles) {
    std::string big(5000, 'z');
    Upload first(filePart("f", "a.bin", big) + closing());
    Upload second(filePart("g", "b.bin", big) + closing());
    auto a = parseMultipart(first.req, 10);
    auto b = parseMultipart(second.req, 10);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(filesInDir(), 2u);
    *a = std::move(*b);
    EXPECT_EQ(filesInDir(), 1u);
    ASSERT_NE(a->file("g"), nullptr);
    EXPECT_EQ(*a->file("g")->readAll(big.size()), big);
}

TEST_F(MultipartSpool, RefusesMalformedBodiesAndLeavesNoTemporaryFiles) {
    std::string big(5000, 'x');
    struct Case {
        // An empty contentType takes Upload's default header, and an empty error means that any
        // failure will do.
        std::string name, body, contentType = "";
        std::string error = "";
    };
    const Case cases[] = {
        {"no final boundary", filePart("f", "a.bin", big), "", "multipart: unexpected end of body"},
        {"truncated part",
         "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + big, "",
         "multipart: unexpected end of body"},
        {"no boundary at all", "just some text\r\n", "", "multipart: unexpected end of body"},
        {"garbage after delimiter", filePart("f", "a.bin", big) + "--" + kBoundary + "junk\r\n", ""},
        {"header without colon", "--" + kBoundary + "\r\nnot a header\r\n\r\nx\r\n" + closing(), "",
         "multipart: malformed MIME header line"},
        {"not multipart", field("a", "1") + closing(), "application/x-www-form-urlencoded",
         "request Content-Type isn't multipart/form-data"},
        {"no boundary parameter", field("a", "1") + closing(), "multipart/form-data",
         "no multipart boundary param in Content-Type"},
        {"unterminated parameter", field("a", "1") + closing(), "multipart/form-data; boundary=\"abc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Upload up(c.body, 1000, c.contentType);
        // A budget of 100 bytes sends the 5000-byte parts to disk before the fault in the body is
        // reached.
        auto form = parseMultipart(up.req, 100);
        ASSERT_FALSE(form);
        if (!c.error.empty()) {
            EXPECT_EQ(form.error().message(), c.error);
        }
        // The failed result is still in scope here, so cleanup must already have happened when
        // parseMultipart returned.
        EXPECT_EQ(filesInDir(), 0u);
    }
}

TEST_F(MultipartSpool, BodyLimitStopsTheUploadWhileItStreams) {
    std::string data = filePart("f", "big.bin", std::string(200000, 'y')) + closing();
    Upload up(data, 4096);
    // The limit lies far beyond the 1024-byte budget but well short of the 200000 bytes of data,
    // so it strikes while the part is being spooled.
    up.req.limitBody(50000);
    auto form = parseMultipart(up.req, 1024);
    ASSERT_FALSE(form);
    EXPECT_TRUE(is(form.error(), ErrBodyTooLarge));
    EXPECT_EQ(filesInDir(), 0u);
}

}  // namespace
}  // namespace tamsel::platform::http
