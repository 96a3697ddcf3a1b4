#include "web/markdown/pipeline.hpp"

#include <chrono>

#include "platform/log.hpp"
#include "web/markdown/convert.hpp"
#include "web/markdown/guards.hpp"
#include "web/markdown/input.hpp"
#include "web/markdown/scroll_regions.hpp"
#include "web/markdown/tables.hpp"
#include "web/sanitize.hpp"
#include "web/sanitize_readers.hpp"

namespace tamsel::web::markdown {
namespace {

// Runs `f`, adding its time to `*ms` when there is one.
template <class F>
auto timed(double* ms, F&& f) {
    if (!ms) return f();
    const auto start = std::chrono::steady_clock::now();
    auto r = f();
    *ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
}

}  // namespace

platform::Result<rendered> renderStages(std::string_view source, stageTimes* times) {
    rendered r;
    const guardedText text =
        timed(times ? &times->inputMs : nullptr, [&] { return guarded(withGFMTables(normalizedText(source))); });
    r.converted = TRY(timed(times ? &times->convertMs : nullptr, [&] { return convert(text.text, text.parseFlags); }));
    // The converter's HTML is of the kind the sanitiser reads in one pass;
    // should it ever not be, the page is still made safe, by the full parse.
    std::string sanitised = timed(times ? &times->sanitiseMs : nullptr, [&] {
        if (auto out = sanitize::sanitizeStream(r.converted)) return std::move(*out);
        r.neededTree = true;
        return SanitizeHTML(r.converted).str();
    });
    r.page = timed(times ? &times->regionsMs : nullptr, [&] { return withScrollRegions(sanitised); });
    return r;
}

platform::Result<std::string> renderPage(std::string_view source) {
    rendered r = TRY(renderStages(source));
    if (r.neededTree)
        platform::log::error("markdown: converted HTML needed the sanitiser's tree", {{"bytes", r.converted.size()}});
    return std::move(r.page);
}

}  // namespace tamsel::web::markdown
