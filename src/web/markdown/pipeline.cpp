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

// Every md4c pass reads a text whose brackets are bounded for that pass's
// flags: where the guard finds code depends on them (a table's cells part
// code spans that its rows, read as a paragraph, may pair).

// The chapter's text as the converter reads it: normalised, its brackets
// bounded for the tables stage's pass (tables off), its tables written.
std::string preparedText(std::string_view source, unsigned flags) {
    std::string text = normalizedText(source);
    if (bracketsWithinBudget(text)) {
        const std::size_t before = text.size();
        text = withGFMTables(std::move(text));
        // The tables stage only adds (hyphens, a line before a table): a text
        // it left alone is within the budget still.
        if (text.size() == before) return text;
    } else {
        text = withGFMTables(withBoundedBrackets(std::move(text), withoutTables(flags)));
    }
    return withBoundedBrackets(std::move(text), flags);
}

// The converter's HTML of `text`, or that of the text without tables when
// they pass the cell budget: their rows are then a paragraph's lines.
platform::Result<std::string> convertedText(std::string text, unsigned flags) {
    if (auto html = TRY(convert(text, flags))) return std::move(*html);
    text = withBoundedBrackets(std::move(text), withoutTables(flags));
    if (auto html = TRY(convert(text, withoutTables(flags)))) return std::move(*html);
    return platform::fail("markdown: convert");
}

}  // namespace

platform::Result<rendered> renderStages(std::string_view source, stageTimes* times) {
    rendered r;
    const unsigned flags = defaultParseFlags();
    std::string text = timed(times ? &times->inputMs : nullptr, [&] { return preparedText(source, flags); });
    r.converted =
        TRY(timed(times ? &times->convertMs : nullptr, [&] { return convertedText(std::move(text), flags); }));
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
