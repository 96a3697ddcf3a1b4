// Must not compile with -Werror: a Result nobody looks at is an error.
#include "platform/error.hpp"

namespace {
tamsel::platform::Result<void> save() { return tamsel::platform::ok(); }
}  // namespace

int main() {
#ifdef TAMSEL_VOID_DROP
    (void)save();  // the deliberate drop
#else
    save();
#endif
    return 0;
}
