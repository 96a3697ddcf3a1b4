#pragma once
// The allow-list sanitiser for HTML that users wrote (through Markdown).
//
// Policy: the usual user-content elements (text-level markup, paragraphs,
// headings, quotes, lists, tables, code, links, images) with a few plain
// attributes each. Links and image sources must be http, https, mailto or
// relative; every link gets rel="nofollow noopener". `class` is kept on span,
// pre, code, div and strong when its whole value is ASCII letters, digits,
// '_', '-' and blanks; a span keeps aria-hidden="true". Everything else is
// dropped: scripts, styles, SVG, MathML, frames and form fields together with
// their content, comments, event handlers and style attributes; unknown
// elements give up their tags but keep their content.
//
// The output is written afresh from the parse, so it is well-formed and every
// text and attribute value is escaped anew. Input that an HTML5 parser takes
// as it is written (the Markdown renderer's always is) is read in one pass
// without a tree; anything it would repair or read in another mode goes
// through a full HTML5 parse, with the same result, whose time grows with the
// nesting depth of the input; callers bound it (RenderMarkdown does).

#include <string_view>

#include "web/html.hpp"

namespace tamsel::web {

// `html` as a fragment (the content of a div), with only what the policy allows.
html::SafeHTML SanitizeHTML(std::string_view html);

}  // namespace tamsel::web
