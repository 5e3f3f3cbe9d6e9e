// inspectapi pages: the page data of the rights, groups, users, right
// presets and OAuth2 tokens pages.
#pragma once

#include <string>

#include <vector>

#include <boost/json/object.hpp>

#include "base/query.h"
#include "http/request.h"
#include "rowsmith/value.h"
#include "core/global/context_fwd.h"
#include "http/handler.h"
#include "server/inspectapi/inspect.h"

namespace vyro::inspectapi {

// The search window of a list page: "filter", "limit" (100 when absent, 0,
// not a number or negative), "offset" (0 when absent or negative), "short"
// ("true" or "1").
struct Paging {
  std::string Filter;
  int64_t Limit = 100;
  int64_t Offset = 0;
  bool Short = false;
};
Paging ReadPaging(const base::UrlValues& form);
// The condition and window of a list: "1=1" for an empty filter, "id = ?"
// with the window 101/0 for a positive number, else the filter unchanged as
// the LIKE pattern of every column.
struct Search {
  std::string Where;
  rowsmith::Args Args;
};
Search SearchCondition(const Paging& p, const std::vector<std::string>& likeColumns);
// The paging keys of a page whose search returned rows rows (limit + 1 at
// most); the number of rows the page shows.
size_t PagingKeys(const Paging& p, size_t rows, boost::json::object& data);

Page ApiDumpRight(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                  const std::string& path0, const std::string&, const std::string&);
Page ApiDumpGroup(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                  const std::string& path0, const std::string&, const std::string&);
Page ApiDumpUser(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                 const std::string& path0, const std::string&, const std::string&);
Page ApiDumpPreset(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                   const std::string& path0, const std::string&, const std::string&);
Page ApiDumpToken(const global::Context& ctx, database::Tx* tx, const base::UrlValues& form,
                  const std::string& path0, const std::string&, const std::string&);

// A token value as the pages show it: its first four characters and "…".
std::string MaskToken(std::string_view value);


}  // namespace vyro::inspectapi
