// Uploads under a configured attachment limit anywhere up to the largest
// signed 64-bit size: the request cap above the limit must not wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app_fixture.hpp"

namespace tamsel::app {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// SetUp() asks for the limit through the virtual function, so each parameter gets an App of its
// own configured with that value.
class AttachmentLimitTest : public test::AppTest, public ::testing::WithParamInterface<std::int64_t> {
protected:
    std::int64_t maxAttachmentBytes() const override { return GetParam(); }
};

// A multipart body with a single part. The boundary "XyZ" must match the one in the Content-Type
// the test sends, and the line break before the closing boundary belongs to the boundary, not to
// the content.
std::string upload(std::string_view name, std::string_view content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(name) +
           "\"\r\nContent-Type: text/plain\r\n\r\n" + std::string(content) + "\r\n--XyZ--\r\n";
}

TEST_P(AttachmentLimitTest, ASmallFileIsTakenThroughThePageAndTheAPI) {
    auto admin = signIn("admin-1");
    // The API call needs a bearer token, while the page uses the session and CSRF token from
    // signing in.
    auto bearer = mintThroughTheForm(admin, "2999-01-01");
    auto lesson = createdID("/api/lessons", R"({"title":"Knots"})", bearer);
    const std::string multipart = "multipart/form-data; boundary=XyZ";

    auto page = send("POST", "/lessons/" + lesson + "/attachments",
                     {.body = upload("page.txt", "from the page"),
                      .contentType = multipart,
                      .session = admin.session,
                      .csrf = admin.csrf});
    EXPECT_EQ(page->res.status, 200) << page->text();
    EXPECT_NE(page->text().find("page.txt"), std::string::npos);

    auto api = send("POST", "/api/lessons/" + lesson + "/attachments",
                    {.body = upload("api.txt", "from the API"), .contentType = multipart, .bearer = bearer});
    EXPECT_EQ(api->res.status, 201) << api->text();
    // "from the API" has 12 characters, so the stored size counts the content without the
    // multipart framing.
    EXPECT_NE(api->text().find(R"("sizeBytes":12)"), std::string::npos) << api->text();
}

// 1'048'576 is 1 << 20. Adding that to the second and third values still fits, the third reaching
// exactly the largest number; adding it to the last two would overflow.
INSTANTIATE_TEST_SUITE_P(UpToTheLargestSize, AttachmentLimitTest,
                         ::testing::Values(std::int64_t{1} << 20, kLargest - 1'048'577, kLargest - 1'048'576,
                                           kLargest - 1, kLargest));

}  // namespace
}  // namespace tamsel::app
