// storage: storage locations (S3 buckets and local directories) — their
// records, API form, connection state and the operations on their content.
//
// Contract: a Location is built by loading (LoadLocations), by
// LocationApiToObject or by hand, then connected with ConnectLocation,
// which opens its bucket and sets Status. Connected locations live in the
// process-wide list (StorageLocations) as shared references and are then
// only read: Put, NewRangeReader, Attributes,
// Delete and the URL operations may run from any thread at once. Callers
// look a location up with ByID, requiring "connected", before they touch
// its content. Saving never changes the caller's settings: a copy is
// encrypted and stored. An S3 secret key is stored only encrypted with
// vyro.encryptionKey. The database operations run on the transaction of
// the context (slot TX).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>

#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "record/record.h"
#include "rowsmith/value.h"
#include "storage/bucket.h"
#include "storage/errors.h"
#include "storage/url_signer.h"

namespace vyro::database {
class Tx;
}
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

  static constexpr auto Fields() {
    using record::Field;
    using T = S3Config;
    return record::Describe(
        Field("Bucket", &T::Bucket).Json("bucket"),
        Field("Endpoint", &T::Endpoint).Json("endpoint"),
        Field("AccessKey", &T::AccessKey).Json("accesskey"),
        Field("SecretKey", &T::SecretKey).Json("secretkey,omitempty"),
        Field("SecretKeyEncrypted", &T::SecretKeyEncrypted).Json("secretkey_encrypted,omitempty"),
        Field("Region", &T::Region).Json("region"), Field("SSL", &T::SSL).Json("ssl"));
  }
  bool operator==(const S3Config&) const = default;
};

struct FileConfig {
  // Relative paths are taken relative to the directory of the executable.
  std::string Dir;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Dir", &FileConfig::Dir).Json("dir"));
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

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("S3", &LocationConfig::S3).Json("s3,omitempty"),
                            Field("File", &LocationConfig::File).Json("file,omitempty"));
  }
  bool operator==(const LocationConfig&) const = default;
};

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

  static constexpr auto Fields() {
    using record::Field;
    using T = LocationApi;
    return record::Describe(
        Field("ID", &T::ID).Json("id"), Field("CreatedAt", &T::CreatedAt).Json("created_at"),
        Field("Name", &T::Name).Json("name"), Field("Kind", &T::Kind).Json("kind"),
        Field("Prefix", &T::Prefix).Json("prefix"), Field("Config", &T::Config).Json("config"),
        Field("AllowPurge", &T::AllowPurge).Json("allow_purge"),
        Field("AllowRedirect", &T::AllowRedirect).Json("allow_redirect"),
        Field("Status", &T::Status).Json("status"),
        Field("StatusMsg", &T::StatusMsg).Json("status_msg"));
  }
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

  // The stored form: the row of "location", the settings as JSON.
  static constexpr auto Fields() {
    using record::Field;
    using T = Location;
    return record::Describe(Field("ID", &T::ID).Column("id,pk,omitempty"),
                            Field("CreatedAt", &T::CreatedAt).Column("created_at"),
                            Field("Name", &T::Name).Column("name"),
                            Field("Kind", &T::Kind).Column("kind"),
                            Field("Prefix", &T::Prefix).Column("prefix"),
                            Field("Config", &T::Config).Column("config,json"),
                            Field("AllowPurge", &T::AllowPurge).Column("allow_purge"),
                            Field("AllowRedirect", &T::AllowRedirect).Column("allow_redirect"));
  }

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
LocationList ConnectStorageLocations(database::Tx& tx);
// The locations of "SELECT * FROM location" with an optional condition,
// their secrets decrypted (failures logged).
LocationList LoadLocations(database::Tx& tx, std::string_view condition,
                           const rowsmith::Args& args);
