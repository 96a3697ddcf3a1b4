#pragma once
// One RFC 5322 mailbox: a bare address ("local@domain") or a display name
// followed by the address in angle brackets. Strict: no comments, no groups,
// no address lists, no obsolete forms.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel::api {

// The bare address of the mailbox, or nullopt when `text` is not exactly one
// mailbox. Local parts and domains are kept as written (a quoted local part
// keeps its quotes, so the result parses again).
[[nodiscard]] std::optional<std::string> parseMailbox(std::string_view text);

}  // namespace tamsel::api
