#pragma once
// What the sanitiser allows, shared by its two readers of HTML (sanitize.cpp):
// which elements are kept, unwrapped or dropped, and how an allowed start tag
// is written. Internal to the sanitiser.

#include <span>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace tamsel::web::sanitize {

enum class treatment : unsigned char {
    unwrap,  // drop the tags, keep the content (the default for every element)
    keep,
    drop,  // drop the element with everything inside it
};

treatment treatmentOf(GumboTag tag);

// Elements that have no end tag and no content.
bool isVoid(GumboTag tag);

// One attribute as parsed: its lower-case name and its value with character
// references resolved.
struct AttrView {
    std::string_view name;
    std::string_view value;
};

// Writes the start tag of a kept element with its allowed attributes, in the
// order given. A link without a usable address is no link and an image without
// one is nothing: both answer false, write nothing, and are unwrapped instead.
bool writeStartTag(std::string& out, GumboTag tag, std::span<const AttrView> attrs);

}  // namespace tamsel::web::sanitize
