#pragma once
// Opening the database under the data directory: the folder "db" with the file
// "tamsel.sqlite", its schema brought up to the newest embedded migration, and
// a copy of the file in "db/backups" before any migration changes it.

#include <stop_token>
#include <string_view>

#include "platform/error.hpp"
#include "services/dbgen/pool.hpp"

namespace tamsel::services {

// The pool, open, answering and migrated; on failure nothing is left open.
// A stop requested before the migration is done fails the start (the file
// being applied then is rolled back).
platform::Result<dbgen::Pool> Open(std::string_view dataDir, std::stop_token stop = {});

}  // namespace tamsel::services
