/*
 * Converts ACL rights between stored rows and their JSON records, in both directions. Inbound, the
 * list conversion walks the records, and each one builds its row with WhoFromApi for the principal
 * and the tagfilter module for the filter. Outbound, ObjectToApi fills a record from a row and
 * leaves the principal to WhoToApi. Right items are carried over without being checked against a
 * catalogue.
 */
#include "api/acl/right_api.h"

#include <boost/json.hpp>

#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::acl {

namespace {

// Every mismatch, whether a missing key, a non-object or a non-integer _id, ends in the same
// nullopt, so WhoFromApi needs just one error for all of them.
std::optional<int64_t> IdOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* rec = o.if_contains(key);
  if (rec == nullptr || !rec->is_object()) return std::nullopt;
  const boost::json::value* id = rec->as_object().if_contains("_id");
  if (id == nullptr || !id->is_int64()) return std::nullopt;
  return id->as_int64();
}

// Strictly boolean: {"_owner": 1} or {"_owner": "true"} counts as not set.
bool Flag(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

// The tests run in a fixed order and the first match decides, so a user id wins over a group id,
// and both win over the flags.
boost::json::value WhoToApi(const Who* who) {
  if (who == nullptr) return nullptr;
  if (who->UserId) {
    return boost::json::object{{"_basetype", "user"},
                               {"user", boost::json::object{{"_id", *who->UserId}}}};
  }
  if (who->GroupId) {
    return boost::json::object{{"_basetype", "group"},
                               {"group", boost::json::object{{"_id", *who->GroupId}}}};
  }
  if (who->PoolContact) return boost::json::object{{"_pool_contact", true}};
  return boost::json::object{{"_owner", who->Owner}};
}

std::shared_ptr<Who> WhoFromApi(const boost::json::value& v) {
  if (v.is_null()) return nullptr;
  const boost::json::object* o = v.if_object();
  if (o == nullptr) throw base::Error("Who.ApiToObject: who must be an object");
  auto who = std::make_shared<Who>();
  who->Owner = Flag(*o, "_owner");
  who->PoolContact = Flag(*o, "_pool_contact");
  const boost::json::value* bt = o->if_contains("_basetype");
  const std::string_view basetype = bt != nullptr && bt->is_string() ? bt->as_string() : "";
  if (who->Owner && who->PoolContact) {
    throw base::Error("Who.ApiToObject: _owner and _pool_contact cannot both be set");
  }
  // Flags and _basetype exclude each other, so a flagged principal returns here with neither id
  // set.
  if (who->Owner || who->PoolContact) {
    if (!basetype.empty()) {
      throw base::Error("Who.ApiToObject: _basetype cannot be set with _owner or _pool_contact");
    }
    return who;
  }
  if (basetype == "user") {
    who->UserId = IdOf(*o, "user");
    // The empty test must come first, as the comparison dereferences the optional. {"user":
    // {"_id": 7}} gives UserId 7, while an _id of 0 is refused.
    if (!who->UserId || *who->UserId <= 0) {
      throw base::Error("Who.ApiToObject: user needs an _id above 0");
    }
  } else if (basetype == "group") {
    who->GroupId = IdOf(*o, "group");
    if (!who->GroupId || *who->GroupId <= 0) {
      throw base::Error("Who.ApiToObject: group needs an _id above 0");
    }
  } else {
    // A missing or non-string _basetype also lands here, as it was read as empty text.
    throw base::Error("Who.ApiToObject: _basetype must be \"user\" or \"group\", not " +
                      base::Quote(basetype));
  }
  return who;
}

std::shared_ptr<Right> RightApi::ApiToObject() const {
  auto row = std::make_shared<Right>();
  row->Id = Id;
  row->RightApi = std::make_shared<const RightApi>(*this);
  row->Who = WhoFromApi(Who);
  row->Sticky = Sticky;
  // An explicit false survives; just an absent value turns into true.
  row->Active = Active.value_or(true);
  row->Rights = Rights;
  // Zero and negative ids mean no preset and leave both preset fields unset. Otherwise the
  // attached Preset is a stub with nothing but its id filled in.
  if (PresetId > 0) {
    row->PresetId = PresetId;
    auto preset = std::make_shared<acl::Preset>();
    preset->Id = PresetId;
    row->Preset = std::move(preset);
  }
  row->TagfilterList = tagfilter::ToTagfilterList(TagfilterApi ? &*TagfilterApi : nullptr);
  row->TagfilterList.DropChanged();
  return row;
}

RightList ApiToObject(const RightApiList& list) {
  RightList out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    try {
      out.push_back(list[i].ApiToObject());
    } catch (const std::exception& e) {
      // The partly built list is discarded on a failure, so the caller gets all rows or none.
      throw base::Wrap(e, "RightApiList.ApiToObject");
    }
    out.back()->Position = static_cast<int64_t>(i);
  }
  return out;
}

RightApi ObjectToApi(const Right& row) {
  RightApi api;
  api.Id = row.Id;
  api.Who = WhoToApi(row.Who.get());
  api.Sticky = row.Sticky;
  api.Active = row.Active;
  api.Rights = row.Rights;
  // A row without a preset yields 0, which the omitempty in Fields leaves out of the JSON.
  api.PresetId = row.PresetId.value_or(0);
  tagfilter::TagfilterApi tf = row.TagfilterList.TagfilterApi().SetNilToEmpty();
  // Assigned unconditionally, so a record built from a row has a tag filter even though the field
  // is optional on input.
  api.TagfilterApi = std::move(tf);
  return api;
}

RightApiList ObjectToApi(const RightList& list) {
  RightApiList out;
  out.reserve(list.size());
  // Each row pointer is dereferenced as it stands, so the list must not hold null entries.
  for (const auto& row : list) out.push_back(ObjectToApi(*row));
  return out;
}

}  // namespace vyro::acl
