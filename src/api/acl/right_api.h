// acl right JSON: the "_acl" value of the records that carry an ACL (an
// array of RightApi) and of the principal a row names, with the
// conversions to and from the rows of right_list.h.
//
// Principals are written and read by id ("_basetype" "user" with
// {"_id": N}, or "group"), or as the flags "_owner" and "_pool_contact",
// which stored rows cannot carry. Conversions are pure: they read nothing
// and belong to the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/item.h"
#include "api/acl/right_list.h"
#include "api/tagfilter/tagfilter.h"
#include "record/record.h"

namespace vyro::acl {

// The principal's JSON record; null without a principal.
boost::json::value WhoToApi(const Who* who);
// The principal of a JSON record; none for null. Throws base::Error
// beginning "Who.ApiToObject: " for a record that names no principal or
// more than one.
std::shared_ptr<Who> WhoFromApi(const boost::json::value& v);

struct RightApi {
  int64_t Id = 0;
  boost::json::value Who;
  bool Sticky = false;
  std::optional<bool> Active;  // absent or null on input: true
  int64_t PresetId = 0;
  std::optional<AclItemRights> Rights;
  std::optional<tagfilter::TagfilterApi> TagfilterApi;  // null: no tag-filter list
  // Input only: the text of a share notification (collections).
  std::optional<boost::json::object> SendEmailNotification;

  // The row of the record, keeping a reference to a copy of it. Throws the
  // principal's and the tag filter's errors.
  std::shared_ptr<Right> ApiToObject() const;

  static constexpr auto Fields() {
    using record::Field;
    using A = RightApi;
    return record::Describe(
        Field("Id", &A::Id).Json("_id,omitempty"), Field("Who", &A::Who).Json("who,omitempty"),
        Field("Sticky", &A::Sticky).Json("sticky"), Field("Active", &A::Active).Json("active"),
        Field("PresetId", &A::PresetId).Json("_right_preset,omitempty"),
        Field("Rights", &A::Rights).Json("rights,omitempty"),
        Field("TagfilterApi", &A::TagfilterApi).Json("tagfilter"),
        Field("SendEmailNotification", &A::SendEmailNotification)
            .Json("send_email_notification,omitempty"));
  }
};

using RightApiList = std::vector<RightApi>;

// The rows of the records, positioned 0, 1, 2, ...; the first failure is
// thrown as "RightApiList.ApiToObject: <cause>".
RightList ApiToObject(const RightApiList& list);

// The record of a row: id, principal, sticky, active, own items, preset
// id, and the tag filter (rows always have a list, possibly empty).
RightApi ObjectToApi(const Right& row);
RightApiList ObjectToApi(const RightList& list);

}  // namespace vyro::acl
