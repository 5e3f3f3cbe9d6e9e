// The pages of rights, groups, users, presets and tokens.
#include "server/inspectapi/pages.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json.hpp>

#include "api/acl/preset.h"
#include "api/acl/right_api.h"
#include "api/acl/right_store.h"
#include "api/group/group.h"
#include "api/group/group_api.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "server/oauth/store.h"

namespace vyro::inspectapi {

namespace {

// Takes an optional leading minus followed by digits only: "-12" passes, while "+5", "1 2" and the
// empty text fail. The magnitude isn't checked, so a digit string too long for an int64_t still
// passes and is left to the parse in ApiDumpGroup.
bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits. Without this test the loop below would have nothing to check and "-"
  // would pass.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string First(const base::UrlValues& form, std::string_view name) {
  return std::string(base::FirstValue(form, name));
}

boost::json::value UserRecord(const user::User& u) { return user::ObjectToApiJson(u); }

}  // namespace

// An empty value stays empty, without the ellipsis, so a page can tell a missing value from a
// masked one. "abcdefgh" gives "abcd…".
std::string MaskToken(std::string_view value) {
  if (value.empty()) return "";
  return std::string(value.substr(0, std::min<size_t>(4, value.size()))) + "…";
}

Paging ReadPaging(const base::UrlValues& form) {
  Paging p;
  p.Filter = First(form, "filter");
  p.Limit = base::GetInt(First(form, "limit"), 100);
  p.Offset = base::GetInt(First(form, "offset"), 0);
  // Negative windows would fail on PostgreSQL and list every row on SQLite.
  if (p.Limit < 0) p.Limit = 100;
  if (p.Offset < 0) p.Offset = 0;
  const std::string s = First(form, "short");
  // The match is exact and case-sensitive: "True" or "yes" leaves Short false.
  p.Short = s == "true" || s == "1";
  return p;
}

// Binding is by position, so each placeholder added to Where needs its argument pushed in the same
// order. The column names are pasted into the SQL and must be fixed names from the caller; the
// filter text travels only as an argument. Filter "adm%" with columns name and type, limit 100 and
// offset 0 gives "(name LIKE ? OR type LIKE ?) ORDER BY id ASC LIMIT ? OFFSET ?" and the arguments
// "adm%", "adm%", 101, 0.
Search SearchCondition(const Paging& p, const std::vector<std::string>& likeColumns) {
  Search s;
  const int64_t id = base::GetInt(p.Filter, 0);
  if (p.Filter.empty()) {
    s.Where = "1=1";
  } else if (id > 0) {
    s.Where = "id = ?";
    s.Args.push_back(id);
  } else {
    for (const std::string& c : likeColumns) {
      if (!s.Where.empty()) s.Where += " OR ";
      s.Where += c + " LIKE ?";
      s.Args.push_back(p.Filter);
    }
  }
  // Ordering by id gives successive windows one common order; without it the database could repeat
  // or skip rows between two pages.
  s.Where = "(" + s.Where + ") ORDER BY id ASC LIMIT ? OFFSET ?";
  // A lookup by id ignores the requested offset, since an offset above 0 would skip the one
  // matching row.
  if (id > 0) {
    s.Args.push_back(int64_t{101});
    s.Args.push_back(int64_t{0});
  } else {
    // The extra row is a probe: if it comes back, PagingKeys knows that a next page exists without
    // a separate COUNT query.
    s.Args.push_back(p.Limit + 1);
    s.Args.push_back(p.Offset);
  }
  return s;
}

// Next and Prev are offsets, with -1 for "no such page". With limit 100 and offset 100, 101 rows
// give 100 shown, Next 200 and Prev 0; 40 rows give 40 shown, Next -1 and Prev 0. Callers must
// loop up to the returned number, not the size of their list, or the probe row would be displayed.
size_t PagingKeys(const Paging& p, size_t rows, boost::json::object& data) {
  int64_t next = -1;
  size_t shown = rows;
  if (static_cast<int64_t>(rows) == p.Limit + 1) {
    shown = rows - 1;
    next = p.Offset + p.Limit;
  }
  int64_t prev = p.Offset - p.Limit >= 0 && shown > 0 ? p.Offset - p.Limit : -1;
  // With a Limit of 0 a single row would count as the probe, and Next would lead back to the same
  // offset. An empty page therefore offers no next one.
  if (shown == 0) next = -1;
  data["Filter"] = p.Filter;
  data["Offset"] = p.Offset;
  data["Limit"] = p.Limit;
  data["Prev"] = prev;
  data["Next"] = next;
  return shown;
}

