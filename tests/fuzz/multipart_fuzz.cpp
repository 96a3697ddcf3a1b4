// multipart/form-data bodies (uploads of images and attachments).
//
// Input: one byte for the in-memory budget (so that small inputs spill file
// parts to temporary files too), one byte for the size of each read the body
// answers, the Content-Type value up to the first '\n', then the body. The
// same body is parsed again in one piece: how it arrives must not change what
// it says.

#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/http.hpp"
#include "platform/multipart.hpp"

namespace {

namespace http = tamsel::platform::http;

class TrickleBody final : public http::BodyReader {
public:
    TrickleBody(std::string_view data, std::size_t step) : data_(data), step_(step) {}
    tamsel::platform::Result<std::size_t> read(std::span<char> buf) override {
        std::size_t n = std::min({buf.size(), step_, data_.size()});
        std::copy_n(data_.data(), n, buf.data());
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
    std::size_t step_;
};

struct Parsed {
    bool ok = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> values;
    std::vector<std::string> files;  // field, filename and content of each file part
    std::vector<std::string> spooled;
};

Parsed parse(std::string_view contentType, http::BodyReader& body, std::size_t memory) {
    http::Request req;
    req.method = "POST";
    req.headers.set("Content-Type", contentType);
    req.body = &body;
    Parsed out;
    auto form = http::parseMultipart(req, memory);
    if (!form) return out;
    out.ok = true;
    out.values.assign(form->values.begin(), form->values.end());
    for (const auto& f : form->files) {
        auto content = f.readAll(SIZE_MAX);
        FUZZ_CHECK(content.has_value());
        FUZZ_CHECK(static_cast<std::int64_t>(content->size()) == f.size);
        FUZZ_CHECK(f.tempPath.empty() || f.memory.empty());
        out.files.push_back(f.fieldName + '\0' + f.filename + '\0' + *content);
        if (!f.tempPath.empty()) out.spooled.push_back(f.tempPath);
    }
    return out;  // the form goes, and its temporary files with it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t memory = std::size_t{data[0]} * 8;
    std::size_t step = std::size_t{data[1]} + 1;
    auto [contentType, body] = tamsel::fuzz::firstLine(tamsel::fuzz::text(data + 2, size - 2));

    TrickleBody trickled(body, step);
    Parsed a = parse(contentType, trickled, memory);
    http::StringBody whole{std::string(body)};
    Parsed b = parse(contentType, whole, memory);

    FUZZ_CHECK(a.ok == b.ok);
    FUZZ_CHECK(a.values == b.values);
    FUZZ_CHECK(a.files == b.files);
    for (const auto& path : a.spooled) FUZZ_CHECK(::access(path.c_str(), F_OK) != 0);
    for (const auto& path : b.spooled) FUZZ_CHECK(::access(path.c_str(), F_OK) != 0);
    return 0;
}
