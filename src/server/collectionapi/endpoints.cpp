/*
 * Turns requests for collections and their members into calls of the collection and contents
 * packages, one database transaction per request. Bodies of create and update are decoded before
 * the transaction opens; those of push, splice and remove inside it, once the row is locked and
 * the read right is checked. Create and update pass validation and rights before they save, and
 * build their answer from the rows inside the same transaction. A throw out of a write transaction
 * leaves none of its changes stored, so the order of save, validity check and mail matters.
 */
#include "server/collectionapi/endpoints.h"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/collection/collection.h"
#include "api/collection/collection_api.h"
#include "api/collection/collection_rights.h"
#include "api/collection/collection_store.h"
#include "api/collection/contents/contents.h"
#include "api/collection/contents/splice.h"
#include "api/collection/contents/validity.h"
#include "api/collection/sharing.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::collectionapi {
namespace {

namespace contents = collection::contents;

// Limits in bytes: 16 << 20 is 16,777,216 for a collection record, which may carry its objects
// along, and 64 << 20 is 67,108,864 for the content actions.
constexpr size_t kMaxCollectionBody = size_t{16} << 20;
constexpr size_t kMaxContentsBody = size_t{64} << 20;
constexpr int64_t kDefaultListLimit = 1000;
constexpr int64_t kDefaultObjectsLimit = 100;

// A paging number of the query; the database would read a negative one in
// its own way, and no page has such bounds.
int64_t pageNumber(const base::UrlValues& q, std::string_view name, int64_t def) {
  const int64_t v = base::GetInt(base::FirstValue(q, name), def);
  // The message names the parameter, because offset and limit share this check and the client has
  // to know which one was refused.
  if (v < 0) throw base::Error("\"" + std::string(name) + "\" must not be negative");
  return v;
}

// The posted collection record, with the keys it carried.
collection::CollectionApi decodeCollection(const http::Request& req) {
  // Decoding has two stages: the body must first be JSON, then fit the record. Both failures carry
  // the text "Unable to decode body", so "[1" and "null" look alike to the client.
  const boost::json::value doc =
      answer::DecodeBody<boost::json::value>(req, kMaxCollectionBody, answer::kRecordBody);
  try {
    return collection::CollectionApiFromJson(doc);
  } catch (const base::Panic&) {
    // A panic goes on unchanged; wrapped below, it would be reported as a mistake in the client's
    // body.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode body");
  }
}

// The validation of the posted ACL rows, then the save rules; the list to
// save may be longer than the one given (descendants taking a new owner).
collection::CollectionList checkCollectionSaveRights(database::Tx& tx,
                                                     const collection::CollectionList& list) {
  collection::CheckCollections(tx.Ctx(), list);
  return collection::CheckCollectionSaveRight(tx, list);
}

// A load that locks the collection's row until the transaction ends.
collection::LoadContext forUpdate() {
  collection::LoadContext lc;
  lc.ForUpdate = true;
  return lc;
}

// The saved collections loaded again, as a reader sees them now.
collection::CollectionList reload(database::Tx& tx, const collection::CollectionList& saved) {
  collection::CollectionList out;
  for (const auto& c : saved) {
    // Only the id is carried over, so whatever the caller set on the saved objects cannot leak
    // into the answer; the values come from the database.
    auto fresh = std::make_shared<collection::Collection>();
    fresh->Id = c->Id;
    out.push_back(std::move(fresh));
  }
  out.Load(tx);
  return out;
}

// Answers the first collection only, although the saved list may be longer through descendants;
// the posted one is expected at the front. An empty list throws, which also ends the caller's
// write transaction.
collection::CollectionApi firstRecord(const collection::CollectionList& list) {
  if (list.empty()) throw base::Error("No collection saved");
  return collection::ObjectToApi(*list[0]);
}

// Whether the ACL gained or lost rows: a stored row and a new row of the
// same principal are one row changed in place, which does not count.
bool aclRowsChanged(const acl::RightList& stored, const acl::RightList& posted) {
  // A row whose rights changed shows up in the diff twice, as deleted and as new. Pairing both by
  // principal cancels it out: user 3 going from "read" to "read" and "bag_read" gives one pair and
  // the result false, while an extra row for user 1 stays unpaired and gives true.
  acl::RightListDiff d = stored.Diff(posted);
  std::vector<bool> paired(d.New.size(), false);
  for (const auto& gone : d.Delete) {
    bool found = false;
    for (size_t i = 0; i < d.New.size(); ++i) {
      // A new row can stand for one removed row only, so a row already paired is skipped. Rows
      // without a principal never pair and therefore count as gained or lost.
      if (paired[i] || gone->Who == nullptr || d.New[i]->Who == nullptr) continue;
      if (!gone->Who->Equals(d.New[i]->Who.get())) continue;
      paired[i] = true;
      found = true;
      break;
    }
    if (!found) return true;
  }
  // The removed rows all found a partner by now; a new row left over is a gain.
  for (bool p : paired) {
    if (!p) return true;
  }
  return false;
}

bool ownerChanged(const collection::Collection& c, const collection::Collection& stored) {
  // With a null on either side the pointers themselves are compared: two nulls mean no change, one
  // null means a change. Equals is reached only when both owners exist.
  if (c.Owner == nullptr || stored.Owner == nullptr) return c.Owner != stored.Owner;
  return !c.Owner->Equals(stored.Owner.get());
}

// Share mails are queued in their own savepoint: a failure that is only
// logged must not leave PostgreSQL's transaction aborted.
void sendNotificationLogged(database::Tx& tx, const collection::CollectionList& list) {
  tx.Exec("SAVEPOINT collection_share");
  try {
    collection::SendEmailNotification(tx, list);
    tx.Exec("RELEASE SAVEPOINT collection_share");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Rolling back to a savepoint undoes the work after it but keeps the savepoint itself, hence
    // the release that follows. The update saved before the savepoint stays in the transaction.
    tx.Exec("ROLLBACK TO SAVEPOINT collection_share");
    tx.Exec("RELEASE SAVEPOINT collection_share");
    tx.Log().Error().Err(e).Msg("Sending notification email failed");
  }
}

void collectionGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = answer::PathId(req, "id");
  collection::CollectionApi out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    std::shared_ptr<collection::Collection> c = collection::LoadById(tx, id);
    try {
      collection::CheckCollection(tx.Ctx(), *c);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // A read shows the stored rows cleaned as far as they validate.
    }
    // Throws for a user without the read right, before any of the record is turned into an answer.
    collection::CheckCollectionBagReadRight(tx.Ctx(), collection::CollectionList{c});
    return collection::ObjectToApi(*c);
  });
  answer::Reply(ctx, w, req, out);
}

void collectionListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  int64_t offset = pageNumber(q, "offset", 0);
  const int64_t limit = pageNumber(q, "limit", kDefaultListLimit);
  collection::CollectionApiList out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    collection::CollectionList kept;
    // The limit counts readable collections but the offset counts stored rows, so pages are read
    // until enough readable ones are kept. With limit 3, a page with one readable row keeps 1 and
    // the loop goes on at offset + 3.
    while (true) {
      collection::CollectionList page;
      page.Load(tx, {.Where = "1=1 ORDER BY a.id LIMIT ? OFFSET ?", .WhereArgs = {limit, offset}});
      for (auto& c : page.FilterReadRight(tx.Ctx())) kept.push_back(std::move(c));
      // The raw page size tells whether the table has ended: fewer rows than the limit means there
      // is no next page. The filtered size would stop the loop at the first page with an
      // unreadable row.
      if (static_cast<int64_t>(kept.size()) >= limit || static_cast<int64_t>(page.size()) < limit) {
        break;
      }
      offset += limit;
    }
    // The last page may bring more than is needed: with limit 3, two kept and three more readable
    // rows make five, of which the first three are answered. Cutting first also spares the check
    // below the surplus.
    collection::CollectionList cut;
    for (const auto& c : kept) {
      if (static_cast<int64_t>(cut.size()) >= limit) break;
      cut.push_back(c);
    }
    try {
      collection::CheckCollections(tx.Ctx(), cut);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // As for one collection: cleaned, not refused.
    }
    return collection::ObjectToApi(cut);
  });
  answer::Reply(ctx, w, req, out);
}

void collectionPUT(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const collection::CollectionApi posted = decodeCollection(req);
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  collection::CollectionApi out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    collection::CollectionList list = collection::ApiToObject(tx, {posted});
    list = checkCollectionSaveRights(tx, list);
    list.Save(tx);
    // The collection must be saved before its members are spliced in. Index -1 puts them after the
    // last member and count 0 removes none; "_objects" left out or null skips the step.
    if (!posted.Objects.is_null() && !list.empty()) {
      contents::CollectionObjectApiList entries;
      try {
        json::Decode(posted.Objects, entries);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw base::Wrap(e, "Unable to decode \"_objects\"");
      }
      contents::CollectionObjects co;
      co.Collection = list[0];
      co.Objects = contents::ApiToObject(tx, entries);
      contents::SpliceObjects(tx, co, -1, 0, q);
    }
    // Called without a savepoint, unlike in the update: a mail that cannot be queued makes the
    // whole create fail, with the collection and its members taken back.
    collection::SendEmailNotification(tx, list);
    return firstRecord(reload(tx, list));
  });
  answer::Reply(ctx, w, req, out);
}

void collectionPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = answer::PathId(req, "id");
  const collection::CollectionApi posted = decodeCollection(req);
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  collection::CollectionApi out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    collection::CollectionList list = collection::ApiToObject(tx, {posted});
    // The id in the path and the one in the body must agree before rights are checked or anything
    // is saved, otherwise a request for one collection could change another.
    if (list.size() != 1 || list[0]->Id != id) {
      throw base::Error("POSTed collection id does not match id in object.");
    }
    list = checkCollectionSaveRights(tx, list);
    list.Save(tx);
    collection::CollectionList changed;
    for (const auto& c : list) {
      // CurrentCol holds the state to compare with; a collection without one has nothing stored to
      // differ from. The loop covers the whole list, since descendants may have taken a new owner
      // too.
      if (c->CurrentCol == nullptr) continue;
      if (ownerChanged(*c, *c->CurrentCol) ||
          aclRowsChanged(c->CurrentCol->RightList, c->RightList)) {
        changed.push_back(c);
      }
    }
    if (!changed.empty()) {
      // Runs after the save but in the same transaction, so when the check throws to ask the
      // client for confirmation, the new owner or ACL is not stored either.
      contents::CheckCollectionValidity(tx, contents::ColIdsValidityProxy(changed), q);
    }
    sendNotificationLogged(tx, list);
    return firstRecord(reload(tx, list));
  });
  answer::Reply(ctx, w, req, out);
}

void collectionDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = answer::PathId(req, "id");
  database::ExecWriteTX(ctx, [id](database::Tx& tx) {
    // The row is locked before the right is checked, so the rights judged are those of the row
    // that is then deleted.
    collection::CollectionList list{collection::LoadById(tx, id, forUpdate())};
    collection::CheckCollectionDeleteRight(tx, list);
    list.Delete(tx);
  });
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

void collectionObjectsGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = answer::PathId(req, "id");
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  const int64_t offset = pageNumber(q, "offset", 0);
  const int64_t limit = pageNumber(q, "limit", kDefaultObjectsLimit);
  contents::CollectionObjectsApi out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    std::shared_ptr<collection::Collection> c = collection::LoadById(tx, id);
    collection::CheckCollectionBagReadRight(tx.Ctx(), collection::CollectionList{c});
    return contents::ObjectToApi(contents::LoadCollectionObjects(tx, c, offset, limit));
  });
  answer::Reply(ctx, w, req, out);
}

enum class Action { kPush, kSplice, kRemove };

// The content change on the collection of the path, in the caller's write
// transaction; the body is read here, after the row lock was taken.
contents::CollectionObjects collectionAction(database::Tx& tx, const http::Request& req,
                                             Action action, const base::UrlValues& query) {
  const int64_t id = answer::PathId(req, "id");
  // Lock and read right come before the body is decoded: a push to an unknown collection answers
  // 404 even when its body is empty, and a user who may not read it gets 403.
  std::shared_ptr<collection::Collection> c = collection::LoadById(tx, id, forUpdate());
  collection::CheckCollectionBagReadRight(tx.Ctx(), collection::CollectionList{c});
  if (action == Action::kRemove) {
    // Remove takes a bare array of entries, while push and splice take an object with "objects"
    // and, for splice, "index" and "count".
    const auto entries =
        answer::DecodeBody<contents::CollectionObjectApiList>(req, kMaxContentsBody);
    contents::CollectionObjects co;
    co.Collection = c;
    co.Objects = contents::ApiToObject(tx, entries);
    contents::Remove(tx, co, false);
    return co;
  }
  const auto body = answer::DecodeBody<contents::CollectionObjectsApi>(req, kMaxContentsBody);
  contents::CollectionObjects co = contents::ApiToObject(tx, body, c);
  if (action == Action::kPush) {
    contents::PushObjects(tx, co, query);
  } else {
    // An absent index becomes -1, after the last member; an absent count becomes -1, everything
    // from the index on. Index 3 without a count on five members keeps the first three and
    // replaces the other two.
    contents::SpliceObjects(tx, co, body.Index.value_or(-1), body.Count.value_or(-1), query);
  }
  return co;
}

answer::Handler actionHandler(Action action) {
  // The action is captured by value because the handler outlives this call and serves each later
  // request of its route.
  return [action](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    contents::CollectionObjectsApi out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const contents::CollectionObjects co = collectionAction(tx, req, action, q);
      return contents::ObjectToApiShort(*co.Collection);
    });
    answer::Reply(ctx, w, req, out);
  };
}

}  // namespace

void RegisterCollectionRoutes(http::Router& router) {
  constexpr std::string_view kId = "{id:[1-9][0-9]*}";
  // A string literal cannot be joined to a string_view with +, so the pattern is copied into a
  // string. It refuses 0 and 07, and "list" cannot match it either.
  const std::string id(kId);
  router.Handle("POST,PUT", "/collection", answer::Bind(collectionPUT));
  router.Get("/collection/list", answer::Bind(collectionListGET));
  router.Get("/collection/" + id, answer::Bind(collectionGET));
  router.Post("/collection/" + id, answer::Bind(collectionPOST));
  router.Delete("/collection/" + id, answer::Bind(collectionDELETE));
  router.Get("/collection/objects/" + id, answer::Bind(collectionObjectsGET));
  router.Post("/collection/push/" + id, answer::Bind(actionHandler(Action::kPush)));
  router.Post("/collection/splice/" + id, answer::Bind(actionHandler(Action::kSplice)));
  router.Post("/collection/remove/" + id, answer::Bind(actionHandler(Action::kRemove)));
}

}  // namespace vyro::collectionapi
