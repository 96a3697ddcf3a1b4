#pragma once
// HTML5's named character references, for the entities Markdown text may hold.

#include <optional>
#include <string_view>

namespace tamsel::web::markdown {

// What "&name;" stands for, in UTF-8; nullopt for a name HTML does not define.
std::optional<std::string_view> namedCharacterReference(std::string_view name);

}  // namespace tamsel::web::markdown
