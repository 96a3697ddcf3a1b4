#pragma once
// File operations of the image and attachment directories. Files stand outside
// every transaction; these give the permissions the data directory uses
// (folders 0755, files 0644, before the umask) and treat a file that is already
// gone as removed.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::services {

// Creates `dir` and any missing parents with mode 0755.
platform::Result<void> makeDirectories(const std::string& dir);

// Creates or truncates `path` with mode 0644 and writes `data` whole.
platform::Result<void> writeWholeFile(const std::string& path, std::string_view data);

// Removes `path`; a file that does not exist counts as removed.
platform::Result<void> removeFileIfExists(const std::string& path);

// Asks for `path` (a file or a folder) to reach stable storage. Never for the
// database or its -wal and -shm files: closing a descriptor of a file drops
// every lock this process holds on it, SQLite's included.
platform::Result<void> syncToDisk(const std::string& path);

// "<op> <path>: <reason>" for a failed system call with error number `err`.
platform::Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace tamsel::services
