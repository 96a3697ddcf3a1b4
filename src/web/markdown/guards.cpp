#include "web/markdown/guards.hpp"

#include <md4c.h>

#include <string_view>

#include "web/markdown/convert.hpp"

namespace tamsel::web::markdown {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// md4c tries each "www." as the start of an autolink and reads the rest of its
// word for the domain and path, so a word of many of them costs its length
// for each. No address holds more than a few; a text with a word of more is
// converted without the www autolinks.
constexpr std::size_t maxWWWPerWord = 8;

bool hasWordOfManyWWW(std::string_view text) {
    std::size_t inWord = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isSpace(text[i])) {
            inWord = 0;
        } else if (text.compare(i, 4, "www.") == 0 && ++inWord > maxWWWPerWord) {
            return true;
        }
    }
    return false;
}

}  // namespace

guardedText guarded(std::string text) {
    unsigned flags = defaultParseFlags();
    if (hasWordOfManyWWW(text)) flags &= ~static_cast<unsigned>(MD_FLAG_PERMISSIVEWWWAUTOLINKS);
    return {std::move(text), flags};
}

}  // namespace tamsel::web::markdown
