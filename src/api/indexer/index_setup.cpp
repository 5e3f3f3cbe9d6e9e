// Index creation with settings and mappings, index deletion, and the walk
// over a mapping.
#include <string>

#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "elastic/transport.h"
#include "json/util.h"

namespace vyro::indexer {

namespace {

// One attempt is an existence check followed by a create. If another process creates the index
// between the two, the create of attempt 1 is refused and the check of attempt 2 finds the index,
// which ends the setup normally.
constexpr int kCreateAttempts = 2;

// One path vector serves the whole walk: a node is pushed before its visit and popped after its
// subtree, so the last item is the node being visited. A field "title" with the sub-field "raw" is
// visited with the paths [title] and then [title, raw]. The items point into the caller's map,
// which must not change during the walk.
void CrawlInto(const FieldMappingMap& map, FieldMappingPath& path,
               const std::function<void(const FieldMappingPath&, const FieldMapping&)>& visit) {
  for (const auto& [name, node] : map) {
    path.push_back({name, &node});
    visit(path, node);
    CrawlInto(node.SubFields, path, visit);
    CrawlInto(node.Properties, path, visit);
    path.pop_back();
  }
}

}  // namespace

// Siblings come in ascending order of their names, as the map keeps them; an empty map makes no
// call.
void Crawl(const FieldMappingMap& map,
           const std::function<void(const FieldMappingPath&, const FieldMapping&)>& visit) {
  FieldMappingPath path;
  CrawlInto(map, path, visit);
}

void ESClient::SetupIndex(const global::Context& ctx, std::string_view index,
                          const IndexSettings& settings) const {
  const logging::Logger& log = global::Log(ctx);
  log.Debug().Msgf("SetupIndex: %q...", index);
  const std::string target = IndexPath(index);
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    log.Debug().Msgf("Attempting to create index, first we check if it is already there. Try #%d",
                     attempt);
    // A request that throws leaves SetupIndex at once; only a create that was answered with
    // another status than 200 leads to a second attempt.
    const elastic::Reply head =
        base::WithContext(base::Sprintf("Unable to check exists for %q", index), [&] {
          if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
          return Request(ctx, "HEAD", target + "?human=true", "");
        });
    if (head.status == 200) {
      log.Debug().Msgf("Index %q exists. Not creating, not updating.", index);
      return;
    }
    // Only 404 proves that the index is missing. With any other status, 503 for example, nothing
    // is created.
    if (head.status != 404) {
      throw base::Error(
          base::Sprintf("Unable to check exists for %q, status code %d", index, head.status));
    }
    log.Debug().Msgf("Index %q does not exists. Creating...", index);
    const elastic::Reply put =
        base::WithContext(base::Sprintf("Unable to create index %q", index), [&] {
          if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
          return Request(ctx, "PUT", target, ::json::JsonString(settings));
        });
    if (put.status == 200) {
      log.Info().Msgf("Index: %q created.", index);
      return;
    }
    // The engine's reason goes to the log only: the exception after the last attempt gives just
    // the number of tries.
    log.Error().Err(NewErrorResponse(put.body).Error()).Msgf("Unable to create index %q", index);
  }
  throw base::Error(base::Sprintf("giving up to create index, tried %d times", kCreateAttempts));
}

// A missing index counts as purged. Every status of the check other than 404 goes on to the
// DELETE, whose answer decides.
void ESClient::PurgeIndex(const global::Context& ctx, std::string_view index) const {
  const logging::Logger& log = global::Log(ctx);
  const std::string target = IndexPath(index);
  if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
  const elastic::Reply head = Request(ctx, "HEAD", target + "?human=true", "");
  if (head.status == 404) {
    log.Info().Msgf("Index: %q does not exists, no need to purge.", index);
    return;
  }
  const elastic::Reply del = base::WithContext("Unable to delete index",
                                               [&] { return Request(ctx, "DELETE", target, ""); });
  if (del.status == 200) {
    log.Info().Msgf("Index %q deleted", index);
    return;
  }
  throw base::Wrap(NewErrorResponse(del.body).Error(), "Unable to delete index");
}

}  // namespace vyro::indexer
