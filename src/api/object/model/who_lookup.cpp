/*
 * Turns posted JSON principals into acl::Who objects and puts off those named by reference.
 * ApiToRightList converts each row without its principal and gives that to ApiToWho, which leaves
 * plain records to acl::WhoFromApi. For a reference it queues a lookup whose callback shares the
 * returned acl::Who, so Load can write the id into an object the caller already holds. Ids of such
 * principals must therefore not be used before Load.
 */
#include "api/object/model/who_lookup.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_api.h"
#include "api/group/group.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "json/codec.h"

namespace vyro::object {
// Named rather than anonymous: the package builds as one unity source.
namespace wholookup {

namespace bj = boost::json;

// Only the JSON value true counts; 1 or "true" reads as false.
bool Flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The reference of a "lookup:_id" record.
std::string ReferenceOf(const bj::value& lookup) {
  const bj::object* o = lookup.if_object();
  const bj::value* ref = o != nullptr ? o->if_contains("reference") : nullptr;
  if (ref == nullptr || !ref->is_string()) {
    throw base::Error(R"(Who.ApiToObject: "lookup:_id" needs a "reference" text)");
  }
  return std::string(ref->get_string());
}

// 0 stands for no id, which also covers an "_id" that is text or a fraction.
int64_t IdOf(const bj::object& rec) {
  const bj::value* id = rec.if_contains("_id");
  return id != nullptr && id->is_int64() ? id->get_int64() : 0;
}

}  // namespace wholookup

WhoLookups::WhoLookups()
    : Users(std::make_unique<user::UserLookups>()),
      Groups(std::make_unique<group::GroupLookups>()) {}
// Defined here because the header only forward-declares the lookup classes, and unique_ptr needs
// the complete types to delete them.
WhoLookups::~WhoLookups() = default;

bool WhoLookups::empty() const { return Users->empty() && Groups->empty(); }

void WhoLookups::Load(const global::Context& ctx) {
  // Without references no transaction is asked for.
  if (empty()) return;
  database::Tx tx = database::TX(ctx);
  Users->Find(tx);
  Groups->Find(tx);
}

std::shared_ptr<acl::Who> ApiToWho(const boost::json::value& posted, WhoLookups* lookups) {
  using namespace wholookup;
  const bj::object* o = posted.if_object();
  if (o == nullptr || Flag(*o, "_owner") || Flag(*o, "_pool_contact")) {
    return acl::WhoFromApi(posted);
  }
  const bj::value* bt = o->if_contains("_basetype");
  const std::string_view basetype = bt != nullptr && bt->is_string() ? bt->get_string() : "";
  // The comparison is case-sensitive, so "User" ends up with acl::WhoFromApi as well.
  if (basetype != "user" && basetype != "group") return acl::WhoFromApi(posted);
  const bj::value* inner = o->if_contains(basetype);
  const bj::object* rec = inner != nullptr ? inner->if_object() : nullptr;
  const bj::value* lookup = rec != nullptr ? rec->if_contains("lookup:_id") : nullptr;
  if (lookup == nullptr || lookup->is_null()) return acl::WhoFromApi(posted);

  const bool isUser = basetype == "user";
  // Checked before anything is registered, so a refused record leaves no lookup behind.
  if (o->contains(isUser ? "group" : "user")) {
    throw base::Error(base::Sprintf("Who.ApiToObject: Basetype %q must not contain %q key.",
                                    std::string(basetype), isUser ? "group" : "user"));
  }
  const std::string reference = ReferenceOf(*lookup);
  auto who = std::make_shared<acl::Who>();
  if (isUser) {
    if (lookups == nullptr) throw base::Error("Unable to lookup user with userLookups == nil");
    if (IdOf(*rec) != 0) throw base::Error("Unable to accept user with lookup and id set.");
    who->UserId = 0;
    auto l = std::make_shared<user::UserLookup>();
    l->Reference = reference;
    // The callback holds its own shared_ptr, so the principal is still there when the lookup
    // resolves, even if the caller has dropped it.
    l->AfterLoad.push_back([who](int64_t id, int64_t) { who->UserId = id; });
    lookups->Users->push_back(std::move(l));
  } else {
    if (lookups == nullptr) throw base::Error("Unable to lookup group with groupLookups == nil");
    // A posted "_id" of 4 stays as GroupId until the lookup overwrites it; without one it is 0.
    who->GroupId = IdOf(*rec);
    auto l = std::make_shared<group::GroupLookup>(reference);
    l->AfterLoad([who](const group::Group& found) { who->GroupId = found.Id; });
    lookups->Groups->push_back(std::move(l));
  }
  return who;
}

acl::RightList ApiToRightList(const boost::json::array& posted, WhoLookups* lookups) {
  acl::RightApiList rows;
  acl::RightList out;
  try {
    json::Decode(boost::json::value(posted), rows);
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      acl::RightApi row = rows[i];
      // The row's own reader knows principals by id only.
      const boost::json::value who = std::move(row.Who);
      // Emptied so that ApiToObject does not meet a reference it cannot read; the principal is set
      // on the result below.
      row.Who = nullptr;
      std::shared_ptr<acl::Right> r = row.ApiToObject();
      r->Who = ApiToWho(who, lookups);
      r->Position = static_cast<int64_t>(i);
      out.push_back(std::move(r));
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Prefixes the failure of any row. Lookups registered by earlier rows stay on lookups, so the
    // caller should give up on the request.
    throw base::Wrap(e, "RightApiList.ApiToObject");
  }
  return out;
}

}  // namespace vyro::object
