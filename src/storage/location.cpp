/*
 * Opens storage locations as buckets, passes blob reads, writes and signed URLs through to them,
 * and keeps their settings in the "location" table. A row is loaded, its secret decrypted and its
 * bucket opened by ConnectLocation; blob calls made before that throw. Saving goes the other way:
 * the secret is encrypted in a copy, and the copy is written. The connected locations stand in one
 * list per process, which is replaced as a whole and read through snapshots; saves and deletes
 * change it only after their transaction has committed. File locations and the job URLs of the
 * backend take their signing key from the same setting, with a key made by the process as
 * fallback.
 */
#include "storage/location.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/config/sections.h"
#include "core/database/db.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/crypto.h"
#include "crypto/uuid.h"
#include "json/json.h"
#include "mime/mime.h"
#include "rowsmith/rowsmith.h"
#include "storage/file_bucket.h"
#include "storage/s3_bucket.h"

namespace vyro::storage {

using base::Sprintf;

namespace {

// Recognises the placeholders that RemoveSensitiveInformation puts in place of a secret. A form
// that is sent back unchanged carries one of them, and it must not be stored as a new secret.
bool IsMasked(std::string_view secret) {
  return secret == kMaskedClear || secret == kMaskedEncrypted;
}

// Every run of white space as one blank (metadata travels in HTTP headers).
std::string OneLine(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Carries over from one character to the next, so "a \r\n b" becomes "a b". White space at the
  // start or end shrinks to one blank but is not removed.
  bool inSpace = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!inSpace) out.push_back(' ');
      inSpace = true;
    } else {
      out.push_back(c);
      inSpace = false;
    }
  }
  return out;
}

// The key of local-directory URLs when vyro.urlSigningKey is empty: made
// once per process, so such URLs die with the process and do not work on
// other processes.
const std::string& ProcessSigningKey() {
  // A local static is initialised once even when several threads come here first. If the
  // initialisation throws, the next call tries again.
  static const std::string key = [] {
    std::string k(32, '\0');
    // Only a return value of 1 means that the buffer was filled with random bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size())) != 1) {
      throw base::Panic("Unable to make a random URL signing key");
    }
    return k;
  }();
  return key;
}

// The key of the job URLs of the backend: the configured one, else this
// process's.
const std::string& BackendSigningKey() {
  const std::string& configured = global::G().Config.Vyro.URLSigningKey;
  // Both strings outlive the call, one in the global configuration and one as a static, so a
  // reference can be returned.
  return configured.empty() ? ProcessSigningKey() : configured;
}

// Go's url.PathEscape.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // isalnum is defined only for values of unsigned char, and a plain char may be negative. A
    // slash is escaped too, so a name stays one path segment: "a b/c" becomes "a%20b%2Fc".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+,:;=@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Relative directories of file locations are resolved against this one, so they do not depend on
// the working directory. The link read here is provided by Linux.
std::string ExecutableDir() {
  try {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw base::Error(ec.message());
    return exe.parent_path().string();
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to get path of executable");
  }
}

// Gives the bucket calls a readable error instead of a null dereference when ConnectLocation has
// not run or has failed before it set a bucket.
Bucket& OpenBucket(const Location& loc) {
  if (!loc.BlobBucket) {
    throw base::Error(Sprintf("Location %q has no open bucket", loc.Name));
  }
  return *loc.BlobBucket;
}

}  // namespace

// --- settings -------------------------------------------------------------

void LocationConfig::RemoveSensitiveInformation() {
  // Meant for a copy that leaves the process, since the secret is lost afterwards. A loaded or
  // saved location can hold both forms; the encrypted one then decides which mask is shown. With
  // no secret at all both fields stay empty, so the reader can tell that none is set.
  if (!S3) return;
  if (!S3->SecretKeyEncrypted.empty()) {
    S3->SecretKey = std::string(kMaskedEncrypted);
    S3->SecretKeyEncrypted.clear();
  } else if (!S3->SecretKey.empty()) {
    S3->SecretKey = std::string(kMaskedClear);
  }
}

