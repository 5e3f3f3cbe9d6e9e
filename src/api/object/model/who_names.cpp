/*
 * Collects the distinct user and group ids of a principal list, reads their rows in the caller's
 * transaction and keeps them in two maps by id. The rendering step looks a principal up in those
 * maps and falls back to acl::WhoToApi on a miss. It accepts null names, so the loader's result
 * can be passed on without a check.
 */
#include "api/object/model/who_names.h"

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/acl/right_api.h"
#include "api/group/group.h"
#include "api/user/user.h"
#include "api/user/who_user.h"
#include "base/intarr.h"
#include "core/database/tx.h"

namespace vyro::object {

std::shared_ptr<const WhoNames> LoadWhoNames(database::Tx& tx, const acl::WhoList& whos) {
  base::IntArr userIds;
  base::IntArr groupIds;
  {
    std::unordered_map<int64_t, bool> seenUsers, seenGroups;
    for (const auto& w : whos) {
      if (w == nullptr) continue;
      // operator[] adds a false entry on first sight, so the ids 3, 5, 3 give [3, 5], in order of
      // first appearance.
      if (w->UserId && !seenUsers[*w->UserId]) {
        seenUsers[*w->UserId] = true;
        userIds.push_back(*w->UserId);
      }
      if (w->GroupId && !seenGroups[*w->GroupId]) {
        seenGroups[*w->GroupId] = true;
        groupIds.push_back(*w->GroupId);
      }
    }
  }
  if (userIds.empty() && groupIds.empty()) return nullptr;
  auto names = std::make_shared<WhoNames>();
  if (!userIds.empty()) {
    std::vector<user::UserRow> rows;
    tx.Query(rows, R"(SELECT * FROM "user" WHERE id IN ?)", {userIds});
    for (user::UserRow& row : rows) {
      auto u = std::make_shared<user::User>();
      // Only the row part is filled; whatever User adds to UserRow keeps its default.
      static_cast<user::UserRow&>(*u) = std::move(row);
      names->Users[u->Id] = std::move(u);
    }
  }
  if (!groupIds.empty()) {
    std::vector<group::Group> rows;
    tx.Query(rows, R"(SELECT * FROM "group" WHERE id IN ?)", {groupIds});
    for (group::Group& row : rows) {
      // Copied before the move: the right side of the assignment below runs first and moves out of
      // row, so the key must not be read from row afterwards.
      const int64_t id = row.Id;
      names->Groups[id] = std::make_shared<const group::Group>(std::move(row));
    }
  }
  return names;
}

namespace {

void PutId(boost::json::object& o, int64_t id, const std::optional<std::string>& reference,
           bool byReference) {
  if (!byReference) {
    o["_id"] = id;
  } else if (reference && !reference->empty()) {
    o["lookup:_id"] = boost::json::object{{"reference", *reference}};
  }
}

}  // namespace

boost::json::value WhoNamesToApi(const WhoNames* names, const acl::Who* who,
                                 std::span<const loca::LanguageTag> languages, bool byReference) {
  if (names != nullptr && who != nullptr) {
    // UserId takes precedence: when it is set but has no entry, GroupId is not tried.
    if (who->UserId) {
      if (auto it = names->Users.find(*who->UserId); it != names->Users.end()) {
        return boost::json::object{{"_basetype", "user"},
                                   {"user", user::WhoUserApi(*it->second, byReference)}};
      }
    } else if (who->GroupId) {
      if (auto it = names->Groups.find(*who->GroupId); it != names->Groups.end()) {
        const group::Group& g = *it->second;
        boost::json::object o;
        PutId(o, g.Id, g.Reference, byReference);
        o["_generated_displayname"] = g.CompileDisplayname(languages);
        return boost::json::object{{"_basetype", "group"}, {"group", std::move(o)}};
      }
    }
  }
  return acl::WhoToApi(who);
}

}  // namespace vyro::object
