#pragma once
// multipart/form-data bodies, read as they stream in through a BodyReader.
// This sits on top of http.hpp; the request type knows nothing of it.

#include <cstddef>
#include <cstdint>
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
    MultipartForm& operator=(MultipartForm&& other) noexcept;  // removes this form's temporary files first
    ~MultipartForm();  // removes temporary files
    [[nodiscard]] const FilePart* file(std::string_view field) const;  // first file of that field
    [[nodiscard]] std::optional<std::string> value(std::string_view field) const;
};

// Reads the multipart/form-data body of `req`. Parts beyond `memoryLimit`
// bytes in total are spooled to temporary files under the system's temp
// directory.
Result<MultipartForm> parseMultipart(Request& req, std::size_t memoryLimit = 32u << 20);

}  // namespace tamsel::platform::http