// On success only the encrypted form is left. Without a clear secret nothing happens, and no key
// is needed then. A clear secret without a key throws, which stops SaveLocation before it writes
// the row.
void LocationConfig::EncryptSensitiveInformation(const global::Context&, std::string_view key) {
  if (!S3 || S3->SecretKey.empty()) return;
  if (key.empty()) {
    throw base::Error(
        "Unable to encrypt location s3 key: vyro.encryptionKey is not set, and the s3 secret key "
        "is "
        "stored only encrypted");
  }
  try {
    S3->SecretKeyEncrypted = crypto::EncryptAES(S3->SecretKey, key);
  } catch (const std::exception& e) {
    // An encrypted form from an earlier secret must not survive next to the new clear one.
    S3->SecretKeyEncrypted.clear();
    throw base::Wrap(e, "Unable to encrypt location s3 key");
  }
  S3->SecretKey.clear();
}

// The encrypted form stays beside the clear one, which lets RemoveSensitiveInformation report the
// secret as stored encrypted. A location without an encrypted form keeps its clear field as it is.
void LocationConfig::DecryptSensitiveInformation(const global::Context&, std::string_view key) {
  if (!S3 || S3->SecretKeyEncrypted.empty()) return;
  try {
    S3->SecretKey = crypto::DecryptAES(S3->SecretKeyEncrypted, key);
  } catch (const std::exception& e) {
    S3->SecretKey = S3->SecretKeyEncrypted;
    throw base::Wrap(e, "Unable to decrypt location s3 key");
  }
}

LocationApi Location::ObjectToApi() const {
  LocationApi a;
  a.ID = ID;
  a.CreatedAt = CreatedAt;
  a.Name = Name;
  a.Kind = Kind;
  a.Prefix = Prefix;
  a.Config = Config.Copy();
  // Masks the copy only; this location still needs its secret to connect again.
  a.Config.RemoveSensitiveInformation();
  a.AllowPurge = AllowPurge;
  a.AllowRedirect = AllowRedirect;
  a.Status = Status;
  a.StatusMsg = StatusMsg;
  return a;
}

// Asks the bucket now instead of trusting the last result. No bucket gives closed, the answer kYes
// gives connected, any other answer gives not accessible, and an exception becomes the error
// status with a message.
void Location::UpdateStatus(const global::Context& ctx) {
  if (!BlobBucket) {
    Status = std::string(kStatusClosed);
    StatusMsg.clear();
    return;
  }
  try {
    Status = std::string(BlobBucket->IsAccessible() == Accessible::kYes ? kStatusConnected
                                                                        : kStatusNotAccessible);
  } catch (const std::exception& e) {
    Status = std::string(kStatusError);
    StatusMsg = ShownFailure(ctx, *this, e);
  }
}

std::string ShownFailure(const global::Context& ctx, const Location& location,
                         const std::exception& e) {
  // Errors of the other kinds are shown with their own text.
  if (location.Kind != "s3") return e.what();
  // The object store's answer is its own text: it stays in the log.
  global::Log(ctx).Warn().Err(e).Msgf("Storage location %q: bucket check failed", location.Name);
  return "the bucket could not be reached (the server log has the details)";
}

