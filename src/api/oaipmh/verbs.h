// oaipmh verbs: the item verbs (GetRecord, ListRecords, ListIdentifiers)
// and ListSets, with the object search they share, the item headers and
// their set specs, and the records with their metadata.
//
// Contract: called by Output in the answer's read transaction; tx.Ctx()
// carries the session the items are read for. Protocol errors are thrown
// as oaiErr, other failures as base::Error.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/oaipmh/encoder.h"
#include "api/oaipmh/oaipmh.h"
#include "api/search/request.h"

namespace loca {
class LanguageTag;
}
namespace vyro::database {
class Tx;
}
namespace vyro::object {
struct Object;
}
namespace vyro::pool {
struct Pool;
}
namespace vyro::search {
class SearchObjectResponse;
}

namespace vyro::oaipmh {

struct Header {
  std::string Status;  // "deleted" or empty
  std::string Identifier;
  std::string Datestamp;
  std::vector<std::string> SetSpec;
};

// GetRecord's item: the one readable latest object of the identifier's
// UUID with its best mask; "idDoesNotExist" otherwise.
void lookupRecord(database::Tx& tx, Request& r);

void VerbGetRecord(database::Tx& tx, Encoder& enc, Request& r);
void VerbListRecords(database::Tx& tx, Encoder& enc, Request& r);
void VerbListIdentifiers(database::Tx& tx, Encoder& enc, Request& r);
void VerbListSets(database::Tx& tx, Encoder& enc, Request& r);

// Throws "badArgument" with "from %q must be date" (or "to") when the
// request's from or until is a text that is no date.
void CheckRequestDates(const Request& r);

// The search of the list verbs: best masks, deleted objects included, the
// set filter, from/until on the time each header shows. Throws
// "badArgument" for a date and the set filter's errors.
search::SearchRequest searchFor(const Request& r, search::SearchRequest sr);
// The search run for one item beyond the page, the hits loaded for the
// request's format. byKey: the page starts after the token's system object
// id, and r.offset becomes the count of the items up to it; otherwise the
// page starts at r.offset.
std::unique_ptr<search::SearchObjectResponse> searchObjects(database::Tx& tx, Request& r,
                                                            search::SearchRequest sr, bool byKey);

Header headerFromObject(const global::Context& ctx, const object::Object& o, const Request& r);

// The pool's set spec ("pool:" and the ids of its path) and, with
// languages, its set name.
std::pair<std::string, std::string> poolSet(const pool::Pool& p,
                                            const std::vector<loca::LanguageTag>* langs);

}  // namespace vyro::oaipmh
