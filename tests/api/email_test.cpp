/*
 * Checks parseMailbox with two tables, one of texts that hold exactly one mailbox and one of texts
 * that don't. A success yields the address without display name, angle brackets or outer blanks,
 * and a refusal yields an empty optional. Similar entries in the two tables mark where the line is
 * drawn.
 */
#include "api/email.hpp"

#include <gtest/gtest.h>

namespace tamsel::api {
namespace {

TEST(ParseMailbox, YieldsTheBareAddressOfOneMailbox) {
    struct Case {
        std::string text, address;
    };
    // A comma is allowed in a display name when it is quoted. Quotes and backslashes in the local
    // part belong to the address and are kept as written. A domain needs no dot, and may be a
    // bracketed IP address or contain non-ASCII letters.
    for (const auto& c : std::vector<Case>{
             {"ada@example.org", "ada@example.org"},
             {"  ada@example.org\t", "ada@example.org"},
             {"Ada Lovelace <ada@example.org>", "ada@example.org"},
             {"\"Lovelace, Ada\" <ada@example.org>", "ada@example.org"},
             {"Ada Q. Lovelace <ada@example.org>", "ada@example.org"},
             {"<ada@example.org>", "ada@example.org"},
             {"\"\" <ada@example.org>", "ada@example.org"},
             {"first.last+tag@sub.example.org", "first.last+tag@sub.example.org"},
             {"o'brien@example.ie", "o'brien@example.ie"},
             {"user@localhost", "user@localhost"},
             {"\"john doe\"@example.com", "\"john doe\"@example.com"},
             {"\"a\\\"b\"@example.com", "\"a\\\"b\"@example.com"},
             {"root@[192.0.2.1]", "root@[192.0.2.1]"},
             {"jörg@bücher.example", "jörg@bücher.example"},
             {"=?utf-8?q?J=C3=B6rg?= <j@example.de>", "j@example.de"},
         }) {
        // An empty optional never equals a string, so a refusal fails here too.
        EXPECT_EQ(parseMailbox(c.text), c.address) << c.text;
    }
}

TEST(ParseMailbox, RefusesEverythingThatIsNotExactlyOneMailbox) {
    // Dots may not lead, trail or double on either side of the @. Lists, groups and comments are
    // refused even when the address in them is good. A trailing newline is refused, although the
    // table above allows a trailing tab, and the lone byte 0xff fails because it isn't valid
    // UTF-8.
    for (const std::string text : {
             "",
             "   ",
             "ada",
             "@example.org",
             "ada@",
             "ada@@example.org",
             "ada@example..org",
             ".ada@example.org",
             "ada.@example.org",
             "ada..b@example.org",
             "ada@.example.org",
             "ada@example.org.",
             "ada lovelace@example.org",
             "ada@example.org, bob@example.org",
             "Ada <ada@example.org",
             "Ada ada@example.org>",
             "Ada <ada@example.org> trailing",
             "Ada <ada@example.org>, Bob <bob@example.org>",
             "<>",
             "Ada <>",
             "group: ada@example.org;",
             "ada@example.org (comment)",
             "\"\"@example.org",
             "\"unterminated@example.org",
             "a\"b@example.org",
             "ada@exa mple.org",
             "ada@[192.0.2.1",
             "ada(x)@example.org",
             "ada@example.org\n",
             "a\x01@example.org",
             "\xff@example.org",
         }) {
        EXPECT_FALSE(parseMailbox(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace tamsel::api
