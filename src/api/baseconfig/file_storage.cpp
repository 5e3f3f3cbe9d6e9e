// The storage side of a file record: its class, a new storage key and the
// signed URLs of its bytes.
#include <chrono>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "crypto/uuid.h"
#include "db/systemconfig/systemconfig.h"
#include "storage/location.h"

namespace vyro::baseconfig {
namespace {

// The returned shared_ptr keeps the location alive even if the global set is replaced meanwhile.
// An unknown id or a status other than connected makes ByID throw, so callers use the result
// without a null check.
std::shared_ptr<storage::Location> ConnectedLocation(int64_t id) {
  const auto locations = storage::StorageLocations().Snapshot();
  return storage::ByID(*locations, id, storage::kStatusConnected);
}

}  // namespace

std::string CompileClass(const global::Context& ctx, std::string_view filename) {
  const BaseConfig* bc = ctx.Find(kBaseConfigKey);
  if (bc == nullptr || !bc->ProduceConfigCompiled) return "unknown";
  return bc->ProduceConfigCompiled->ClassExtension(filename).Class;
}

std::pair<std::shared_ptr<storage::Location>, std::string> BaseConfig::NewLocationKey(
    const global::Context& ctx, std::string_view storageLocation, int64_t fileId) const {
  const std::string name(storageLocation);
  auto it = DefaultLocations.find(name);
  // An id of 0 counts as not configured and gives the same error as a missing name.
  if (it == DefaultLocations.end() || it->second == 0) {
    throw base::Error(base::Sprintf("NewLocationKey: No location configured for %q", name));
  }
  std::shared_ptr<storage::Location> location =
      base::WithContext(base::Sprintf("NewLocationKey: Location %q not found", name),
                        [&] { return ConnectedLocation(it->second); });
  const std::string uuid =
      base::WithContext("NewLocationKey: Unable to produce UUID", [] { return crypto::NewUUID(); });
  std::string tail = uuid;
  if (fileId > 0) {
    // Integer division groups the keys by million and by thousand: file 123456789 gets
    // "123/123456000/123456789-<uuid>". Ids of zero or below keep the bare UUID.
    tail = base::Sprintf("%d/%d/%d-%s", fileId / 1000000, (fileId / 1000) * 1000, fileId, uuid);
  }
  const std::string& instance = ctx.Get(systemconfig::kSystemConfigKey).UUID;
  return {location, "vyro-" + instance + "/" + name + "/" + tail};
}

std::string File::PUTUrl(const global::Context& ctx, std::chrono::seconds lifetime) const {
  // Both the id and the key are needed; a remote URL is no substitute here, unlike in GETUrl.
  if (!LocationID || LocationKey.empty()) {
    throw base::Error("Put is only available for storage based files");
  }
  return ConnectedLocation(*LocationID)->PutURL(ctx, LocationKey, lifetime);
}

std::string File::GETUrl(const global::Context& ctx) const {
  // Stored bytes take precedence over a remote URL, which is returned as it is, unsigned. A
  // location that cannot be used throws and does not fall back to the remote URL.
  if (LocationID && !LocationKey.empty()) {
    return ConnectedLocation(*LocationID)->GetURL(ctx, LocationKey, std::chrono::hours(1));
  }
  if (RemoteUrl && !RemoteUrl->Value().empty()) return RemoteUrl->Value();
  throw base::Error(base::Sprintf("Location not set in file %d", Id));
}

}  // namespace vyro::baseconfig
