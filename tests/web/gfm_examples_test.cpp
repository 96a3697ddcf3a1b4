// GFM's own examples of its extensions (tables, strikethrough, extended
// autolinks, task lists) through RenderMarkdown, compared as the CommonMark
// examples are (see markdown_examples.hpp). They come from the GFM text that
// Debian's cmark-gfm package (0.29.0.gfm.6, installed by scripts/install-deps)
// ships among its documents. The examples that still differ are listed with
// their reasons; the test fails when another one starts to differ and when a
// listed one starts to match.
//
// TAMSEL_GFM_DIFFS=1 prints the numbers of all differing examples on one line,
// to rebuild the list after a change of converter.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/gunzip.hpp"
#include "web/markdown_examples.hpp"

namespace tamsel::web {
namespace {

using namespace markdown_examples;

// Examples whose difference we accept for now, by their number in GFM's
// examples (0.29-gfm), all sections counted as GFM numbers them.
constexpr knownDifference knownDifferences[] = {
    {279, "a task item is drawn without its checkbox, on purpose"},
    {280, "a task item is drawn without its checkbox, on purpose"},
    {628, "the sanitiser drops a link to the ftp: scheme"},
};

constexpr std::string_view extensionSections[] = {
    "Tables (extension)",
    "Strikethrough (extension)",
    "Autolinks (extension)",
    "Task list items (extension)",
};

TEST(GFMExamples, MatchOrAreKnownToDiffer) {
    const std::string path = "/usr/share/doc/cmark-gfm/spec.txt.gz";
    const std::string text = tamsel::testing::gunzip(path);
    ASSERT_FALSE(text.empty()) << path << " is missing: run scripts/install-deps (it installs cmark-gfm)";
    std::istringstream in(text);
    const auto all = readExamples(in);
    // The package is pinned by Debian 12's release: a different count means the reader is wrong.
    ASSERT_EQ(all.size(), 673u);

    std::vector<example> examples;
    std::copy_if(all.begin(), all.end(), std::back_inserter(examples), [](const example& e) {
        return std::find(std::begin(extensionSections), std::end(extensionSections), e.section) !=
               std::end(extensionSections);
    });
    ASSERT_EQ(examples.size(), 23u);
    expectMatchOrKnown(examples, knownDifferences, "GFM extension", "TAMSEL_GFM_DIFFS");
}

}  // namespace
}  // namespace tamsel::web
