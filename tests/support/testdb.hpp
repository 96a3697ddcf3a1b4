#pragma once
// A migrated database in a temporary data directory of its own, removed again
// when the fixture goes. Migration log lines are kept out of the test output.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/log.hpp"
#include "services/db.hpp"
#include "services/dbgen/queries.hpp"

namespace tamsel::testing {

// A fresh empty directory under the system's temporary folder.
inline std::string makeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamsel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

class TestDB {
public:
    TestDB() : dir_(makeTempDir()) {
        platform::log::Capture quiet;
        auto pool = services::Open(dir_);
        if (!pool) throw std::runtime_error("open test database: " + pool.error().message());
        pool_.emplace(std::move(*pool));
    }
    TestDB(const TestDB&) = delete;
    TestDB& operator=(const TestDB&) = delete;
    ~TestDB() {
        pool_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    [[nodiscard]] services::dbgen::Pool& pool() { return *pool_; }
    [[nodiscard]] services::dbgen::Queries queries() { return services::dbgen::New(*pool_); }
    [[nodiscard]] const std::string& dataDir() const { return dir_; }

private:
    std::string dir_;
    std::optional<services::dbgen::Pool> pool_;
};

}  // namespace tamsel::testing
