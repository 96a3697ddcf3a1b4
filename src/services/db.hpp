#pragma once
// Opening the database under the data directory: the folder "db" with the file
// "tamsel.sqlite", its schema brought up to the newest embedded migration, and
// a copy of the file in "db/backups" before any migration changes it.

#include <string_view>

#include "platform/error.hpp"
#include "services/dbgen/pool.hpp"

namespace tamsel::services {

// The pool, open, answering and migrated; on failure nothing is left open.
platform::Result<dbgen::Pool> Open(std::string_view dataDir);

}  // namespace tamsel::services
