#include "api/search/dispatch.h"

#include <array>
#include <string_view>

#include "api/search/object_search.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "json/json.h"

namespace vyro::search {
namespace {

constexpr std::array<std::string_view, 7> kOtherTypes{"acl",   "user",    "group",     "pool",
                                                      "event", "message", "collection"};

SearchResponsePtr searchObject(database::Tx& tx, SearchRequest& request) {
  if (!request.IncludeDeleted) {
    SearchObject notDeleted;
    notDeleted.Type = "in";
    notDeleted.Bool = "must";
    notDeleted.Fields = {"_latest_version_deleted_at"};
    notDeleted.In = {nullptr};
    request.AddSearchObject(notDeleted);
  }
  int64_t limit = request.Limit.value_or(100);
  if (limit > 1000) limit = 1000;
  request.Limit = limit;
  return PerformSearchObject(tx, request);
}

SearchResponsePtr dispatch(database::Tx& tx, SearchRequest& request) {
  if (request.Type == "object") return searchObject(tx, request);
  for (std::string_view other : kOtherTypes) {
    if (request.Type == other) {
      throw base::Error(base::Sprintf("Search type %q is not available yet", request.Type));
    }
  }
  throw base::Error(base::Sprintf("Unknown search type: %s.", request.Type));
}

}  // namespace

void SearchResponse::WriteJson(std::string& out) const {
  json::WriteTo(out, ToJson(), {.EscapeHtml = false});
}

SearchResponsePtr Search(database::Tx& tx, SearchRequest& request) {
  if (request.Type.empty()) request.Type = "object";
  return base::WithContext(base::Sprintf("Search error for type %q", request.Type),
                           [&] { return dispatch(tx, request); });
}

}  // namespace vyro::search
