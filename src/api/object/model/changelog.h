// object change log: who created, changed and deleted the versions of an
// object and when, derived from its loaded versions (AllVersions, oldest
// first), in the API form and in the index form.
//
// Versions newer than the rendered one are left out, so an older version
// shows the history up to itself; a deleted version is followed by its
// DELETE entry. Pure functions over one request's objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/model/object.h"

namespace vyro::vcontext {
struct Output;
}

namespace vyro::object {

struct ChangelogEntryAPI {
  std::string Comment;
  std::shared_ptr<const acl::Who> User;  // none: null
  Time At{};
  int64_t Version = 0;
  bool CurrentVersion = false;
  bool LatestVersion = false;
  std::string Operation;  // "INSERT", "UPDATE", "DELETE"
};

struct ChangelogEntryIndex {
  std::string Comment;
  std::string UserIdTimestampUtc;  // "<user id>:<timestamp_utc>"
  int64_t UserId = 0;              // 0 without a user
  std::string TimestampUtc;        // "2006-01-02T15:04:05", no zone
  std::string Operation;
};

std::vector<ChangelogEntryAPI> ChangelogAPI(const Object& o, const vcontext::Output& out);
std::vector<ChangelogEntryIndex> ChangelogIndex(const Object& o);

// The JSON text of the entries as the sorted writer writes their records
// (json::WriteSortedTo of value_from): compact, each record's keys in byte
// order, without building the records.
std::string ChangelogAPIText(const std::vector<ChangelogEntryAPI>& entries);
// The same with each entry's "user" as userText gives it, which must be
// that text (the caller keeps texts it wrote before).
std::string ChangelogAPIText(const std::vector<ChangelogEntryAPI>& entries,
                             const std::function<std::string_view(const acl::Who*)>& userText);

// "2006-01-02T15:04:05Z" (RFC 3339 in whole seconds, UTC).
std::string ChangelogTimeAPI(Time t);
// "2006-01-02T15:04:05".
std::string ChangelogTimeIndex(Time t);

// The JSON records, keys in the order of the fields.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ChangelogEntryAPI& e);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const ChangelogEntryIndex& e);

}  // namespace vyro::object
