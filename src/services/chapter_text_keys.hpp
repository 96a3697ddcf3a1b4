#pragma once
// Which rendered pages the store must keep: apart from the store itself, which
// reads and writes only files, so that the renderer's builds that have no
// database (the fuzz targets) can link the store.

#include <string>
#include <unordered_set>

#include "platform/error.hpp"
#include "services/dbgen/queries.hpp"

namespace tamsel::services {

// The digests of the texts of every chapter: the pages a store keeps. Each
// text is read and digested on its own, so memory holds one text at a time.
platform::Result<std::unordered_set<std::string>> chapterTextKeys(const dbgen::Queries& q);

}  // namespace tamsel::services