// Copies the rest of the input into a new object and returns the MIME type detected from its
// content. The steps depend on each other: the length is measured first, then the detection reads
// from the stream, then the copy runs from the replayed stream.
std::string Location::Put(const global::Context& ctx, std::string_view key, std::istream& in,
                          const std::map<std::string, std::string>* metadata) {
  (void)ctx;
  // Whatever is left of the input is consumed on every way out, so that a
  // request body is never left half read.
  struct Drain {
    std::istream& in;
    // Declared before all else in Put, so it runs last, also when an exception passes through. The
    // destructor swallows errors, because a second exception during unwinding would end the
    // process.
    ~Drain() {
      try {
        in.ignore(std::numeric_limits<std::streamsize>::max());
      } catch (...) {
      }
    }
  } drain{in};

  std::map<std::string, std::string> meta;
  if (metadata != nullptr) meta = *metadata;
  // Replaces an "AddedAt" given by the caller; the caller's own map is not changed.
  meta["AddedAt"] = base::FormatRecordTime(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

  // A stream that can tell its length (a file) lets an S3 bucket stream it
  // in one PUT.
  int64_t size = -1;
  // Measures from the current position to the end and then goes back: a file of 100 bytes with 10
  // already read gives 90. A stream that cannot seek leaves the size at -1, for unknown.
  if (std::streambuf* sb = in.rdbuf(); sb != nullptr) {
    const std::streampos at = sb->pubseekoff(0, std::ios::cur, std::ios::in);
    if (at != std::streampos(-1)) {
      const std::streampos end = sb->pubseekoff(0, std::ios::end, std::ios::in);
      if (end != std::streampos(-1) && sb->pubseekpos(at, std::ios::in) == at) {
        size = static_cast<int64_t>(end - at);
      }
    }
  }

  // Detection takes bytes from the input. They are given back by detected.Replay, so the copy
  // below must read from that and not from the input itself.
  mime::MimeDetection detected;
  base::WithContext("Upload reading mime type", [&] { detected = mime::MimeTypeReader(in); });
  for (auto& [k, v] : meta) v = OneLine(v);

  // Blocks of 1 MiB: large enough that the file bucket digests each beside
  // its write with few hand-overs, small enough that the two stay in the
  // cache between the read, the digest and the write (with 4 MiB blocks the
  // copies out of and into the page cache cost several times as much). Two
  // blocks take turns, so that the next is read while the writer may still
  // be busy with the last (so they are made before the writer and outlive
  // it).
  constexpr size_t kBlock = 1 << 20;
  std::vector<char> bufs[2] = {std::vector<char>(kBlock), std::vector<char>(kBlock)};
  std::unique_ptr<Writer> w =
      OpenBucket(*this).NewWriter(key, WriterOptions{std::move(meta), size});
  try {
    std::istream& src = *detected.Replay;
    // The last read normally comes up short and sets the end and fail flags, which ends the loop
    // after its bytes were written. An input of 2.5 MiB gives writes of 1, 1 and 0.5 MiB; one of
    // exactly 2 MiB ends with a read of nothing, which is not written.
    for (int turn = 0; src; turn ^= 1) {
      std::vector<char>& buf = bufs[turn];
      src.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::streamsize n = src.gcount();
      if (n > 0) w->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    // Reaching the end also sets the fail flag, so only the bad flag marks a broken read.
    if (src.bad()) throw base::Error("Upload reading stream failed");
  } catch (...) {
    // A failed copy must not leave a truncated object under the key.
    w->Abort();
    throw;
  }
  // Completes the object, so it comes only after the whole input has been copied.
  w->Close();
  return detected.MimeType;
}

std::unique_ptr<Reader> Location::NewRangeReader(const global::Context&, std::string_view key,
                                                 int64_t offset, int64_t length,
                                                 const ReaderOptions& options) {
  return OpenBucket(*this).NewRangeReader(key, offset, length, options);
}

BlobAttributes Location::Attributes(const global::Context&, std::string_view key) {
  return OpenBucket(*this).Attributes(key);
}

void Location::Delete(const global::Context&, std::string_view key) {
  Bucket& b = OpenBucket(*this);
  // A missing key counts as deleted, so callers may repeat a delete.
  if (!b.Exists(key)) return;
  b.Delete(key);
}

std::string Location::GetURL(const global::Context&, std::string_view key,
                             std::chrono::seconds validity) {
  return OpenBucket(*this).SignedURL(key, "GET", validity);
}

std::string Location::PutURL(const global::Context&, std::string_view key,
                             std::chrono::seconds validity) {
  return OpenBucket(*this).SignedURL(key, "PUT", validity);
}

// The way back from GetURL and PutURL to a key. With the prefix "docs/", a URL that was signed for
// "docs/a/b" gives "a/b", the form that the other methods here expect.
std::string Location::KeyFromURL(const global::Context&, boost::urls::url_view url,
                                 std::string_view method) const {
  static constexpr std::string_view kRefused =
      "retrieving blob key from URL: key cannot be retrieved";
  // ConnectLocation makes a signer only for kind "file", so an s3 location is refused here.
  if (!UrlSigner) throw base::Error(std::string(kRefused));
  std::string key = UrlSigner->KeyFromURL(url, method);
  if (!Prefix.empty()) {
    // Every location signs with the same key: a URL of another location
    // must not reach this location's keys.
    if (!key.starts_with(Prefix)) throw base::Error(std::string(kRefused));
    if (Prefix.size() < key.size()) key.erase(0, Prefix.size());
  }
  return key;
}

// File locations get a path that spreads the files over many directories: a UUID text beginning
// with 0a1b2c gives 0a/1b/2c/ and so on, with the whole UUID as the file name. Other kinds use the
// plain UUID.
std::string Location::NewKey() const {
  std::string uuid;
  base::WithContext("NewLocationKey: Unable to produce UUID", [&] { uuid = crypto::NewUUID(); });
  if (Kind != "file") return uuid;
  std::string key;
  key.reserve(uuid.size() * 2 + 1);
  for (size_t i = 0; i < uuid.size(); i += 2) {
    key.append(uuid, i, 2);
    key.push_back('/');
  }
  return key + uuid;
}

// The pointer stays set, so a later UpdateStatus reports the error of the closed bucket and not
// the closed status. Only ConnectLocation gives the location a new bucket.
void Location::Close(const global::Context&) {
  if (BlobBucket) BlobBucket->Close();
}

// --- lists ----------------------------------------------------------------

std::vector<LocationApi> ObjectToApi(const LocationList& list) {
  std::vector<LocationApi> out;
  out.reserve(list.size());
  for (const auto& l : list) out.push_back(l->ObjectToApi());
  return out;
}

// An empty requiredStatus accepts any status. The status compared is the one last recorded; the
// bucket is not asked again. The result keeps the location alive after it has left the list,
// though its bucket may be closed by then.
std::shared_ptr<Location> ByID(const LocationList& list, int64_t id,
                               std::string_view requiredStatus) {
  for (const auto& l : list) {
    if (l->ID != id) continue;
    if (!requiredStatus.empty() && l->Status != requiredStatus) {
      throw base::Error(Sprintf("Location %q[%d] has status %q but needs to be in %q", l->Name,
                                l->ID, l->Status, std::string(requiredStatus)));
    }
    return l;
  }
  throw base::Error(Sprintf("Location %d not found", id));
}

// The first match wins if a name occurs twice.
std::shared_ptr<Location> ByName(const LocationList& list, std::string_view name) {
  for (const auto& l : list) {
    if (l->Name == name) return l;
  }
  throw base::Error(Sprintf("Location %q not found", std::string(name)));
}

// --- stored locations -----------------------------------------------------

LocationList ConnectStorageLocations(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  LocationList list = LoadLocations(tx, "", {});
  for (const auto& l : list) {
    // Each location is tried on its own: one that fails is logged and stays in the returned list,
    // and the rest are still connected.
    try {
      ConnectLocation(ctx, *l);
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msgf("Connect storage %q failed", l->Name);
    }
  }
  return list;
}

// The condition is pasted into the statement as SQL, so it must be fixed text with "?" for values,
// and the values go into args.
LocationList LoadLocations(database::Tx& tx, std::string_view condition,
                           const rowsmith::Args& args) {
  const global::Context& ctx = tx.Ctx();
  std::string stmt = "SELECT * FROM \"location\"";
  if (!condition.empty()) {
    stmt += " WHERE ";
    stmt += condition;
  }
  std::vector<Location> rows;
  try {
    tx.Query(rows, stmt, args);
  } catch (const std::exception& e) {
    // No matching row is a normal outcome and gives an empty list; other errors go to the caller.
    if (!rowsmith::IsEmptyResult(e)) throw;
  }
  const std::string& key = global::G().Config.Vyro.EncryptionKey;
  LocationList list;
  list.reserve(rows.size());
  for (auto& r : rows) {
    try {
      r.Config.DecryptSensitiveInformation(ctx, key);
    } catch (const std::exception& e) {
      // A secret that cannot be decrypted is logged and its location still returned, so one such
      // row does not hide the others.
      global::Log(ctx).Error().Msg(e.what());
    }
    list.push_back(std::make_shared<Location>(std::move(r)));
  }
  return list;
}

std::shared_ptr<Location> LoadLocationById(database::Tx& tx, int64_t id) {
  LocationList list = LoadLocations(tx, "id = ?", {rowsmith::Value(id)});
  // Callers never get a null pointer: an unknown id throws.
  if (list.empty()) throw ErrLocationNotFound().LocationID(id);
  return list.front();
}

void SaveLocation(database::Tx& tx, Location& location) {
  const global::Context& ctx = tx.Ctx();
  if (location.Name.empty()) throw ErrLocationNameRequired();
  // Only a new location without a time gets the present one, in whole seconds; a replacement
  // brings its old time along.
  if (location.ID == 0 && location.CreatedAt == std::chrono::system_clock::time_point{}) {
    location.CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  // The stored copy: only its settings are encrypted, the caller keeps the
  // clear secret it needs to connect.
  Location stored;
  stored.ID = location.ID;
  stored.CreatedAt = location.CreatedAt;
  stored.Name = location.Name;
  stored.Kind = location.Kind;
  stored.Prefix = location.Prefix;
  stored.Config = location.Config.Copy();
  stored.AllowPurge = location.AllowPurge;
  stored.AllowRedirect = location.AllowRedirect;
  // Must come before the write. It throws when a clear secret cannot be encrypted, so that secret
  // does not reach the table.
  stored.Config.EncryptSensitiveInformation(ctx, global::G().Config.Vyro.EncryptionKey);
  base::WithContext(Sprintf("Unable to save location %q", location.Name),
                    [&] { tx.Save("location", rowsmith::Records(stored)); });
  // A new row gets its id while it is saved. It is handed back so that the object listed after the
  // commit carries it.
  location.ID = stored.ID;
  if (location.Config.S3 && stored.Config.S3) {
    // Gives the caller the stored encrypted form as well, so that ObjectToApi masks the secret as
    // encrypted.
    location.Config.S3->SecretKeyEncrypted = stored.Config.S3->SecretKeyEncrypted;
  }
  global::Log(ctx).Debug().Msgf("Location %q saved", location.Name);
}

// Removes the row only; the list and the objects in the bucket are left alone.
void DeleteLocation(database::Tx& tx, const Location& location) {
  tx.Exec("DELETE FROM \"location\" WHERE \"id\" = ?", {rowsmith::Value(location.ID)});
}

// Opens the bucket for the location's kind and checks that it answers. It throws on every failure,
// but only some failures also set the status, so callers that show one must fill it in themselves,
// as SaveListedLocation does.
void ConnectLocation(const global::Context& ctx, Location& location) {
  // A former bucket is closed and dropped first, and errors from closing it are ignored. If
  // opening fails below, the location has no bucket instead of an outdated one.
  if (location.BlobBucket) {
    try {
      location.BlobBucket->Close();
    } catch (...) {
    }
    location.BlobBucket.reset();
  }
  const config::Config& cfg = global::G().Config;
  std::shared_ptr<Bucket> bucket;
  if (location.Kind == "s3") {
    base::WithContext(Sprintf("Unable to open %q bucket", location.Kind), [&] {
      if (!location.Config.S3) throw base::Error("the location has no s3 settings");
      const S3Config& s3 = *location.Config.S3;
      // Path style puts the bucket name into the URL path and not into the host name, so the
      // endpoint needs no host name for every bucket.
      bucket = OpenS3Bucket(S3BucketOptions{.Bucket = s3.Bucket,
                                            .Endpoint = s3.Endpoint,
                                            .AccessKey = s3.AccessKey,
                                            .SecretKey = s3.SecretKey,
                                            .Region = s3.Region,
                                            .SSL = s3.SSL,
                                            .PathStyle = true});
    });
  } else if (location.Kind == "file") {
    const auto& base =
        cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed;
    if (!base) {
      location.UrlSigner.reset();
      // Set before the throw, so SaveListedLocation finds a status and keeps this message.
      location.Status = std::string(kStatusError);
      location.StatusMsg = Sprintf(
          "vyro.execserver.callbackBackendInternalURL is not configured: location %q cannot sign "
          "URLs",
          location.Name);
      throw base::Error(
          Sprintf("Cannot access bucket: Status: %q Msg: %q", location.Status, location.StatusMsg));
    }
    boost::urls::url u(base->String());
    u.set_encoded_path("/fileblob/" + PathEscape(location.Name));
    std::string key = cfg.Vyro.URLSigningKey;
    if (key.empty()) {
      key = ProcessSigningKey();
      global::Log(ctx).Warn().Msgf(
          "vyro.urlSigningKey is empty: location %q signs URLs with a random key made at process "
          "start; "
          "its signed URLs last only as long as this process and are not valid in other processes",
          location.Name);
    }
    location.UrlSigner = std::make_shared<const storage::UrlSigner>(std::move(u), std::move(key));
    std::string dir = location.Config.File ? location.Config.File->Dir : std::string();
    dir = base::FilepathAbs(ExecutableDir(), dir);
    base::WithContext(Sprintf("Unable to open %q bucket", location.Kind),
                      [&] { bucket = OpenFileBucket(dir, location.UrlSigner); });
  } else {
    throw base::Error(Sprintf("Unknown location kind %q", location.Kind));
  }
  // From here on callers use keys without the prefix. The signer lies beneath this wrapper and
  // sees the full key, which is why KeyFromURL has to strip the prefix again.
  if (!location.Prefix.empty()) bucket = PrefixedBucket(std::move(bucket), location.Prefix);
  // Must be set before UpdateStatus, which reports closed without a bucket. It also stays set when
  // the check fails, so a later UpdateStatus can find the bucket reachable again.
  location.BlobBucket = std::move(bucket);
  location.UpdateStatus(ctx);
  if (location.Status != kStatusConnected) {
    throw base::Error(
        Sprintf("Cannot access bucket: Status: %q Msg: %q", location.Status, location.StatusMsg));
  }
  global::Log(ctx).Debug().Msgf("bucket %q. Status: %q, Msg: %q", location.Name, location.Status,
                                location.StatusMsg);
}

void PurgeLocation(const global::Context& ctx, Location& location, std::string_view prefix) {
  if (!location.AllowPurge) {
    global::Log(ctx).Info().Msgf("Skip purging location %q, because allow_purge is set to false",
                                 location.Name);
    return;
  }
  // Opens the bucket anew, which closes the one the location had. If it cannot be reached this
  // throws, and nothing has been deleted.
  ConnectLocation(ctx, location);
  global::Log(ctx).Info().Msgf("Purging location %q", location.Name);
  Bucket& b = *location.BlobBucket;
  std::string token;
  // The empty token asks for the first page, and an empty token in the answer ends the loop: 2500
  // objects come as pages of 1000, 1000 and 500. The next page is fetched after the keys of the
  // last one are gone, so a token has to mark a position among the keys and not a count.
  do {
    ListPage page = b.List(prefix, token, 1000);
    for (const auto& o : page.Objects) {
      b.Delete(o.Key);
      global::Log(ctx)
          .Debug()
          .Str("Location", location.Name)
          .Str("Item", o.Key)
          .Msg("Removed item");
    }
    token = std::move(page.NextPageToken);
  } while (!token.empty());
  global::Log(ctx).Warn().Msgf("Location %q purged", location.Name);
}

// Starts with an empty list and not a null pointer, so a snapshot can be dereferenced at once.
LocationRegistry::LocationRegistry() : list_(std::make_shared<const LocationList>()) {}

// The lock covers only the copy of the pointer, and the list behind it does not change afterwards.
// Its entries are shared with other snapshots, however, so the status or the bucket of a location
// can still change.
std::shared_ptr<const LocationList> LocationRegistry::Snapshot() const {
  std::lock_guard lock(listMu_);
  return list_;
}

void LocationRegistry::Replace(LocationList list) {
  // Two locks, taken in this order: changeMu_ lets one change run at a time, listMu_ guards just
  // the pointer, so readers wait only for the swap.
  std::lock_guard change(changeMu_);
  auto next = std::make_shared<const LocationList>(std::move(list));
  // Declared after next, so it is released before next is destroyed: the old list, and locations
  // that only it held, are freed outside the lock.
  std::lock_guard swap(listMu_);
  list_.swap(next);
}

// Copies the list, lets change edit the copy and swaps it in. If change throws, the list stays as
// it was. The function must not call Update or Replace itself, as both take changeMu_ again.
void LocationRegistry::Update(const std::function<void(LocationList&)>& change) {
  // Held from the copy to the swap. Otherwise two commits could each append to the same old list,
  // and the second swap would drop the entry of the first.
  std::lock_guard changing(changeMu_);
  LocationList copy = *Snapshot();
  change(copy);
  auto next = std::make_shared<const LocationList>(std::move(copy));
  std::lock_guard swap(listMu_);
  list_.swap(next);
}

LocationRegistry& StorageLocations() {
  static LocationRegistry registry;
  return registry;
}

// Walks a snapshot, so changes to the list meanwhile do not disturb the loop. The entries stay
// listed with closed buckets, and a failure to close one does not keep the rest open.
void CloseStorageLocations(const global::Context& ctx) {
  const std::shared_ptr<const LocationList> list = StorageLocations().Snapshot();
  for (const auto& l : *list) {
    try {
      l->Close(ctx);
      global::Log(ctx).Info().Msgf("Closed storage location %q", l->Name);
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Closing storage location failed");
    }
  }
}

// Turns a form into a location that can be connected and saved, filling in what the form does not
// carry from the stored row.
std::shared_ptr<Location> LocationApiToObject(database::Tx& tx, const LocationApi& api) {
  auto loc = std::make_shared<Location>();
  loc->ID = api.ID;
  loc->Name = api.Name;
  loc->Kind = api.Kind;
  loc->Prefix = api.Prefix;
  loc->Config = api.Config.Copy();
  loc->AllowPurge = api.AllowPurge;
  loc->AllowRedirect = api.AllowRedirect;
  // The API form never carries the stored encrypted secret.
  if (loc->Config.S3) loc->Config.S3->SecretKeyEncrypted.clear();
  // An empty or masked secret means that the user did not enter one. Someone who loads a location,
  // changes its name and sends it back returns the mask, and the stored secret is kept.
  bool keepSecret =
      loc->Config.S3 && (loc->Config.S3->SecretKey.empty() || IsMasked(loc->Config.S3->SecretKey));
  // The mask itself must not be used as a secret, not even for a new location, which has no stored
  // one to take over.
  if (keepSecret) loc->Config.S3->SecretKey.clear();
  if (api.ID > 0) {
    LocationList stored = LoadLocations(tx, "id = ?", {rowsmith::Value(api.ID)});
    if (stored.empty()) throw ErrLocationNotFound().LocationID(api.ID);
    const auto& cur = stored.front();
    // Marks the location as a replacement; SaveListedLocation decides by this whether to append or
    // to swap.
    loc->CurrentLocation = cur;
    if (keepSecret && cur->Config.S3) {
      loc->Config.S3->SecretKey = cur->Config.S3->SecretKey;
      loc->Config.S3->SecretKeyEncrypted = cur->Config.S3->SecretKeyEncrypted;
    }
    loc->CreatedAt = cur->CreatedAt;
  }
  return loc;
}

// Connects first, then stores the row, and changes the list once the transaction has committed.
// The hooks cover both endings, so the new bucket ends up listed or closed.
std::shared_ptr<Location> SaveListedLocation(database::Tx& tx, const LocationApi& api) {
  const global::Context& ctx = tx.Ctx();
  std::shared_ptr<Location> loc = LocationApiToObject(tx, api);
  try {
    ConnectLocation(ctx, *loc);
  } catch (const base::Panic&) {
    // Caught apart from the handler below, so that a panic is passed on and not saved as an
    // unreachable location.
    throw;
  } catch (const std::exception& e) {
    // An unreachable location is saved with the status it got.
    global::Log(ctx).Warn().Err(e).Msgf("Connect storage %q failed", loc->Name);
    // A failed check or a missing callback URL has already set a status with its message. Other
    // failures, such as an unknown kind, leave it empty, and it is filled in here.
    if (loc->Status.empty()) {
      loc->Status = std::string(kStatusError);
      loc->StatusMsg = ShownFailure(ctx, *loc, e);
    }
  }
  // Registered before the row is written, so a failing save also closes the bucket. The hook holds
  // the location itself and keeps it alive until then.
  tx.AfterRollback([loc] {
    try {
      loc->Close(global::Context());
    } catch (...) {
    }
  });
  SaveLocation(tx, *loc);
  const bool replaces = loc->CurrentLocation != nullptr;
  // A copy, so the commit hook does not depend on the lifetime of the transaction.
  const global::Context logCtx = ctx;
  tx.AfterCommit([loc, replaces, logCtx] {
    // Collected during the update but closed after it, because closing a bucket inside would hold
    // up other changes of the list.
    LocationList replaced;
    StorageLocations().Update([&](LocationList& list) {
      if (!replaces) {
        list.push_back(loc);
        return;
      }
      for (auto& entry : list) {
        if (entry->ID != loc->ID) continue;
        replaced.push_back(entry);
        // Assigned in place, so the location keeps its position in the list.
        entry = loc;
      }
    });
    // Closed after the swap: new readers no longer find them.
    for (const auto& old : replaced) {
      try {
        old->Close(logCtx);
      } catch (const std::exception& e) {
        global::Log(logCtx).Warn().Err(e).Msg("Closing storage location failed");
      }
    }
    // With no entry to replace, the list does not lead to the new bucket, so it is closed at once.
    // The row stays saved.
    if (replaces && replaced.empty()) {
      // Never connected at start-up: the list shows it only after a restart.
      loc->Close(logCtx);
    }
  });
  return loc;
}

// Loading first makes an unknown id throw, where the DELETE alone would match no row. The bucket
// is not closed: the entry only leaves the list, and the location lives on as long as someone
// holds it.
void DeleteListedLocation(database::Tx& tx, int64_t id) {
  std::shared_ptr<Location> loc = LoadLocationById(tx, id);
  DeleteLocation(tx, *loc);
  tx.AfterCommit([id] {
    StorageLocations().Update([id](LocationList& list) {
      std::erase_if(list, [id](const std::shared_ptr<Location>& l) { return l->ID == id; });
    });
  });
}

}  // namespace vyro::storage

namespace vyro::storage {

// Signs a URL for a backend job. The given path replaces the one in the configured URL, while
// SignedBackendURLUntil appends to it.
std::string SignedBackendURL(std::string_view path, std::string_view obj, std::string_view method,
                             std::chrono::seconds validity) {
  const auto& base =
      global::G().Config.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed;
  if (!base) throw base::Error("vyro.execserver.callbackBackendInternalURL is not configured");
  boost::urls::url u(base->String());
  u.set_path(path);
  return UrlSigner(std::move(u), BackendSigningKey()).URLFromKey(obj, method, validity);
}

std::string SignedBackendURLUntil(std::string_view suffix, std::string_view query,
                                  std::string_view obj, std::string_view method,
                                  std::chrono::system_clock::time_point expiry) {
  const auto& base =
      global::G().Config.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed;
  if (!base) throw base::Error("vyro.execserver.callbackBackendInternalURL is not configured");
  boost::urls::url u(base->String());
  // Trailing slashes go first, so the path "/api/" and the suffix "/job" give "/api/job" without a
  // doubled slash.
  std::string path(u.path());
  while (path.ends_with('/')) path.pop_back();
  u.set_path(path + std::string(suffix));
  // The query must be percent-encoded already; it is not escaped here.
  u.set_encoded_query(query);
  // The same whole second is used for the difference and passed on to the signer, so the two add
  // up to the wanted expiry. At 10:00:00.7 with an expiry of 10:05:00.2 the validity is 300
  // seconds from 10:00:00, which is 10:05:00. A clock read a second time could move the end.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto validity = std::chrono::floor<std::chrono::seconds>(expiry) - now;
  return UrlSigner(std::move(u), BackendSigningKey()).URLFromKey(obj, method, validity, now);
}

// The counterpart of the two functions above, using the same key. The signer gets an empty base
// URL, since it only reads a URL here and builds none. While no key is configured, URLs signed by
// another process do not match.
std::string BackendURLObject(boost::urls::url_view url, std::string_view method) {
  return UrlSigner(boost::urls::url(), BackendSigningKey()).KeyFromURL(url, method);
}

}  // namespace vyro::storage
