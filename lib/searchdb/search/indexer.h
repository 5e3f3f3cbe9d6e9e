// searchdb search: the indexer that turns documents into the search
// structures of a segment, by the index's mapping.
#pragma once

#include <functional>
#include <memory>

#include "searchdb/catalog/index.h"
#include "searchdb/store/search_index.h"

namespace searchdb::search {

// current gives the index's definition as it is now (null once the index
// is gone: documents are then kept without fields). It is called once for
// each part of a segment built, from the threads that index the parts while
// the shard's writer waits for them, so it must not wait for anything that
// waits for that shard.
std::shared_ptr<const store::Indexer> NewIndexer(
    std::function<std::shared_ptr<const catalog::Index>()> current);

}  // namespace searchdb::search
