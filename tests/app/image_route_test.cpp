// The image directory as /img/ serves it: an image still being stored (under
// its partial name, beside the whole ones) is never answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"

namespace tamsel::app::test {
namespace {

TEST_F(AppTest, AnImageStillBeingStoredIsNotServedUnderImg) {
    const auto img = dir_ / "data" / "img";
    std::filesystem::create_directories(img);
    std::ofstream(img / "whole.png") << "\x89PNG\r\n\x1a\nwhole";
    std::ofstream(img / "half.png.partial") << "\x89PNG";
    EXPECT_EQ(send("GET", "/img/whole.png")->res.status, 200);
    for (const char* target : {"/img/half.png.partial", "/img/half.png%2Epartial"})
        EXPECT_EQ(send("GET", target)->res.status, 404) << target;
}

}  // namespace
}  // namespace tamsel::app::test
