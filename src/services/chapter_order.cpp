/*
 * Converts a lesson's reading order between its stored JSON text and a list of ids, and writes a
 * changed order to the lesson row. A caller decodes the text, edits the list and passes it to
 * persistChapterOrder, which encodes it and updates the row through the caller's queries. Moving
 * chapters does this for both lessons in one transaction.
 */
#include "services/chapter_order.hpp"

#include <boost/json.hpp>

#include "services/conventions.hpp"

namespace tamsel::services {

using platform::Result;

Result<std::vector<std::int64_t>> decodeChapterOrder(std::string_view stored) {
    auto failure = [](std::string_view why) { return platform::fail("decode chapter order: " + std::string(why)); };
    boost::system::error_code ec;
    auto value = boost::json::parse(boost::json::string_view(stored.data(), stored.size()), ec);
    if (ec) return failure(ec.message());
    if (!value.is_array()) return failure("not a JSON array");
    std::vector<std::int64_t> order;
    order.reserve(value.as_array().size());
    for (const auto& v : value.as_array()) {
        // One bad element refuses the whole order: [12,9.5] fails at 9.5, and 9223372036854775808
        // is parsed as unsigned, so it fails too.
        if (v.is_int64()) {
            order.push_back(v.as_int64());
        } else {
            return failure("not a list of 64-bit chapter ids");
        }
    }
    return order;
}

std::string encodeChapterOrder(std::span<const std::int64_t> order) {
    std::string out = "[";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(order[i]);
    }
    out += ']';
    return out;
}

Result<void> persistChapterOrder(const dbgen::Queries& tx, std::span<const std::int64_t> order, std::string_view actor,
                                 const dbgen::Lesson& lesson, const platform::Clock& clock) {
    // The update carries title, prolog and flags along with the order, so `lesson` should be read
    // in the same transaction; an older copy would put old values back.
    TRY_WRAP("update lesson chapter order", tx.UpdateLesson({
                                                .Title = lesson.Title,
                                                .Prolog = lesson.Prolog,
                                                .IsPublic = lesson.IsPublic,
                                                .IsPublished = lesson.IsPublished,
                                                .ChapterOrder = encodeChapterOrder(order),
                                                .LastEditedBy = std::string(actor),
                                                .LastEditedAt = nowString(clock),
                                                .ID = lesson.ID,
                                            }));
    return platform::ok();
}

}  // namespace tamsel::services
