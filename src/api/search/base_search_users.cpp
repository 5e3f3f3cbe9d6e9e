/*
 * Turns a user list query into search elements, one for each filter that is set, and hands them to
 * SearchAcl as a "user" request. Search works on a copy of the query because parse overwrites the
 * limit and fills the private members. The elements are built from those members, so parse has to
 * run first. All elements are "must": a user has to pass every filter given.
 */
#include "api/search/base_search_users.h"

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "api/search/base_search.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "iso8601/iso8601.h"
#include "json/json.h"

namespace vyro::search {
namespace {

namespace bj = boost::json;

// A value's text: a text as it is, a number (or another value) as its JSON
// text, null as the empty text.
std::string textOf(const bj::value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return std::string(v.get_string());
  return json::Write(v);
}

// Empty parts are kept and blanks are not trimmed: "a,,b" gives "a", "" and "b". An empty text
// would give one empty part, so parse calls this for non-empty texts only.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(',', from);
    out.emplace_back(text.substr(from, at == std::string_view::npos ? text.npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// The start of the span the date text names, as an RFC 3339 date-time in
// UTC; a failure is wrapped with failure.
std::string startOf(const std::string& text, const char* failure) {
  const iso8601::Time t = base::WithContext(failure, [&] { return iso8601::Parse(text); });
  // In UTC, whatever offset the text gave.
  return iso8601::FormatInstant(iso8601::Instant{t.From.Unix, 0}, iso8601::Width::SecondOffset);
}

// A range element names its single field in Field, the others carry theirs in the Fields list.
SearchObject element(const char* type, const char* field) {
  SearchObject e;
  e.Type = type;
  e.Bool = "must";
  if (std::string_view(type) == "range") {
    e.Field = field;
  } else {
    e.Fields = {field};
  }
  return e;
}

}  // namespace

void UserListQuery::parse() {
  if (const std::string ids = textOf(GroupIds); !ids.empty()) groupIds_ = split(ids);
  if (Limit <= 0) Limit = 100;
  if (const std::string since = textOf(ChangedSince); !since.empty()) {
    changedFrom_ = startOf(since, "Unable to parse changed_since");
  }
  // The text "null" and a JSON null differ: textOf turns a JSON null into the empty text, which
  // sets no archive filter at all.
  if (const std::string since = textOf(ArchivedSince); since == "null") {
    notArchived_ = true;
  } else if (!since.empty()) {
    archivedFrom_ = startOf(since, "Unable to parse archived_since");
  }
  if (!Type.empty()) types_ = split(Type);
}

user::UserList UserListQuery::Search(database::Tx& tx) const {
  UserListQuery q = *this;
  q.parse();
  SearchRequest request;
  request.Type = "user";
  if (!q.types_.empty()) {
    SearchObject e = element("in", "user.type");
    e.In.assign(q.types_.begin(), q.types_.end());
    request.Search.push_back(std::move(e));
  }
  if (!q.groupIds_.empty()) {
    SearchObject e = element("in", "_groups.group._id");
    e.In.assign(q.groupIds_.begin(), q.groupIds_.end());
    request.Search.push_back(std::move(e));
  }
  if (q.archivedFrom_) {
    SearchObject e = element("range", "_archived_at");
    e.From = bj::value(*q.archivedFrom_);
    request.Search.push_back(std::move(e));
  } else if (q.notArchived_) {
    // The list holds a single null, which stands for having no archive date.
    SearchObject e = element("in", "_archived_at");
    e.In.emplace_back(nullptr);
    request.Search.push_back(std::move(e));
  }
  if (q.changedFrom_) {
    SearchObject e = element("range", "_updated_at");
    e.From = bj::value(*q.changedFrom_);
    request.Search.push_back(std::move(e));
  }
  // The fixed order keeps pages apart: with unchanged data, successive offsets neither repeat nor
  // skip a user.
  SearchRequestSort byId;
  byId.Field = "user._id";
  byId.Order = "ASC";
  request.Sort.push_back(std::move(byId));
  request.Limit = q.Limit;
  request.Offset = q.Offset;
  std::unique_ptr<SearchAclResponse> res = SearchAcl(tx, request);
  // The list is moved out of the response, which ends here; a response without a list gives an
  // empty page.
  return res->Users != nullptr ? std::move(*res->Users) : user::UserList{};
}

}  // namespace vyro::search
