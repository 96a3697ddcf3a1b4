// RenderMarkdown against bare cmark-gfm and against bare md4c (its own HTML
// renderer) on one ~200 KB chapter of prose, tables, fenced code in several
// languages and callouts, and the sanitiser alone on cmark-gfm's HTML. Prints
// the median time of each and the ratios pipeline / cmark (target at most 2),
// pipeline / md4c and sanitise / cmark (at most 1.5).

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <md4c-html.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/bare_cmark.hpp"
#include "markdown_texts.hpp"
#include "platform/log.hpp"
#include "web/markdown.hpp"
#include "web/sanitize.hpp"

namespace {

using tamsel::bench::median;
using tamsel::bench::msOf;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "markdown_bench: %s\n", what);
    std::exit(1);
}

std::string cmarkHTML(std::string_view md) { return tamsel::testing::bareCmarkHTML(md); }

// The GFM extensions the pipeline supports, raw HTML left as md4c's default
// (passed through): a bare converter does no more than it must.
constexpr unsigned md4cFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEAUTOLINKS;

std::string md4cHTML(std::string_view md) {
    std::string out;
    auto append = [](const MD_CHAR* s, MD_SIZE n, void* to) { static_cast<std::string*>(to)->append(s, n); };
    int rc = md_html(md.data(), static_cast<MD_SIZE>(md.size()), append, &out, md4cFlags, 0);
    check(rc == 0, "md_html failed");
    return out;
}

}  // namespace

int main() {
    tamsel::platform::log::setSink([](std::string_view) {});
    cmark_gfm_core_extensions_ensure_registered();

    const std::string md = tamsel::bench::chapter(200 * 1024);
    const std::string bare = cmarkHTML(md);
    const std::string bareMd4c = md4cHTML(md);

    // The pipeline must take its normal path, not the plain-text fallback for oversized or hostile shapes.
    auto rendered = tamsel::web::RenderMarkdown(md);
    check(rendered.has_value(), "RenderMarkdown failed");
    const std::string& out = rendered->str();
    check(out.find("class=\"callout ") != std::string::npos, "pipeline output has no callout");
    check(out.find("<table") != std::string::npos, "pipeline output has no table");
    check(out.find("<span class=") != std::string::npos, "pipeline output has no highlighted code");
    check(bareMd4c.find("<table") != std::string::npos, "md4c output has no table");

    constexpr int kWarmup = 2, kReps = 15;
    std::vector<double> a, b, c, d;
    std::size_t sink = 0;
    for (int r = 0; r < kWarmup + kReps; ++r) {
        // Rendered texts are kept by their source; a new last line each round
        // makes the pipeline render rather than find the previous round's result.
        const std::string text = md + "\n\nRound " + std::to_string(r) + ".\n";
        double ta = msOf([&] { sink += cmarkHTML(text).size(); });
        double tb = msOf([&] { sink += tamsel::web::RenderMarkdown(text)->str().size(); });
        double tc = msOf([&] { sink += tamsel::web::SanitizeHTML(bare).str().size(); });
        double td = msOf([&] { sink += md4cHTML(text).size(); });
        if (r < kWarmup) continue;
        a.push_back(ta);
        b.push_back(tb);
        c.push_back(tc);
        d.push_back(td);
    }
    check(sink > 0, "no output");

    const double ma = median(a), mb = median(b), mc = median(c), md4 = median(d);
    std::printf(
        "chapter: %zu bytes of Markdown, %zu bytes of cmark-gfm HTML, %zu of md4c HTML, %zu from the pipeline\n",
        md.size(), bare.size(), bareMd4c.size(), out.size());
    std::printf("median of %d interleaved runs each:\n", kReps);
    std::printf("  cmark-gfm parse + render   %8.2f ms\n", ma);
    std::printf("  md4c md_html               %8.2f ms\n", md4);
    std::printf("  RenderMarkdown (pipeline)  %8.2f ms\n", mb);
    std::printf("  SanitizeHTML alone         %8.2f ms\n", mc);
    std::printf("pipeline / cmark  %.2f  (target <= 2)\n", mb / ma);
    std::printf("pipeline / md4c   %.2f\n", mb / md4);
    std::printf("sanitise / cmark  %.2f  (target <= 1.5)\n", mc / ma);
    return 0;
}
