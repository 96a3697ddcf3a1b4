#include "web/sanitize.hpp"

#include "web/sanitize_readers.hpp"

namespace tamsel::web {

html::SafeHTML SanitizeHTML(std::string_view input) {
    // Rendered Markdown always takes the one pass; other HTML may need the tree.
    if (auto out = sanitize::sanitizeStream(input)) return html::SafeHTML(std::move(*out));
    return html::SafeHTML(sanitize::sanitizeTree(input));
}

}  // namespace tamsel::web
