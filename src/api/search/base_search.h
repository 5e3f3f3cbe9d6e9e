// search base index: the searches of the records that the base index holds
// besides objects: users and groups (SearchAcl, types "acl", "user" and
// "group"), pools, collections, system messages and events. Each runs one
// frame: a bool query on the base read index restricted by "_basetype" to
// its kind and by the caller's read rights where the kind has them, a
// fresh table of the kind's fields for the search elements, sorts and
// aggregations, at most 1000 hits, and every hit reloaded from the
// database and answered in hit order as its API record.
//
// Contract: runs on the request's task with the session, the system
// configuration, the request's timers (base::Panic "No Timers in
// context"), the read transaction and the cached configuration of the
// context; the request is changed in place (field table, compiled limit).
// A sub-search answers the engine result only. A record still in the index
// but gone from the database (the indexer removes its document later) is
// left out of "objects" and its document queued for deletion; "count" is
// the engine's. A hit whose document id does not name a record of the kind
// fails with "Unknown hit from search: %s". A request with search_after
// values continues right after them, sorted as given and then by the
// record ids, and its offset is not used.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/search/request.h"
#include "core/global/context_fwd.h"
#include "elastic/search_result.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {
struct User;
class UserList;
}  // namespace vyro::user
namespace vyro::collection {
class CollectionList;
}
namespace vyro::userevent {
struct EventApi;
}

namespace vyro::search {

// The answer of a base-index search: the common part and "objects".
class BaseSearchResponse : public SearchResponse {
 public:
  SearchResponseCommon Common;
  boost::json::array Objects;
  std::optional<elastic::SearchResult> Result;

  const elastic::SearchResult* GetElasticSearchResult() const override {
    return Result ? &*Result : nullptr;
  }
  boost::json::value ToJson() const override;
};

// The user and group search keeps the loaded users, the collection search
// the loaded collections, in hit order.
class SearchAclResponse : public BaseSearchResponse {
 public:
  std::shared_ptr<user::UserList> Users;
};
class SearchCollectionResponse : public BaseSearchResponse {
 public:
  std::shared_ptr<collection::CollectionList> Collections;
};
// The event search keeps the loaded events' records, in hit order.
class SearchEventResponse : public BaseSearchResponse {
 public:
  std::shared_ptr<std::vector<userevent::EventApi>> Events;
};

std::unique_ptr<SearchAclResponse> SearchAcl(database::Tx& tx, SearchRequest& request);
std::unique_ptr<BaseSearchResponse> SearchPool(database::Tx& tx, SearchRequest& request);
std::unique_ptr<SearchCollectionResponse> SearchCollection(database::Tx& tx,
                                                           SearchRequest& request);
// Requires "system.message".
std::unique_ptr<BaseSearchResponse> SearchMessage(database::Tx& tx, SearchRequest& request);
// Checks no right: a client's request of type "event" passes the
// dispatcher only with "system.api.event[get]".
struct EventSearchOptions {
  // Without objects the records stay in Events only and "objects" is empty.
  bool Objects = true;
  // The documents of events gone from the database are queued for removal
  // in the caller's write transaction rather than in one of their own.
  bool QueueGoneInTx = false;
  // Acting users read by earlier searches of the same transaction
  // (userevent::KnownUsers).
  std::unordered_map<int64_t, std::shared_ptr<const user::User>>* KnownUsers = nullptr;
};
std::unique_ptr<SearchEventResponse> SearchEvent(database::Tx& tx, SearchRequest& request,
                                                 const EventSearchOptions& options = {});

}  // namespace vyro::search

namespace vyro::search {

// The event types and the user types that the event search offers, each
// ascending: SearchEvent with limit 0 and the term aggregations "types" on
// "event.type" and "user_types" on "event.user_type" (at most 10000 terms
// each), in the transaction's context with timers of its own. Checks no
// right: the session answer lists them for every user.
std::pair<boost::json::array, boost::json::array> SearchableEventTerms(database::Tx& tx);

}  // namespace vyro::search
