/*
 * Walks an object type by offset in one loop, handing each loaded bucket to the page callback
 * before the next request goes out. Page size, offset and time-out count carry over between turns.
 * Only the load sits inside the try block, so an exception from either callback passes straight to
 * the caller.
 */
#include "cmd/buckets.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::cmd {

void workOnBuckets(const client::Connection& c, const datamodel::Table& table, bool allVersions,
                   const global::Context& ctx,
                   const std::function<void(client::Bucket&, int64_t offset)>& page,
                   const std::function<void(int64_t offset)>& before, int64_t startOffset,
                   int64_t pageSize, int64_t limit) {
  const logging::Logger& log = global::Log(ctx);
  int64_t size = pageSize;
  int64_t offset = startOffset;
  int timeoutRetries = 0;
  while (true) {
    int64_t asked = size;
    // With limit 250 and pages of 100, offsets 0 and 100 ask for 100, and offset 200 asks for 50.
    if (limit > 0 && offset + size > limit) asked = limit - offset;
    if (asked <= 0) return;
    if (before) before(offset);
    client::Bucket bucket;
    const auto started = std::chrono::steady_clock::now();
    try {
      bucket.Load(ctx, c, table.Name, offset, asked, allVersions);
    } catch (const std::exception& e) {
      const std::string why = e.what();
      if (why.find("error.user.object_not_found") != std::string::npos) {
        log.Warn().Msg("Copy: Skipping objecttype. Received error.user.object_not_found error.");
        return;
      }
      // Counts time-outs in a row, since a successful load resets the count; the sixth is
      // rethrown.
      if (client::IsTimeout(e) && timeoutRetries < kTimeoutRetries) {
        ++timeoutRetries;
        log.Warn().Msg("Timeout occurred while requesting. We set limit to 1 and continue.");
        size = 1;
        // The offset is unchanged, so before is called again with the same value.
        continue;
      }
      log.Error().Msgf("Problem loading bucket: %s", why);
      throw;
    }
    timeoutRetries = 0;
    const auto took = std::chrono::steady_clock::now() - started;
    if (took < std::chrono::seconds(60) && size < pageSize) {
      // After a drop to 1 with pageSize 100, quick loads give 5, 25, then 100 instead of 125.
      const int64_t grown = std::min(size * 5, pageSize);
      log.Info().Msgf("Request took %s: Adjusting chunk size from %d to: %d.",
                      base::FormatDuration(took), size, grown);
      size = grown;
    }
    const auto got = static_cast<int64_t>(bucket.ObjectList.size());
    if (got == 0) {
      if (offset == 0) log.Warn().Msg("Objecttype has no objects, skipping.");
      return;
    }
    page(bucket, offset);
    if (limit > 0 && offset + got >= limit) return;
    // With allVersions a short page does not end the walk; it goes on to an empty page or the
    // limit.
    if (got < asked && !allVersions) return;
    offset += asked;
  }
}

}  // namespace vyro::cmd
