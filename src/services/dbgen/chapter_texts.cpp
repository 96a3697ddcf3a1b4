#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view listChapterKeys = R"(-- name: ListChapterKeys :many
SELECT id, lesson_id
FROM chapters
ORDER BY id
)";

GetChapterBodyParams readChapterKey(const Rows& r) { return GetChapterBodyParams{r.int64(0), r.int64(1)}; }

}  // namespace

Result<std::vector<GetChapterBodyParams>> Queries::ListChapterKeys() const {
    return detail::many(*db_, listChapterKeys, {}, readChapterKey);
}

}  // namespace tamsel::services::dbgen
