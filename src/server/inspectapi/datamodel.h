// inspectapi datamodel: the page data of the stored data model versions: the
// versions, the tables of one, a table with its columns, search fields,
// aliases and index mapping, and a mask with its fields.
#pragma once

#include <string>

#include "base/query.h"
#include "core/global/context_fwd.h"
#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// path0: the version ("-1" for HEAD, else a row id; anything else is
// refused before a load), path1: a top-level table, path2: one of its masks
// (the two generated masks first).
Page ApiDumpDatamodel(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                      const std::string& path0, const std::string& path1,
                      const std::string& path2);

}  // namespace vyro::inspectapi
