/*
 * Answers the role questions by a linear search of the user's groups for two fixed names; an empty
 * list fails them all.
 */
#include "auth/user.hpp"

#include <algorithm>

namespace tamsel::auth {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

}  // namespace

bool User::IsAdmin() const { return contains(Groups, AdminGroup); }
bool User::IsMember() const { return contains(Groups, MemberGroup); }
bool User::Authorized() const { return IsAdmin() || IsMember(); }

}  // namespace tamsel::auth