Page ApiDumpRight(const global::Context& ctx, database::Tx* txp, const base::UrlValues&, const std::string& path0,
                  const std::string&, const std::string&) {
  // The pointer is used without a test, so the caller must pass an open transaction.
  database::Tx& tx = *txp;
  if (path0.empty()) {
    return {"rights", {{"Rights", json::Encode(acl::ObjectToApi(acl::loadRights(tx, "", {})))}}};
  }
  const int64_t id = base::GetInt(path0, 0);
  acl::RightList l = acl::loadRights(tx, "WHERE id = ?", {id});
  if (l.empty()) throw base::Error("Rights: Right " + path0 + " not found");
  return {"right", {{"Right", json::Encode(acl::ObjectToApi(*l[0]))}}};
}

Page ApiDumpGroup(const global::Context& ctx, database::Tx* txp, const base::UrlValues& form,
                  const std::string& path0, const std::string&, const std::string&) {
  database::Tx& tx = *txp;
  if (!path0.empty()) {
    // Text that is no number gets its own message here, before the database is asked.
    if (!IsDecimal(path0)) throw base::Error("Groups: Group ID needs to be integer: " + path0);
    std::shared_ptr<group::Group> g;
    // The Panic handler comes first so that a panic passes through unchanged. Other exceptions,
    // from parsing the number or from loading, are replaced by one message that names the id.
    try {
      g = group::LoadGroupById(tx, base::ParseInt(path0));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      throw base::Error("Groups: Group could not be loaded: " + path0);
    }
    user::UserList users;
    base::WithContext("Groups: Users for group could not be loaded.", [&] {
      users.Load(tx, {.Where = "id IN (SELECT user_id FROM user_group WHERE group_id = ?)",
                      .WhereArgs = {g->Id}});
    });
    return {"group",
            {{"Group", json::Encode(group::ObjectToApi(*g))},
             {"Users", user::ObjectToApiJson(users)}}};
  }
  const Paging p = ReadPaging(form);
  const Search s = SearchCondition(p, {"name", "type"});
  group::GroupList groups;
  // The short form needs only id and display name, so the rights aren't loaded for it.
  groups.Load(tx, {.RightList = !p.Short, .Where = s.Where, .WhereArgs = s.Args});
  Page page{"groups", {}};
  const size_t shown = PagingKeys(p, groups.size(), page.Data);
  const user::Session* session = user::SessionFromContext(ctx);
  const auto lang = user::PrefLangOf(ctx, session);
  boost::json::array list;
  for (size_t i = 0; i < shown; ++i) {
    const group::Group& g = *groups[i];
    if (p.Short) {
      list.push_back({{"Id", g.Id}, {"GeneratedDisplayname", g.CompileDisplayname(lang.Frontend)}});
    } else {
      list.push_back(json::Encode(group::ObjectToApi(g)));
    }
  }
  page.Data["Groups"] = std::move(list);
  return page;
}

Page ApiDumpUser(const global::Context& ctx, database::Tx* txp, const base::UrlValues& form,
                 const std::string& path0, const std::string&, const std::string&) {
  database::Tx& tx = *txp;
  if (!path0.empty()) {
    std::shared_ptr<user::User> u;
    base::WithContext("User could not be loaded", [&] {
      const std::array<int64_t, 1> ids{base::GetInt(path0, 0)};
      user::UserList l = user::LoadUsersByIds(tx, ids);
      if (l.empty()) throw base::Error("user " + path0 + " not found");
      u = l[0];
    });
    // This record is taken before UpdateRightsInContext and DumpUser's after it, so the page shows
    // the user both as loaded and with updated rights. Moving this line below the update would
    // take both records from the updated user.
    const boost::json::value index = UserRecord(*u);
    u->UpdateRightsInContext(ctx);
    boost::json::value rights;
    base::WithContext("User rights could not be loaded", [&] {
      base::IntArr groups = u->CompiledGroupIds();
      // An IN with an empty list is no valid SQL on PostgreSQL, so a user without groups gets a
      // query on the user id alone.
      acl::RightList l =
          groups.empty()
              ? acl::loadRights(tx, "WHERE who_user_id = ?", {u->Id})
              : acl::loadRights(tx, "WHERE who_user_id = ? OR who_group_id IN ?", {u->Id, groups});
      rights = json::Encode(acl::ObjectToApi(l));
    });
    boost::json::object dump = UserRecord(*u).as_object();
    dump["CompiledGroupIds"] = json::Encode(u->CompiledGroupIds());
    // The confirmations of system messages come with the messages'
    // table; until it exists the list is empty.
    return {"user",
            {{"DumpUser", std::move(dump)},
             {"IndexUser", index},
             {"AllRights", std::move(rights)},
             {"MsgConfirms", boost::json::array()}}};
  }
  const Paging p = ReadPaging(form);
  const Search s = SearchCondition(p, {"login", "reference", "type"});
  user::UserList users;
  users.Load(tx, {.RightList = !p.Short, .Groups = !p.Short, .Where = s.Where, .WhereArgs = s.Args});
  Page page{"users", {}};
  const size_t shown = PagingKeys(p, users.size(), page.Data);
  boost::json::array list;
  for (size_t i = 0; i < shown; ++i) {
    const user::User& u = *users[i];
    if (p.Short) {
      list.push_back({{"Id", u.Id}, {"GeneratedDisplayname", u.CompileDisplayname()}});
    } else {
      list.push_back(UserRecord(u));
    }
  }
  page.Data["Users"] = std::move(list);
  return page;
}