// Throws ErrLocationNotFound for an unknown id.
std::shared_ptr<Location> LoadLocationById(database::Tx& tx, int64_t id);
// Inserts (id 0) or updates the location with its secret encrypted. The
// caller's record gets the id, the creation time and the stored
// (encrypted) form of the secret; its clear secret stays.
void SaveLocation(database::Tx& tx, Location& location);
void DeleteLocation(database::Tx& tx, const Location& location);
// Opens the bucket (closing an open one first) and updates the status;
// throws unless the status is "connected", keeping bucket and status.
void ConnectLocation(const global::Context& ctx, Location& location);
// The status text of a failed connect or check: the failure's text, except
// for S3 locations, whose failures (the object store's answers) are logged
// and shown as a text of our own.
std::string ShownFailure(const global::Context& ctx, const Location& location,
                         const std::exception& e);
// Deletes every key under the prefix (relative to the location's prefix)
// when the location allows purging.
void PurgeLocation(const global::Context& ctx, Location& location, std::string_view prefix);
// A URL of the backend listener for an exec-server job:
// vyro.execserver.callbackBackendInternalURL with the path, carrying obj,
// the method and an expiry, signed with the URL-signing key like the blob
// URLs of local-directory locations. Throws "vyro.execserver.
// callbackBackendInternalURL is not configured" without a backend URL.
std::string SignedBackendURL(std::string_view path, std::string_view obj, std::string_view method,
                             std::chrono::seconds validity);
// The same URL with `suffix` appended to the backend URL's path, its query
// replaced by `query` (an encoded query, kept unsigned beside the signed
// values) and the expiry second given: URLs made for one object until one
// expiry are all alike.
std::string SignedBackendURLUntil(std::string_view suffix, std::string_view query,
                                  std::string_view obj, std::string_view method,
                                  std::chrono::system_clock::time_point expiry);
// The "obj" of such a URL presented with the method, when its expiry has
// not passed and its signature holds; otherwise throws "retrieving blob
// key from URL: key cannot be retrieved".
std::string BackendURLObject(boost::urls::url_view url, std::string_view method);

// The connected locations of the process, which file storage and delivery
// read on every request while the location endpoints change them. A reader
// takes a snapshot, which never changes; a change edits a copy and
// publishes it in one step, so a reader sees the list before or after a
// change, never half of it. Changes are serialised among themselves.
class LocationRegistry {
 public:
  LocationRegistry();
  LocationRegistry(const LocationRegistry&) = delete;
  LocationRegistry& operator=(const LocationRegistry&) = delete;

  std::shared_ptr<const LocationList> Snapshot() const;
  void Replace(LocationList list);
  // Applies change to a copy of the current list and publishes the copy.
  void Update(const std::function<void(LocationList&)>& change);

 private:
  // Held by writers for a whole change, so that no change is lost.
  std::mutex changeMu_;
  // Held only to copy or swap the pointer (a reader never waits for a
  // change to be made). A plain mutex rather than std::atomic of the
  // shared pointer, whose lock ThreadSanitizer cannot see.
  mutable std::mutex listMu_;
  std::shared_ptr<const LocationList> list_;
};
// The process's one registry; empty until start-up connects the stored
// locations.
LocationRegistry& StorageLocations();

// Closes the buckets of the process's connected locations.
void CloseStorageLocations(const global::Context& ctx);
// A location from its API form; for an existing id the stored secret is
// kept unless a new one is sent (an absent or masked secret keeps it).
std::shared_ptr<Location> LocationApiToObject(database::Tx& tx, const LocationApi& api);

// The save of the location endpoints, in the request's write transaction:
// the posted location (LocationApiToObject) is connected (one that cannot
// be reached keeps its status and is saved all the same) and saved. Once
// the transaction commits it replaces the entries of its id in the process
// list, whose buckets are then closed (a replaced location that was never
// listed leaves the list as it is), or is appended when it is new; a
// rollback closes its bucket and leaves the list untouched. Returns the
// connected location.
std::shared_ptr<Location> SaveListedLocation(database::Tx& tx, const LocationApi& api);
// Deletes the stored location of the id (ErrLocationNotFound without one);
// once the transaction commits, its entries leave the process list, the
// others keeping their order. Its bucket stays open for readers that still
// hold it, and its stored files are not touched.
void DeleteListedLocation(database::Tx& tx, int64_t id);

}  // namespace vyro::storage
