// storage: storage locations (S3 buckets and local directories) — their
// records, API form, connection state and the operations on their content.
//
// Contract: a Location is built by loading (LoadLocations), by
// LocationApiToObject or by hand, then connected with ConnectLocation,
// which opens its bucket and sets Status. Connected locations live in the
// process-wide list (global::Global::StorageLocations) as shared
// references and are then only read: Put, NewRangeReader, Attributes,
// Delete and the URL operations may run from any thread at once. Callers
// look a location up with ByID, requiring "connected", before they touch
// its content. Saving never changes the caller's settings: a copy is
// encrypted and stored. An S3 secret key is stored only encrypted with
// vyro.encryptionKey. The database operations run on the transaction of
// the context (slot TX).
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url_view.hpp>

#include "json/codec.h"
#include "core/global/context.h"
#include "rowsmith/table.h"
#include "rowsmith/value.h"
#include "storage/bucket.h"
#include "storage/errors.h"
#include "storage/url_signer.h"

namespace vyro::storage {

// Connection states of a location (LocStatus); empty: never connected.
using LocStatus = std::string;
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusNotAccessible = "not accessible";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusClosed = "closed";

// What the API shows instead of a secret: five stars when it is stored
// encrypted, three when it is held in clear. Sent back, either means
// "unchanged".
inline constexpr std::string_view kMaskedEncrypted = "*****";
inline constexpr std::string_view kMaskedClear = "***";

struct S3Config {
  std::string Bucket;
  std::string Endpoint;  // host[:port] of the object store
  std::string AccessKey;
  std::string SecretKey;           // in clear, in memory only
  std::string SecretKeyEncrypted;  // the stored form (AES-GCM, Base64)
  std::string Region;
  bool SSL = false;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("bucket", &S3Config::Bucket),
                      Field("endpoint", &S3Config::Endpoint),
                      Field("accesskey", &S3Config::AccessKey),
                      Field("secretkey", &S3Config::SecretKey, kOmitEmpty),
                      Field("secretkey_encrypted", &S3Config::SecretKeyEncrypted, kOmitEmpty),
                      Field("region", &S3Config::Region),
                      Field("ssl", &S3Config::SSL)};
  }
  bool operator==(const S3Config&) const = default;
};

struct FileConfig {
  // Relative paths are taken relative to the directory of the executable.
  std::string Dir;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("dir", &FileConfig::Dir)};
  }
  bool operator==(const FileConfig&) const = default;
};

// The settings of a location. Value semantics: copies never share parts.
struct LocationConfig {
  std::optional<S3Config> S3;
  std::optional<FileConfig> File;

  LocationConfig Copy() const { return *this; }
  // Masks the secret: "*****" when an encrypted form is held (which is then
  // emptied), else "***" for a clear one.
  void RemoveSensitiveInformation();
  // SecretKeyEncrypted = encryption of SecretKey with key, and SecretKey
  // emptied; nothing to do without an S3 secret. An empty key with a secret
  // to protect throws: the secret is never stored in clear. Throws "Unable
  // to encrypt location s3 key: ..." with the settings unchanged.
  void EncryptSensitiveInformation(const global::Context& ctx, std::string_view key);
  // SecretKey = decryption of SecretKeyEncrypted (kept); on failure throws
  // "Unable to decrypt location s3 key: ..." and SecretKey holds the
  // encrypted text.
  void DecryptSensitiveInformation(const global::Context& ctx, std::string_view key);

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::tuple{Field("s3", &LocationConfig::S3, kOmitEmpty),
                      Field("file", &LocationConfig::File, kOmitEmpty)};
  }
  bool operator==(const LocationConfig&) const = default;
};

// Stored as JSON in the column "config".
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const LocationConfig& c);
LocationConfig tag_invoke(boost::json::value_to_tag<LocationConfig>, const boost::json::value& v);

// The API form of a location.
struct LocationApi {
  int64_t ID = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  std::string Name;
  std::string Kind;
  std::string Prefix;
  LocationConfig Config;
  bool AllowPurge = false;
  bool AllowRedirect = false;
  LocStatus Status;
  std::string StatusMsg;

  // Keys "id", "created_at" (RFC 3339, UTC), "name", "kind", "prefix",
  // "config", "allow_purge", "allow_redirect", "status", "status_msg".
  boost::json::value ToJson() const;
  static LocationApi FromJson(const boost::json::value& v);
};

