/*
 * Routes a search request to the function for its type, matched exactly and by case, so "USER" is
 * unknown. Search fills in the default type and adds context to errors, dispatch chooses, and
 * searchObject completes the request before running it. The request is changed in place, so the
 * caller sees the type, limit and element that were used.
 */
#include "api/search/dispatch.h"

#include <array>
#include <string_view>

#include "api/search/base_search.h"
#include "api/search/object_search.h"
#include "api/user/session.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "json/json.h"

namespace vyro::search {
namespace {

SearchResponsePtr searchObject(database::Tx& tx, SearchRequest& request) {
  if (!request.IncludeDeleted) {
    SearchObject notDeleted;
    notDeleted.Type = "in";
    notDeleted.Bool = "must";
    notDeleted.Fields = {"_latest_version_deleted_at"};
    notDeleted.In = {nullptr};
    request.AddSearchObject(notDeleted);
  }
  // Only the upper end is cut: 5000 becomes 1000, while 0 stays 0 and -2 goes on to
  // PerformSearchObject, which refuses it.
  int64_t limit = request.Limit.value_or(100);
  if (limit > 1000) limit = 1000;
  request.Limit = limit;
  return PerformSearchObject(tx, request);
}

SearchResponsePtr dispatch(database::Tx& tx, SearchRequest& request) {
  const std::string_view type = request.Type;
  if (type == "object") return searchObject(tx, request);
  if (type == "acl" || type == "user" || type == "group") return SearchAcl(tx, request);
  if (type == "pool") return SearchPool(tx, request);
  if (type == "collection") return SearchCollection(tx, request);
  if (type == "message") return SearchMessage(tx, request);
  if (type == "event") {
    // A client's event search needs the right of the event endpoints.
    static const std::array<std::string, 2> rights{"system.root", "system.api.event[get]"};
    user::HasSystemRight(tx.Ctx(), rights);
    return SearchEvent(tx, request);
  }
  throw base::Error(base::Sprintf("Unknown search type: %s.", request.Type));
}

}  // namespace

void SearchResponse::WriteJson(std::string& out) const {
  json::WriteTo(out, ToJson(), {.EscapeHtml = false});
}

SearchResponsePtr Search(database::Tx& tx, SearchRequest& request) {
  // Set before the context text is built, so that a failure names "object" and not an empty type.
  if (request.Type.empty()) request.Type = "object";
  return base::WithContext(base::Sprintf("Search error for type %q", request.Type),
                           [&] { return dispatch(tx, request); });
}

}  // namespace vyro::search
