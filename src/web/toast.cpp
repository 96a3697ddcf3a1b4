/*
 * Builds a notice as two nested divs: a wrapper that htmx matches by id to the page's region, and
 * the notice itself with its icon and message. One kind string, compared exactly, drives class,
 * icon and role.
 */
#include "web/toast.hpp"

namespace tamsel::web {

std::string toastClass(std::string_view kind) { return "toast " + std::string(kind); }

void toastIcon(html::Writer& w, std::string_view kind) {
    bool danger = kind == "danger";
    bool warning = kind == "warning";
    // With fill off and no stroke attribute, the outline shows only if a stylesheet supplies a
    // stroke.
    w.open("svg", {{"width", "16"},
                   {"height", "16"},
                   {"viewBox", "0 0 24 24"},
                   {"fill", "none"},
                   {"stroke-width", danger || warning ? "2" : "2.5"}});
    if (danger) {
        w.raw(R"(<circle cx="12" cy="12" r="9"></circle><path d="M9.5 9.5 14.5 14.5M14.5 9.5 9.5 14.5"></path>)");
    } else if (warning) {
        w.raw(R"(<path d="M12 3 2 21h20L12 3z"></path><path d="M12 10v4M12 17h.01"></path>)");
    } else {
        w.raw(R"(<path d="M20 6 9 17l-5-5"></path>)");
    }
    w.close("svg");
}

void Toast(html::Writer& w, std::string_view kind, std::string_view message) {
    // "beforeend" adds the wrapper's children to the existing region, so earlier notices stay.
    w.raw(R"(<div id="toast-region" hx-swap-oob="beforeend">)");
    w.open("div", {{"class", toastClass(kind)}, html::when(kind == "danger", {"role", "alert"})});
    toastIcon(w, kind);
    w.text(message).raw("</div></div>");
}

}  // namespace tamsel::web
