// Real Markdown documents, as authors write them: the ones Debian's packages
// ship under /usr/share/doc and the ones in the node modules that Debian's
// packages and the browser suite install, each of more than 1 KiB and each
// content once. Every one goes through the preview's pipeline and through
// cmark-gfm and the two pages are compared by their elements
// (support/gfm_oracle.hpp). The test prints how many agree and names every
// document that differs, with where; it fails when more than 1 % of them
// differ for any reason but Tamsel's own (onPurposeDifferences).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/gfm_oracle.hpp"
#include "support/gunzip.hpp"

namespace tamsel::web {
namespace {

namespace fs = std::filesystem;

std::string readWhole(const fs::path& path) {
    if (path.extension() == ".gz") return testing::gunzip(path.string());
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct document {
    std::string path, text;
};

// Every "*.md" and "*.md.gz" under `roots` of more than 1 KiB, sorted by path,
// each content once (the first path that holds it).
std::vector<document> documentsUnder(const std::vector<fs::path>& roots) {
    std::vector<std::string> paths;
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if ((name.ends_with(".md") || name.ends_with(".md.gz")) && it->is_regular_file(ec))
                paths.push_back(it->path().string());
        }
    }
    std::ranges::sort(paths);
    std::vector<document> out;
    std::set<std::string> seen;
    for (auto& path : paths) {
        std::string text = readWhole(path);
        if (text.size() <= 1024 || !seen.insert(text).second) continue;
        out.push_back({std::move(path), std::move(text)});
    }
    return out;
}

TEST(MarkdownDocuments, DrawTheElementsCmarkGFMDraws) {
    const auto documents =
        documentsUnder({"/usr/share/doc", fs::path(TAMSEL_SOURCE_DIR) / "node_modules", "/usr/lib/node_modules"});
    // Debian's packages alone ship some hundreds; far fewer means a root is missing.
    ASSERT_GT(documents.size(), 200u) << "run scripts/install-deps (it installs the packages and node modules)";

    std::size_t agree = 0, onPurpose = 0;
    std::vector<std::string> faults;
    for (const auto& d : documents) {
        const auto c = testing::compareWithCmark(d.text, testing::compareBy::elements);
        if (c.same) {
            ++agree;
            continue;
        }
        const std::string what = d.path + (c.reason.empty() ? "" : " (" + std::string(c.reason) + ")") +
                                 "\n  tamsel: " + c.tamsel + "\n  cmark:  " + c.cmark;
        std::cout << "differs: " << what << "\n";
        if (c.reason.empty())
            faults.push_back(what);
        else
            ++onPurpose;
    }
    std::cout << agree << " of " << documents.size() << " documents agree with cmark-gfm ("
              << agree * 100 / documents.size() << " %), " << onPurpose << " differ on purpose, " << faults.size()
              << " differ otherwise\n";
    EXPECT_LE(faults.size() * 100, documents.size())
        << faults.size() << " of " << documents.size() << " documents differ from cmark-gfm's pages";
}

}  // namespace
}  // namespace tamsel::web