Page ApiDumpPreset(const global::Context& ctx, database::Tx* txp, const base::UrlValues&, const std::string& path0,
                   const std::string&, const std::string&) {
  database::Tx& tx = *txp;
  if (path0.empty()) {
    return {"presets", {{"Presets", json::Encode(acl::loadPresets(tx, "", {}).ObjectToApi())}}};
  }
  try {
    // The list is seeded with a preset that holds nothing but the id, and Load works on that list.
    // The result is read back through l[0].
    acl::PresetList l;
    auto preset = std::make_shared<acl::Preset>();
    preset->Id = base::GetInt(path0, 0);
    l.push_back(preset);
    l.Load(tx);
    return {"preset", {{"Preset", json::Encode(l[0]->ObjectToApi())}}};
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error("Presets: Preset could not be loaded: " + path0);
  }
}

namespace {

// A token row as the pages show it: the signature (the stored key of the
// token or code) masked, the form values by name only.
boost::json::value TokenRecord(const oauth::Token& t) {
  // The row is encoded whole first, then single keys are replaced or erased. A new field that
  // Encode writes will therefore show on the pages unless it is handled here as well.
  boost::json::object o = json::Encode(t).as_object();
  o["Signature"] = MaskToken(t.Signature);
  boost::json::array keys;
  for (const auto& [k, v] : t.FormData) keys.push_back(boost::json::value(k));
  o["FormData"] = std::move(keys);
  o.erase("SessionData");
  o["Subject"] = t.Subject;
  return o;
}

}  // namespace

Page ApiDumpToken(const global::Context& ctx, database::Tx* txp, const base::UrlValues& form,
                  const std::string& path0, const std::string&, const std::string&) {
  database::Tx& tx = *txp;
  if (!path0.empty()) {
    std::optional<oauth::Token> row;
    // A failed query isn't reported by itself: row stays empty, and the check below answers it
    // like an id that doesn't exist.
    try {
      row = tx.Get<oauth::Token>(R"(SELECT * FROM "oauth2_token" WHERE id = ?)",
                                 {base::GetInt(path0, 0)});
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
    }
    if (!row) throw base::Error("tokens: Token could not be loaded: " + path0);
    return {"token", {{"Token", TokenRecord(*row)}}};
  }
  const Paging p = ReadPaging(form);
  // The window follows the rules of SearchCondition, but the condition differs: the filter matches
  // anywhere in the signature, and also through the login of the token's user. Filter "ann" binds
  // "%ann%" twice, once per placeholder.
  const int64_t id = base::GetInt(p.Filter, 0);
  std::string where = "1=1";
  rowsmith::Args args;
  if (id > 0) {
    where = "id = ?";
    args = {id};
  } else if (!p.Filter.empty()) {
    where = R"(signature LIKE ? OR user_id IN (SELECT id FROM "user" WHERE login LIKE ?))";
    args = {"%" + p.Filter + "%", "%" + p.Filter + "%"};
  }
  // These two must come after the filter arguments, limit before offset, to match the placeholders
  // at the end of the query.
  args.push_back(id > 0 ? int64_t{101} : p.Limit + 1);
  args.push_back(id > 0 ? int64_t{0} : p.Offset);
  std::vector<oauth::Token> rows;
  base::WithContext("Loading tokens", [&] {
    tx.Query(rows,
             R"(SELECT * FROM "oauth2_token" WHERE )" + where +
                 " ORDER BY id ASC LIMIT ? OFFSET ?",
             args);
  });
  Page page{"tokens", {}};
  const size_t shown = PagingKeys(p, rows.size(), page.Data);
  boost::json::array list;
  for (size_t i = 0; i < shown; ++i) list.push_back(TokenRecord(rows[i]));
  page.Data["Tokens"] = std::move(list);
  return page;
}

}  // namespace vyro::inspectapi
