#pragma once
// multipart/form-data bodies, read as they stream in through a BodyReader.
// This sits on top of http.hpp; the request type knows nothing of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tamsel::platform::http {

// One file part of a multipart form, held in memory when small and in a
// temporary file (removed with the form) when large.
struct FilePart {
    std::string fieldName;
    std::string filename;  // as the client sent it
    Headers header;
    std::int64_t size = 0;
    std::string memory;    // content when tempPath is empty
    std::string tempPath;  // spooled content otherwise
    // Reads the whole part, refusing more than `max` bytes.
    [[nodiscard]] Result<std::string> readAll(std::size_t max) const;
    // The part's content as a stream, from memory or from its temporary file,
    // for consumers that copy it on without holding it whole.
    [[nodiscard]] Result<std::unique_ptr<std::istream>> open() const;
};

struct MultipartForm {
    std::map<std::string, std::vector<std::string>> values;
    std::vector<FilePart> files;
    MultipartForm() = default;
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;
    MultipartForm(MultipartForm&&) = default;
    MultipartForm& operator=(MultipartForm&& other) noexcept;          // removes this form's temporary files first
    ~MultipartForm();                                                  // removes temporary files
    [[nodiscard]] const FilePart* file(std::string_view field) const;  // first file of that field
    [[nodiscard]] std::optional<std::string> value(std::string_view field) const;
};

// Reads the multipart/form-data body of `req`. File content stays in memory
// only while the form's file parts together fit a small buffer (and
// `memoryLimit`); the rest is spooled to temporary files under the system's
// temp directory. Values, always in memory, may take `memoryLimit` and a fixed
// allowance.
Result<MultipartForm> parseMultipart(Request& req, std::size_t memoryLimit = 32u << 20);

// A file upload: the multipart form of the request and its file.
struct FileUpload {
    MultipartForm form;              // every field, for routes that read more of them
    const FilePart* file = nullptr;  // the first file of the field, held by `form`
};

// Why an upload was not taken, for each route to answer in its own terms.
enum class UploadRefusal {
    TooLarge,   // the body passed the cap the route set on it
    Malformed,  // not a multipart form, or a broken one
    NoFile,     // the form holds no file in the field
};

// What every upload route does with its body: reads it as a multipart form of
// at most `cap` bytes and finds the file of `field`. `cap` is the body limit the
// route was registered with; the server has gathered the body under it already
// (refusing a declared length over it unread), but hands on one byte more, the
// one that tells "more", and a form may close before it.
std::expected<FileUpload, UploadRefusal> readFileUpload(Request& req, std::string_view field, std::int64_t cap);

}  // namespace tamsel::platform::http
