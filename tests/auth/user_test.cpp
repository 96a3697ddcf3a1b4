/*
 * Checks that roles come from exact matches on group names, using a table of group lists with the
 * expected answers. Duplicates and unrelated groups change nothing, while different case,
 * surrounding spaces, an extra or missing letter or an empty name give no role. Either role is
 * enough for admission.
 */
#include "auth/user.hpp"

#include <gtest/gtest.h>

namespace tamsel::auth {
namespace {

TEST(UserRoles, GroupsDecideAdminMemberAndAdmission) {
    struct Case {
        std::vector<std::string> groups;
        bool admin;
        bool member;
        bool admitted;
    };
    // The two roles are independent: the first row expects an admin who is not a member.
    const Case cases[] = {
        {{"tamsel_admin"}, true, false, true},
        {{"tamsel_member"}, false, true, true},
        {{"tamsel_member", "tamsel_admin"}, true, true, true},
        {{"tamsel_member", "tamsel_member"}, false, true, true},
        {{"other", "tamsel_admin", "tamsel_admin"}, true, false, true},
        {{}, false, false, false},
        {{"Tamsel_Admin", "TAMSEL_MEMBER"}, false, false, false},
        {{" tamsel_admin", "tamsel_member "}, false, false, false},
        {{"tamsel_admins", "tamsel_membe", ""}, false, false, false},
    };
    for (const auto& c : cases) {
        User u{.Sub = "s", .Email = "", .DisplayName = "", .Groups = c.groups};
        std::string label = ::testing::PrintToString(c.groups);
        EXPECT_EQ(u.IsAdmin(), c.admin) << label;
        EXPECT_EQ(u.IsMember(), c.member) << label;
        EXPECT_EQ(u.Authorized(), c.admitted) << label;
    }
}

}  // namespace
}  // namespace tamsel::auth
