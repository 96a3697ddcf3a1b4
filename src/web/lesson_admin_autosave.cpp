// The autosaving forms of the lesson edit page and the save answers of every
// autosaving form: the status element, the version a form saves against, and
// the answers to a save that stored, changed nothing, or was refused.

#include <chrono>
#include <ctime>

#include "web/frame.hpp"
#include "web/lesson_admin.hpp"
#include "web/toast.hpp"

namespace tamsel::web {

namespace {

platform::Instant nowSeconds() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// HH:MM:SS in the server's local zone.
std::string clockTime(platform::Instant t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

}  // namespace

void AutosaveForm(html::Writer& w, const AutosaveFormOptions& opts) {
    auto target = "#" + std::string(opts.form.statusID);
    // method="post" and autocomplete="off": Enter in a text field must never
    // send the form natively as GET (the whole text in the URL), and after
    // Back the browser must not refill fields whose values autosave posts
    // with what another chapter or an older page held.
    w.open("form", {{"id", opts.id},
                    {"method", "post"},
                    {"autocomplete", "off"},
                    {opts.verb, opts.path},
                    {"hx-target", target},
                    {"hx-swap", "outerHTML"},
                    {"hx-trigger", "keyup changed delay:1s, change, submit"},
                    {"data-autosave", ""},
                    {"data-reload-get", opts.reloadGet},
                    {"data-reload-target", opts.reloadTarget},
                    {"data-reload-swap", opts.reloadSwap},
                    html::when(!opts.reloadSelect.empty(), {"data-reload-select", opts.reloadSelect})});
}

void SettingsStatus(html::Writer& w, std::optional<platform::Instant> savedAt, std::string_view statusID) {
    w.open("span", {{"id", statusID}}).close("span").raw(" ");
    if (savedAt) Toast(w, "info", "Saved at " + clockTime(*savedAt));
}

void VersionField(html::Writer& w, const VersionedForm& form, std::string_view version, bool oob) {
    w.empty("input", {{"type", "hidden"},
                      {"id", form.fieldID},
                      {"name", "version"},
                      {"value", version},
                      html::when(oob, {"hx-swap-oob", "true"})});
}

void answerVersionedSave(platform::http::Response& res, const VersionedForm& form, bool changed,
                         std::string_view version) {
    if (!changed) {
        res.status = 204;
        return;
    }
    render(res, [&](html::Writer& w) {
        SettingsStatus(w, nowSeconds(), form.statusID);
        VersionField(w, form, version, true);
    });
}

void answerConflict(platform::http::Response& res, const VersionedForm& form) {
    res.headers.set("HX-Reswap", "none");
    render(res, [&](html::Writer& w) {
        w.open("span", {{"id", form.statusID}, {"hx-swap-oob", "true"}});
        w.raw(R"(Changed elsewhere, not saved. )"
              R"(<button type="button" class="btn secondary" data-autosave-reload>Reload</button></span>)");
        Toast(w, "warning", form.conflictNotice);
    });
    res.status = 409;
}

void answerAutosave(platform::http::Response& res, bool changed, std::string_view statusID) {
    if (!changed) {
        res.status = 204;
        return;
    }
    render(res, [&](html::Writer& w) { SettingsStatus(w, nowSeconds(), statusID); });
}

}  // namespace tamsel::web
