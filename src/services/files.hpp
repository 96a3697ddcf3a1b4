#pragma once
// File operations of the data directory's files. Files stand outside
// every transaction; these give the permissions the data directory uses
// (folders 0755, files 0644, before the umask) and treat a file that is already
// gone as removed.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::services {

// Creates `dir` and any missing parents with mode 0755.
platform::Result<void> makeDirectories(const std::string& dir);

// What a file is called while it is being stored: `path` + kPartialSuffix.
inline constexpr std::string_view kPartialSuffix = ".partial";

// Stores a file under `path` whole or not at all, so that nobody ever reads a
// prefix of it as if it were the file: `fill` writes the content into a new
// file beside it named `path` + kPartialSuffix (open for reading and writing as `fd`, and
// named by `partial` for writers that open it themselves); that file is then
// synced and renamed to `path`, and the folder synced. Any failure, fill's own
// included, removes the partial file. The file gets `mode` (before the umask).
platform::Result<void> storeFile(const std::string& path,
                                 const std::function<platform::Result<void>(int fd, const std::string& partial)>& fill,
                                 unsigned mode = 0644);

// True while a storeFile of this or another process is writing `partial`.
bool partialInUse(const std::string& partial);

// storeFile with `data` as the whole content.
platform::Result<void> storeFile(const std::string& path, std::string_view data);

// Writes `data` whole to `fd`; `path` names it in the error.
platform::Result<void> writeAll(int fd, std::string_view data, const std::string& path);

// Removes `path`; a file that does not exist counts as removed.
platform::Result<void> removeFileIfExists(const std::string& path);

// Asks for `path` (a file or a folder) to reach stable storage. Never for the
// database or its -wal and -shm files: closing a descriptor of a file drops
// every lock this process holds on it, SQLite's included.
platform::Result<void> syncToDisk(const std::string& path);

// "<op> <path>: <reason>" for a failed system call with error number `err`.
platform::Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace tamsel::services
