#include "api/search/dispatch.h"

#include <array>
#include <map>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "json/json.h"

namespace vyro::search {
namespace {

constexpr std::array<std::string_view, 7> kOtherTypes{"acl",   "user",    "group",     "pool",
                                                      "event", "message", "collection"};

std::map<std::string, TypeSearch, std::less<>>& runners() {
  static std::map<std::string, TypeSearch, std::less<>> table;
  return table;
}

const TypeSearch* runnerOf(std::string_view type) {
  const auto& table = runners();
  const auto it = table.find(type);
  return it != table.end() && it->second ? &it->second : nullptr;
}

SearchResponsePtr searchObject(const global::Context& ctx, SearchRequest& request) {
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
  const TypeSearch* run = runnerOf("object");
  if (run == nullptr) throw base::Panic("Search: no runner for the object search");
  return (*run)(ctx, request);
}

SearchResponsePtr dispatch(const global::Context& ctx, SearchRequest& request) {
  if (request.Type == "object") return searchObject(ctx, request);
  for (std::string_view other : kOtherTypes) {
    if (request.Type != other) continue;
    const TypeSearch* run = runnerOf(other);
    if (run == nullptr) {
      throw base::Error(base::Sprintf("Search type %q is not available yet", request.Type));
    }
    return (*run)(ctx, request);
  }
  throw base::Error(base::Sprintf("Unknown search type: %s.", request.Type));
}

}  // namespace

void SetTypeSearch(std::string_view type, TypeSearch run) {
  runners().insert_or_assign(std::string(type), std::move(run));
}

void SearchResponse::WriteJson(std::string& out) const {
  json::WriteTo(out, ToJson(), {.EscapeHtml = false});
}

SearchResponsePtr Search(const global::Context& ctx, SearchRequest& request) {
  if (request.Type.empty()) request.Type = "object";
  return base::WithContext(base::Sprintf("Search error for type %q", request.Type),
                           [&] { return dispatch(ctx, request); });
}

}  // namespace vyro::search
