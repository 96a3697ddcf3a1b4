#include "web/markdown/render_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsel::web::markdown {
namespace {

TEST(RenderCache, KeepsAChapterOfSeveralMiBAndForgetsTheLeastRecentlyReadFirst) {
    renderCache cache(32u << 20);
    const std::string large(6u << 20, 'x');
    const auto big = renderCache::keyOf(large);
    cache.keep(big, large);
    ASSERT_TRUE(cache.find(big));
    EXPECT_EQ(*cache.find(big), large);

    // Fill the rest with 1 MiB entries, reading the large one in between: it stays.
    for (int i = 0; i < 60; ++i) {
        cache.keep(renderCache::keyOf(std::to_string(i)), std::string(1u << 20, 'y'));
        EXPECT_TRUE(cache.find(big)) << i;
        EXPECT_LE(cache.bytes(), 32u << 20);
    }
    EXPECT_FALSE(cache.find(renderCache::keyOf("0")));
    EXPECT_TRUE(cache.find(renderCache::keyOf("59")));

    // More than half the budget is never kept, so nothing else is pushed out for it.
    const std::string huge(17u << 20, 'z');
    cache.keep(renderCache::keyOf(huge), huge);
    EXPECT_FALSE(cache.find(renderCache::keyOf(huge)));
    EXPECT_TRUE(cache.find(renderCache::keyOf("59")));
}

}  // namespace
}  // namespace tamsel::web::markdown
