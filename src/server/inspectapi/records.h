// inspectapi records: the page data of the organisation records: tags,
// mapping profiles, object types, pools and collections.
#pragma once

#include <string>

#include "base/query.h"
#include "core/global/context_fwd.h"
#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// "tags" with "Tags" (every tag group with its tags), or "tag" with "Tag".
Page ApiDumpTag(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                const std::string& path0, const std::string&, const std::string&);
// "mappings" with "Mappings", or "mapping" with "Mapping".
Page ApiDumpMapping(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                    const std::string& path0, const std::string&, const std::string&);
// "objecttypes" with "Ots", or "objecttype" with "Ot" (the record, its
// preferred masks and the session user's active rows) for a table name.
Page ApiDumpObjecttype(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                       const std::string& path0, const std::string&, const std::string&);
// "pools" with "Pools", or "pool" with "Pool" and "PoolApi".
Page ApiDumpPool(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                 const std::string& path0, const std::string&, const std::string&);
// "collections" with "Cols", or "collection" with "Col", "StandardLangs"
// and "Objects" (the members of the first 100 rows).
Page ApiDumpCollection(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                       const std::string& path0, const std::string&, const std::string&);

}  // namespace vyro::inspectapi