class Location;
using LocationList = std::vector<std::shared_ptr<Location>>;

class Location {
 public:
  int64_t ID = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  std::string Name;
  std::string Kind;  // "s3" or "file"
  std::string Prefix;
  LocationConfig Config;
  bool AllowPurge = false;
  bool AllowRedirect = false;
  // Not stored.
  LocStatus Status;
  std::string StatusMsg;
  std::shared_ptr<Bucket> BlobBucket;
  std::shared_ptr<const storage::UrlSigner> UrlSigner;
  // The stored location that an API form updates.
  std::shared_ptr<const Location> CurrentLocation;

  static const rowsmith::Table<Location>& Columns();

  // The API form with a masked copy of the settings.
  LocationApi ObjectToApi() const;

  // Status from the bucket: none "closed" (message emptied); a failing
  // reachability test "error" with its text; else "connected" or "not
  // accessible".
  void UpdateStatus(const global::Context& ctx);

  // Stores the stream under the key with the metadata (whose values get
  // every run of white space as one blank, plus "AddedAt"), reading the
  // stream to its end in every case. Returns the MIME type detected from
  // the first bytes. A failed copy discards what was written.
  std::string Put(const global::Context& ctx, std::string_view key, std::istream& in,
                  const std::map<std::string, std::string>* metadata);
  std::unique_ptr<Reader> NewRangeReader(const global::Context& ctx, std::string_view key,
                                         int64_t offset, int64_t length,
                                         const ReaderOptions& options = {});
  BlobAttributes Attributes(const global::Context& ctx, std::string_view key);
  // A missing key is a success.
  void Delete(const global::Context& ctx, std::string_view key);
  std::string GetURL(const global::Context& ctx, std::string_view key,
                     std::chrono::seconds validity);
  std::string PutURL(const global::Context& ctx, std::string_view key,
                     std::chrono::seconds validity);
  // The key (without the prefix) of a signed URL of this location presented
  // with the method; throws "retrieving blob key from URL: key cannot be
  // retrieved" for any URL that does not hold.
  std::string KeyFromURL(const global::Context& ctx, boost::urls::url_view url,
                         std::string_view method) const;
  // A new random key: the UUID for "s3"; for "file" the UUID cut into 18
  // levels of two characters followed by the UUID.
  std::string NewKey() const;
  void Close(const global::Context& ctx);
};

std::vector<LocationApi> ObjectToApi(const LocationList& list);
// The location with the id; with a required status, it must have it.
std::shared_ptr<Location> ByID(const LocationList& list, int64_t id,
                               std::string_view requiredStatus);
std::shared_ptr<Location> ByName(const LocationList& list, std::string_view name);

// Loads all locations, connects each where possible (failures are logged
// and the location keeps the status it got) and returns them.
LocationList ConnectStorageLocations(const global::Context& ctx);
// The locations of "SELECT * FROM location" with an optional condition,
// their secrets decrypted (failures logged).
LocationList LoadLocations(const global::Context& ctx, std::string_view condition,
                           const rowsmith::Args& args);
// Throws ErrLocationNotFound for an unknown id.
std::shared_ptr<Location> LoadLocationById(const global::Context& ctx, int64_t id);
// Inserts (id 0) or updates the location with its secret encrypted. The
// caller's record gets the id, the creation time and the stored
// (encrypted) form of the secret; its clear secret stays.
void SaveLocation(const global::Context& ctx, Location& location);
void DeleteLocation(const global::Context& ctx, const Location& location);
// Opens the bucket (closing an open one first) and updates the status;
// throws unless the status is "connected", keeping bucket and status.
void ConnectLocation(const global::Context& ctx, Location& location);
// Deletes every key under the prefix (relative to the location's prefix)
// when the location allows purging.
void PurgeLocation(const global::Context& ctx, Location& location, std::string_view prefix);
// The connected locations of the process (global::G().Find).
inline const global::Key<LocationList> kStorageLocationsKey{"StorageLocations"};

// Closes the buckets of the process's connected locations.
void CloseStorageLocations(const global::Context& ctx);
// A location from its API form; for an existing id the stored secret is
// kept unless a new one is sent (an absent or masked secret keeps it).
std::shared_ptr<Location> LocationApiToObject(const global::Context& ctx, const LocationApi& api);

}  // namespace vyro::storage
