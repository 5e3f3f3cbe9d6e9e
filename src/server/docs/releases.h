// docs releases: the product's release list read from the code-hosting
// service's release API (address, repository and token from the base
// configuration's section "docs"), held in a process-wide cache that a task
// empties every 300 seconds.
//
// Contract: any thread. One fetch runs at a time, outside the cache's
// lock, with a time-out of 10 s; callers that come while it runs wait for
// its outcome.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

namespace vyro::global {
class Context;
}

namespace vyro::docs {

// The cached list; none without a token. Throws the fetch's failure.
std::shared_ptr<const boost::json::array> getCachedReleases(const global::Context& ctx);

// The release records of a release API answer, each cut to the release
// and asset keys the site knows; a failure leaves the records decoded
// before it in list. The entity tag of an ETag header value: without weak
// marker and quotes, "" when it has no quotes.
void DecodeReleases(std::string_view body, boost::json::array& list);
std::string parseEtag(std::string_view header);

// Empties the cache (the entity tag stays), as the 300 s task does.
void EmptyReleaseCache();

}  // namespace vyro::docs
