#pragma once
// Notices: small messages an answer appends to the page's notice region out of
// band (htmx lifts the outer element out of the answer wherever it stands).

#include <string>
#include <string_view>

#include "web/html.hpp"

namespace tamsel::web {

// One notice inside the out-of-band wrapper. Kinds in use: "info", "warning",
// "danger"; the kind is also the notice's second class.
void Toast(html::Writer& w, std::string_view kind, std::string_view message);

// The 16-pixel icon in front of a notice: a circled cross for "danger", a
// triangle for "warning", a check mark for anything else.
void toastIcon(html::Writer& w, std::string_view kind);

std::string toastClass(std::string_view kind);

}  // namespace tamsel::web
