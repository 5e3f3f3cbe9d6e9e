// Uploads into the file store of the vyro program of this build on SQLite
// and PostgreSQL, over HTTP as clients send them: multipart bodies from
// curl -F streamed into a local directory and into s3rver, remote files
// served by python3 -m http.server, the bulk put of finished remote files
// and files produced on request. What was stored is read back from the
// database and from the storage itself.
#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <optional>
#include <random>

#include "crypto/digest.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// Binary megabytes, 1048576 bytes, in 64 bits. The class limit of 10485760 in Upload::SetUp is 10
// * kMB, which lets the limit test hit the boundary to the byte.
constexpr int64_t kMB = int64_t{1} << 20;

// An IPv4 address of this machine that is not loopback: the remote check
// refuses loopback addresses, so the remote files are served there.
std::string OwnNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  std::string out;
  // A failing call gives the same result as a machine without a suitable address: an empty string,
  // on which Remote::SetUp stops with a message.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer, and addresses of
    // other families. The family must be checked before the cast to sockaddr_in below.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    // rfind with position 0 tests for a prefix only. The text is copied into "out" before the list
    // is freed, and a filled "out" ends the loop, so the first match wins.
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  freeifaddrs(list);
  return out;
}

// The row of a stored file, as the tests read it.
struct FileRow {
  int64_t Id = 0;
  std::optional<int64_t> IdParent;
  std::string Filename;
  std::string VersionName;
  std::string Status;
  std::optional<std::string> Hash;
  std::optional<int64_t> Filesize;
  std::optional<int64_t> LocationId;
  std::optional<std::string> LocationKey;
  std::optional<std::string> RemoteUrl;
  bool LeaveOnRemote = false;
  bool IsOriginal = false;
  bool ProduceVersions = false;
  std::optional<std::string> Reference;

  // Ties each member to the column it is read from. Row() selects with "*", so columns of the
  // table that are not named here play no part in the tests.
  static constexpr auto Fields() {
    using record::Field;
    using R = FileRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id"), Field("IdParent", &R::IdParent).Column("id_parent"),
        Field("Filename", &R::Filename).Column("filename"),
        Field("VersionName", &R::VersionName).Column("version_name"),
        Field("Status", &R::Status).Column("status"), Field("Hash", &R::Hash).Column("hash"),
        Field("Filesize", &R::Filesize).Column("filesize"),
        Field("LocationId", &R::LocationId).Column("location_id"),
        Field("LocationKey", &R::LocationKey).Column("location_key"),
        Field("RemoteUrl", &R::RemoteUrl).Column("remote_url"),
        Field("LeaveOnRemote", &R::LeaveOnRemote).Column("leave_on_remote"),
        Field("IsOriginal", &R::IsOriginal).Column("is_original"),
        Field("ProduceVersions", &R::ProduceVersions).Column("produce_versions"),
        Field("Reference", &R::Reference).Column("reference"));
  }
};

// What curl left behind: the status code and the raw body. Json() turns an unreadable body into
// null instead of throwing, so a test can still print the body in its failure message.
struct CurlAnswer {
  int status = 0;
  std::string body;
  bj::value Json() const {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    return ec ? bj::value(nullptr) : v;
  }
};

// Gives each test a server with a local and an S3 location and users whose upload limits differ.
// Requests go out through the curl program, and results are checked in two places: the file row in
// the database and the bytes in the store.
class Upload : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseS3());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    files_ = dir_ / "files";
    fs::create_directories(files_);

    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    ASSERT_GT(local_, 0);
    // The prefix is kept in a member because StoredHash() builds the address of an object itself
    // and needs it in front of the location key.
    s3Prefix_ = "run-" + dir_.filename().string() + "/";
    s3_ = NewS3Location("objects", s3Prefix_);
    ASSERT_GT(s3_, 0);
    // Images may be 10MB.
    Call("POST", "/config/system/config/produce_config", root_,
         R"({"value": {"Classes": {"image": {"UploadMaxFilesize": 10485760}}}})");

    // alice may upload 5MB, carol 20MB (the class allows 10MB), dave
    // without limit; bob may upload only into a pool alice's files are
    // not in.
    NewUser("alice", {});
    NewUser("bob", {});
    NewUser("carol", {});
    NewUser("dave", {});
    // The limit is given in bytes, and 0 stands for no limit of the user's own. bob gets the right
    // with 0 as well, so where he is refused it is for lack of a right on the file and not for its
    // size.
    const auto upload = [&](const std::string& login, int64_t limit) {
      return R"({"who": )" + Who("user", users_.at(login).id) +
             R"(, "rights": {"asset_upload": {"limit": )" + std::to_string(limit) + "}}}";
    };
    NewPool("uploads", "system:standard",
            upload("alice", 5 * kMB) + "," + upload("bob", 0) + "," + upload("carol", 20 * kMB) +
                "," + upload("dave", 0));
  }
  void TearDown() override {
    db_.reset();
    EndToEndBase::TearDown();
  }

  // A file of the size with random bytes; its path.
  std::string Source(const std::string& name, int64_t size) {
    // One generator with a fixed seed serves the whole process. It is not restarted per file, so
    // two files of the same name or size still differ in their bytes, and comparing hashes can
    // tell a replaced file from its predecessor.
    static std::mt19937_64 rng(117);
    std::string bytes(static_cast<size_t>(size), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const fs::path p = files_ / name;
    // The temporary stream is closed with this statement, so curl sees the complete file. A second
    // call with the same name overwrites the first file, so a hash of the earlier content has to
    // be taken before.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // curl with the arguments against the API path, as the user.
  CurlAnswer Curl(const std::string& path, const std::string& token,
                  const std::vector<std::string>& args) {
    const fs::path out = dir_ / "curl.out";
    std::vector<std::string> argv = {
        "curl", "-s",           "-o", out.string(),
        "-w",   "%{http_code}", "-H", "Authorization: Bearer " + token};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path);
    const base::test::Result r = base::test::Run(argv);
    CurlAnswer a;
    // curl prints 000 when it received no response, which becomes 0 here and so can never pass for
    // a real status.
    a.status = std::atoi(r.out.c_str());
    a.body = base::test::ReadFile(out);
    return a;
  }
  // POST "/uxo/put" with one part per file ("name=@path").
  CurlAnswer Put(const std::string& query, const std::string& token,
                 const std::vector<std::string>& parts) {
    std::vector<std::string> args;
    for (const std::string& p : parts) {
      args.push_back("-F");
      args.push_back("file=@" + p);
    }
    return Curl("/uxo/put" + query, token, args);
  }

  FileRow Row(int64_t id) {
    std::vector<FileRow> rows;
    db_->Query(rowsmith::Context{}, rows, "SELECT * FROM file WHERE id = ?", {id});
    // A missing row fails the test but does not stop it. The caller then goes on with a default
    // row, whose optional members are unset.
    EXPECT_EQ(rows.size(), 1u) << "file " << id;
    return rows.empty() ? FileRow{} : rows.front();
  }
  int64_t Count(const std::string& sql, const rowsmith::Args& args = {}) {
    int64_t n = -1;
    db_->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }

  // The SHA-256 of what the location holds under the key; empty when it
  // holds nothing there.
  std::string StoredHash(const FileRow& row) {
    if (!row.LocationId || !row.LocationKey) return "";
    if (*row.LocationId == local_) {
      const fs::path p = dir_ / "storage" / *row.LocationKey;
      if (!fs::exists(p)) return "";
      return crypto::Sha256Hex(base::test::ReadFile(p));
    }
    const fs::path out = dir_ / "s3.out";
    // The answer code decides whether s3.out holds the object: for a missing key the server sends
    // an error document, which must not be hashed as if it were the file.
    const base::test::Result r =
        base::test::Run({"curl", "-s", "-o", out.string(), "-w", "%{http_code}", "--aws-sigv4",
                         "aws:amz:" + S3Setting("REGION") + ":s3", "--user",
                         S3Setting("ACCESS_KEY") + ":" + S3Setting("SECRET_KEY"), "-H",
                         "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                         "http://" + S3Setting("ENDPOINT") + "/" + S3Setting("BUCKET") + "/" +
                             s3Prefix_ + *row.LocationKey});
    if (r.out != "200") return "";
    return crypto::Sha256Hex(base::test::ReadFile(out));
  }
  static std::string FileHash(const std::string& path) {
    return crypto::Sha256Hex(base::test::ReadFile(path));
  }

  std::shared_ptr<rowsmith::DB> db_;
  fs::path files_;
  int64_t local_ = 0;
  int64_t s3_ = 0;
  std::string s3Prefix_;
};

// The SHA-256 of zero bytes, expected for the uploaded file of size 0.
const char* const kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Follows one file through upload, version and replacement, once per store. Each pass uploads its
// own parent, so the second pass does not replace what the first one made.
TEST_P(Upload, PartsStreamIntoStorageAsOriginalsAndVersions) {
  const std::string& alice = users_.at("alice").token;
  for (const int64_t location : {local_, s3_}) {
    SCOPED_TRACE(location == local_ ? "local" : "s3");
    StoreFilesIn(location);
    const std::string photo = Source("photo.jpg", 300 * 1024);
    const CurlAnswer first = Put("", alice, {photo});
    ASSERT_EQ(first.status, 200) << first.body;
    const int64_t parent = Int(first.Json(), "0._id");
    const FileRow p = Row(parent);
    // The hash in the row and the hash of the stored bytes are both compared with the source: the
    // first shows what the server computed while streaming, the second that the same bytes
    // arrived.
    EXPECT_EQ(*p.Hash, FileHash(photo));
    EXPECT_EQ(StoredHash(p), FileHash(photo));
    EXPECT_EQ(*p.Filesize, 300 * 1024);
    EXPECT_EQ(*p.LocationId, location);
    EXPECT_EQ(p.Status, "pending_metadata_internal");
    EXPECT_TRUE(p.ProduceVersions);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_queue WHERE file_id = ? AND action = 'metadata'",
                    {parent}),
              1);
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM event WHERE type = 'FILE_UPLOAD' AND object_id = ?", {parent}),
        1);

    // Three parts: the first is a version of the photo, the others are
    // originals, the last one empty.
    const std::string small = Source("photo-small.jpg", 40 * 1024);
    const std::string other = Source("other.png", 70 * 1024);
    const std::string empty = Source("empty.png", 0);
    // The lists are percent-encoded JSON: %5B%22small%22%5D is ["small"]. Entry n belongs to part
    // n, and each list has one entry here, so the second and third part get no name, parent or
    // reference and become originals. The location id in the reference, as in "r0-1", makes it
    // differ between the two passes.
    const std::string query = "?version_names=%5B%22small%22%5D&id_parents=%5B" +
                              std::to_string(parent) + "%5D&references=%5B%22r0-" +
                              std::to_string(location) + "%22%5D";
    const CurlAnswer three = Put(query, alice, {small, other, empty});
    ASSERT_EQ(three.status, 200) << three.body;
    const bj::value list = three.Json();
    ASSERT_EQ(Array(list, "").size(), 3u) << three.body;
    const FileRow version = Row(Int(list, "0._id"));
    EXPECT_EQ(version.IdParent.value_or(0), parent);
    EXPECT_EQ(version.VersionName, "small");
    EXPECT_FALSE(version.IsOriginal);
    EXPECT_EQ(version.Reference.value_or(""), "r0-" + std::to_string(location));
    EXPECT_EQ(StoredHash(version), FileHash(small));
    const FileRow second = Row(Int(list, "1._id"));
    EXPECT_TRUE(second.IsOriginal);
    EXPECT_TRUE(second.ProduceVersions);
    EXPECT_FALSE(second.Reference.has_value());
    EXPECT_EQ(StoredHash(second), FileHash(other));
    // A part without bytes is stored like any other file, with size 0 and the digest of nothing,
    // and not skipped or refused.
    const FileRow none = Row(Int(list, "2._id"));
    EXPECT_EQ(*none.Hash, kEmptySha256);
    EXPECT_EQ(*none.Filesize, 0);
    EXPECT_EQ(Text(list, "2.original_filename"), "empty.png");

    // A second upload of the version replaces it: same row, new bytes
    // under a new key, the former bytes gone.
    const std::string again = Source("photo-small2.jpg", 50 * 1024);
    const CurlAnswer replaced =
        Put("?version_names=%5B%22small%22%5D&id_parents=%5B" + std::to_string(parent) + "%5D",
            alice, {again});
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(Int(replaced.Json(), "0._id"), version.Id);
    const FileRow now = Row(version.Id);
    // Replacing writes to a new key and does not overwrite the old one, so "version", read before,
    // still points to where the former bytes were.
    EXPECT_NE(*now.LocationKey, *version.LocationKey);
    EXPECT_EQ(*now.Hash, FileHash(again));
    EXPECT_EQ(StoredHash(now), FileHash(again));
    // The former bytes may disappear only after the answer was sent, hence the polling.
    // StoredHash(version) asks for the old key, not the one the row has now.
    EXPECT_TRUE(Eventually([&] { return StoredHash(version).empty(); }))
        << "the former bytes are still stored";
  }
}

TEST_P(Upload, LimitHoldsWhileBytesFlow) {
  StoreFilesIn(local_);
  // Limits are inclusive: 5 * kMB = 5242880 bytes pass and 5242881 are refused. The smaller of the
  // user's and the class's limit counts: carol's own 20MB do not lift the 10MB of images, and
  // dave, without a limit of his own, is still held by those 10MB.
  struct Case {
    std::string user;
    int64_t size;
    int status;
    std::string error;
  } cases[] = {
      {"alice", 5 * kMB, 200, ""},
      {"alice", 5 * kMB + 1, 400, "Allowed filesize 5MB exceeded"},
      {"carol", 10 * kMB, 200, ""},
      {"carol", 10 * kMB + 1, 400, "Allowed filesize 10MB exceeded"},
      {"dave", 10 * kMB + 1, 400, "Allowed filesize 10MB exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + std::to_string(c.size));
    // Both counts are taken anew for each case, since accepted uploads add rows and each refused
    // one adds an error event.
    const int64_t before = Count("SELECT COUNT(*) FROM file");
    const int64_t errors = Count("SELECT COUNT(*) FROM event WHERE type = 'FILE_UPLOAD_ERROR'");
    const std::string src = Source("big.jpg", c.size);
    const CurlAnswer a = Put("", users_.at(c.user).token, {src});
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      // A file of exactly the allowed size must also be complete in the store, not merely answered
      // with 200.
      EXPECT_EQ(StoredHash(Row(Int(a.Json(), "0._id"))), FileHash(src));
      continue;
    }
    EXPECT_EQ(Text(a.Json(), "code"), "FileLimitExceeded") << a.body;
    EXPECT_NE(a.body.find(c.error), std::string::npos) << a.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), before) << "the refused record stays";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'FILE_UPLOAD_ERROR'"), errors + 1);
  }
  // Root uploads without limit, and beyond the listener's body limit.
  Call("POST", "/config/system/config/produce_config", root_,
       R"({"value": {"Classes": {"image": {"UploadMaxFilesize": 0}}}})");
  const std::string huge = Source("huge.jpg", 65 * kMB);
  const CurlAnswer a = Put("", root_, {huge});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(StoredHash(Row(Int(a.Json(), "0._id"))), FileHash(huge));
  fs::remove(huge);
}

TEST_P(Upload, RefusalsStoreNothing) {
  StoreFilesIn(local_);
  const std::string& alice = users_.at("alice").token;
  const std::string& bob = users_.at("bob").token;
  const std::string photo = Source("photo.jpg", 1000);
  const CurlAnswer first = Put("", alice, {photo});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string parent = std::to_string(Int(first.Json(), "0._id"));
  // The version as it stands before the refusals. The last case of the table tries to replace it,
  // and the checks after the loop compare against this row.
  const FileRow small = Row(
      Int(Put("?version_names=%5B%22small%22%5D&id_parents=%5B" + parent + "%5D", alice, {photo})
              .Json(),
          "0._id"));

  // The arguments go straight to curl, since one case sends no multipart body. The last case
  // creates its 6MB file while the table is built; it exceeds alice's 5MB while the version of the
  // same name already exists.
  struct Case {
    std::string name, token, query;
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {"version without parent",
       alice,
       "?version_names=%5B%22small%22%5D",
       {"-F", "f=@" + photo},
       400,
       R"(Unable to save file version \"small\" with no idParent)"},
      {"original with parent",
       alice,
       "?id_parents=%5B" + parent + "%5D",
       {"-F", "f=@" + photo},
       400,
       R"(Unable to save file \"photo.jpg\" with idParent)"},
      {"bare text for a list",
       alice,
       "?version_names=preview",
       {"-F", "f=@" + photo},
       400,
       "Uxo put: could not parse url parameters"},
      {"not multipart",
       alice,
       "",
       {"-H", "Content-Type: application/json", "--data", "{}"},
       500,
       "UxoGeneric"},
      {"a version of a file the caller may not produce from",
       bob,
       "?version_names=%5B%22small%22%5D&id_parents=%5B" + parent + "%5D",
       {"-F", "f=@" + photo},
       403,
       "InsufficientRights"},
      {"a version over the limit keeps the former one",
       alice,
       "?version_names=%5B%22small%22%5D&id_parents=%5B" + parent + "%5D",
       {"-F", "f=@" + Source("six.jpg", 6 * kMB)},
       400,
       "FileLimitExceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Count("SELECT COUNT(*) FROM file");
    const CurlAnswer a = Curl("/uxo/put" + c.query, c.token, c.args);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    // For the refused replacement this count proves little, as a replacement adds no row anyway.
    // That case is settled by the comparison after the loop.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), before);
  }
  const FileRow kept = Row(small.Id);
  // Key, hash and stored bytes are all compared: the row could be intact while the bytes are gone,
  // or the other way round.
  EXPECT_EQ(kept.LocationKey, small.LocationKey);
  EXPECT_EQ(kept.Hash, small.Hash);
  EXPECT_EQ(StoredHash(kept), FileHash(photo));

  // A user without any upload right.
  NewUser("erin", {});
  const CurlAnswer erin = Put("", users_.at("erin").token, {photo});
  EXPECT_EQ(erin.status, 403) << erin.body;
  EXPECT_NE(erin.body.find("asset_upload"), std::string::npos) << erin.body;
}

// The size is chosen so that no limit interferes: 8MB lie below the 10MB of the class and dave has
// no limit of his own, so the broken connection is the one reason for the upload to fail.
TEST_P(Upload, ClientGoneMidUploadLeavesNothing) {
  StoreFilesIn(local_);
  const int64_t before = Count("SELECT COUNT(*) FROM file");
  const std::string src = Source("slow.jpg", 8 * kMB);
  // curl gives up after two seconds at 1 MB/s, in the middle of the body.
  const CurlAnswer a = Curl("/uxo/put", users_.at("dave").token,
                            {"--limit-rate", "1M", "-m", "2", "-F", "f=@" + src});
  EXPECT_NE(a.status, 200);
  // The server notices the lost client after curl has already returned. The error event marks the
  // end of its handling, so the counts below are taken only after it has appeared.
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM event WHERE type = 'FILE_UPLOAD_ERROR'") == 1;
  })) << "no upload error was logged";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), before);
  // Walks the local storage directory, where uploads of this test go. This finds bytes that no row
  // points to, which a query on the file table could not show.
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "storage")) {
    if (e.is_regular_file()) ++stored;
  }
  EXPECT_EQ(stored, 0u) << "bytes of the broken upload are stored";
}

// The remote side: python3 -m http.server on an address of this machine
// that is not loopback.
class Remote : public Upload {
 protected:
  void SetUp() override {
    Upload::SetUp();
    // A failed ASSERT in Upload::SetUp() ends only that function. Without this check the setup
    // would go on with no working server behind it.
    if (HasFatalFailure()) return;
    const std::string ip = OwnNonLoopbackIPv4();
    ASSERT_FALSE(ip.empty()) << "no non-loopback IPv4 address to serve the remote files on";
    const uint16_t port = base::test::FreePort();
    served_ = dir_ / "served";
    fs::create_directories(served_);
    web_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{"python3", "-m", "http.server", "--bind", ip, std::to_string(port),
                                 "--directory", served_.string()},
        std::vector<std::string>{}, dir_ / "http.log");
    origin_ = "http://" + ip + ":" + std::to_string(port);
    std::ofstream(served_ / "probe.txt") << "x";
    // The process needs a moment before it listens. Asking for the probe file until it comes back
    // with 200 keeps the first remote request of a test from failing for that reason.
    ASSERT_TRUE(Eventually([&] {
      return base::test::Run(
                 {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", origin_ + "/probe.txt"})
                 .out == "200";
    })) << "python3 -m http.server did not start";
  }
  void TearDown() override {
    web_.reset();
    Upload::TearDown();
  }
  // A served file of the size; its address.
  std::string Serve(const std::string& name, int64_t size) {
    fs::copy_file(Source(name, size), served_ / name, fs::copy_options::overwrite_existing);
    return origin_ + "/" + name;
  }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  // Unlike Put(), this adds the "?" itself, and everything travels in the query; the POST has no
  // body.
  CurlAnswer RPut(const std::string& query, const std::string& token) {
    return Curl("/uxo/rput?" + query, token, {"-X", "POST"});
  }

  fs::path served_;
  std::string origin_;
  std::unique_ptr<base::test::Background> web_;
};

TEST_P(Remote, RemoteFilesAreCheckedAndQueued) {
  StoreFilesIn(local_);
  const std::string& alice = users_.at("alice").token;
  const std::string doc = Serve("doc.jpg", 2000);
  // 6MB, above alice's limit of 5MB. The same file is accepted when it is left on the remote and
  // refused when it is to be copied.
  const std::string big = Serve("big.jpg", 6 * kMB);

  // "rowStatus" is the status expected of the new row and matters for accepted cases only. It also
  // tells which job must be waiting.
  struct Case {
    std::string name, query;
    int status;
    std::string text;
    std::string rowStatus;
    bool produceVersions = true;
  } cases[] = {
      {"copied", "url=" + Escape(doc), 200, "", "pending_copy_internal"},
      {"produce_versions YES", "produce_versions=YES&url=" + Escape(doc), 200, "",
       "pending_copy_internal", true},
      {"produce_versions no", "produce_versions=no&url=" + Escape(doc), 200, "",
       "pending_copy_internal", false},
      {"left on the remote", "leave=1&url=" + Escape(doc), 200, "", "pending_metadata_internal"},
      {"over the limit, left", "leave=true&url=" + Escape(big), 200, "",
       "pending_metadata_internal"},
      {"over the limit, copied", "url=" + Escape(big), 400, R"("filesize":"6MB","limit":"5MB")"},
      {"no url", "filename=a.jpg", 400, "UxoInvalidURL", ""},
      {"a url that does not parse", "url=" + Escape("http://[bad"), 400, "UxoInvalidURL", ""},
      {"a loopback address",
       "url=" + Escape("http://127.0.0.1:" + std::to_string(port_) + "/x.jpg"), 400,
       "UxoRputError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Count("SELECT COUNT(*) FROM file");
    const CurlAnswer a = RPut(c.query, alice);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), before);
      continue;
    }
    const bj::value v = a.Json();
    ASSERT_EQ(Array(v, "").size(), 1u) << a.body;
    // The files are not processed yet at this point, so the answer must not list versions.
    EXPECT_FALSE(At(v, "0").as_object().contains("versions")) << a.body;
    const FileRow row = Row(Int(v, "0._id"));
    EXPECT_EQ(row.Status, c.rowStatus);
    EXPECT_EQ(row.ProduceVersions, c.produceVersions);
    EXPECT_TRUE(row.RemoteUrl.has_value());
    // The queued action follows from the status: a file still to be copied waits for "copy", one
    // that stays on the remote goes straight to "metadata". Exactly one job may exist for it.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_queue WHERE file_id = ? AND action = ?",
                    {row.Id, c.rowStatus == "pending_copy_internal" ? "copy" : "metadata"}),
              1);
  }
  // A url is asked for before the upload right.
  NewUser("erin", {});
  // erin has no upload right, so the error code shows which check comes first: without a url she
  // gets the url error, with a valid one the missing right.
  const CurlAnswer erin = RPut("filename=a.jpg", users_.at("erin").token);
  EXPECT_EQ(Text(erin.Json(), "code"), "UxoInvalidURL") << erin.body;
  EXPECT_EQ(Text(RPut("url=" + Escape(doc), users_.at("erin").token).Json(), "code"),
            "RightRequired");

  // A remote version replaces the uploaded one of that name, for the
  // uploader only.
  const CurlAnswer photo = Put("", alice, {Source("photo.jpg", 1000)});
  const std::string parent = std::to_string(Int(photo.Json(), "0._id"));
  const CurlAnswer small = Put("?version_names=%5B%22small%22%5D&id_parents=%5B" + parent + "%5D",
                               alice, {Source("photo-small.jpg", 500)});
  const std::string version = "version_name=small&id_parent=" + parent + "&url=" + Escape(doc);
  const CurlAnswer bob = RPut(version, users_.at("bob").token);
  EXPECT_EQ(bob.status, 403) << bob.body;
  const CurlAnswer again = RPut(version, alice);
  ASSERT_EQ(again.status, 200) << again.body;
  // The same id as the uploaded version shows that the remote file took over its row instead of
  // adding a second "small" to the parent.
  EXPECT_EQ(Int(again.Json(), "0._id"), Int(small.Json(), "0._id"));

  // A version the produce configuration made is not replaced by hand.
  db_->Exec(
      rowsmith::Context{},
      "INSERT INTO file (id, id_parent, id_source, created_at, filename, extension, mimetype, "
      "version_name, version_auto_generated, produce_hash, status, status_message, object_ids, "
      "is_original) VALUES (9001, ?, ?, '2023-04-05 06:07:08', 'photo-preview.jpg', 'jpg', "
      "'image/jpeg', 'preview', TRUE, 'h1', 'done', '', '', FALSE)",
      {std::stoll(parent), std::stoll(parent)});
  const CurlAnswer generated =
      RPut("version_name=preview&id_parent=" + parent + "&url=" + Escape(doc), alice);
  EXPECT_EQ(generated.status, 400) << generated.body;
  EXPECT_NE(
      generated.body.find(R"(Unable to use file version \"preview\" with auto generated versions)"),
      std::string::npos)
      << generated.body;
}

TEST_P(Remote, BulkPutRegistersFinishedFiles) {
  const std::string a = Serve("a.jpg", 1234);
  // http.server ignores the query part, so this address delivers a.jpg as well. It is there for
  // its "&", which matters for the hash below.
  const std::string amp = a + "?x=1&y=2";
  const auto put = [&](const std::string& token, const std::string& files) {
    return api_->Do("PUT", "/api/v1/uxo", token, R"({"files": [)" + files + "]}");
  };
  const std::string item =
      R"({"original_filepath": "a.jpg", "filesize": 1, "url": ")" + a + R"("})";

  EXPECT_EQ(put(users_.at("alice").token, item).status, 403);
  EXPECT_NE(put(users_.at("alice").token, item).body.find("api/uxo"), std::string::npos);
  // Positions in the messages count from 0. In the case "no url" the first file is valid and the
  // second is not, and still no row may be added: one bad file refuses the whole request.
  struct Case {
    std::string name, files, text;
  } refused[] = {
      {"an id", R"({"_id": 5, "url": ")" + a + R"("})", "file #0 has id 5, which is not supported"},
      {"no url", item + R"(, {"original_filepath": "b.jpg"})", "file #1 needs a url"},
      {"an empty url", R"({"url": ""})", "file #0 needs a url"},
      {"a version without parent", R"({"url": ")" + a + R"(", "version_name": "small"})",
       R"(file #0 with version \"small\" needs a parent id)"},
      {"a version of a parent that does not exist",
       R"({"url": ")" + a + R"(", "version_name": "small", "uxo_parent_id": 999999})",
       "Could not load existing files for uxo put"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const int64_t before = Count("SELECT COUNT(*) FROM file");
    const Answer r = put(root_, c.files);
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), before);
  }
  EXPECT_EQ(json::Write(put(root_, "").Json()), R"({"files":[]})");

  // These files are registered as finished, so the length of the queue has to be the same after
  // the request.
  const int64_t queued = Count("SELECT COUNT(*) FROM file_queue");
  // Four files in one request: the same address twice, then the address with "&" once with a given
  // hash and once without. A given hash is kept, the others are derived from the address.
  const Answer r = put(root_, item + "," + item + R"(, {"url": ")" + amp +
                                  R"(", "original_filepath": "c.jpg", "hash": "given"})" +
                                  R"(, {"url": ")" + amp + R"(", "original_filepath": "d.jpg"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const bj::value v = r.Json();
  ASSERT_EQ(Array(v, "files").size(), 4u) << r.body;
  const FileRow first = Row(Int(v, "files.0._id"));
  const FileRow second = Row(Int(v, "files.1._id"));
  // The derived hash is the MD5 of the address as JSON text, quotes included, and not of the
  // file's content. Two files with the same address therefore share it.
  EXPECT_EQ(*first.Hash, crypto::Md5Hex("\"" + a + "\""));
  EXPECT_EQ(first.Hash, second.Hash);
  EXPECT_EQ(*Row(Int(v, "files.2._id")).Hash, "given");
  std::string escaped = amp;
  escaped.replace(escaped.find('&'), 1, "\\u0026");
  EXPECT_EQ(*Row(Int(v, "files.3._id")).Hash, crypto::Md5Hex("\"" + escaped + "\""));
  EXPECT_EQ(*first.Filesize, 1234) << "the remote Content-Length replaces the form's size";
  EXPECT_EQ(first.Status, "done");
  EXPECT_TRUE(first.LeaveOnRemote);
  EXPECT_TRUE(At(v, "files.0").as_object().contains("versions")) << r.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_queue"), queued);

  // A version of a stored original.
  const Answer version =
      put(root_, R"({"url": ")" + a + R"(", "version_name": "small", "uxo_parent_id": )" +
                     std::to_string(first.Id) + "}");
  ASSERT_EQ(version.status, 200) << version.body;
  // The parent id and the version name together make this a version, so it must not be flagged as
  // an original.
  const FileRow small = Row(Int(version.Json(), "files.0._id"));
  EXPECT_EQ(small.IdParent.value_or(0), first.Id);
  EXPECT_FALSE(small.IsOriginal);
}

TEST_P(Remote, ProducedOriginalsAreQueued) {
  StoreFilesIn(local_);
  const std::string& alice = users_.at("alice").token;
  const CurlAnswer photo = Put("", alice, {Source("photo.jpg", 1000)});
  const int64_t parent = Int(photo.Json(), "0._id");
  const std::string p = std::to_string(parent);
  // A version of the photo, needed for the case that only originals may be produced from.
  const int64_t version = Int(Put("?version_names=%5B%22small%22%5D&id_parents=%5B" + p + "%5D",
                                  alice, {Source("s.jpg", 9)})
                                  .Json(),
                              "0._id");
  const auto produce = [&](const std::string& body) {
    return api_->Do("POST", "/api/v1/uxo/produce", alice, body);
  };
  // An object left open on purpose: each body adds its options, beginning with a comma, and the
  // closing brace. The parent is valid in these cases, so the option under test is what gets
  // refused.
  const std::string on = R"({"uxo_parent_id": )" + p;
  // Most rows are named after the option they break, and the same name is expected in the error.
  // For nested options the text includes the path, as in "crop.top", so it is clear which part was
  // refused.
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  } refused[] = {
      {"no parent", "{}", 400, "UxoNoParentID"},
      {"a version", R"({"uxo_parent_id": )" + std::to_string(version) + "}", 400,
       "ProduceOriginalOnly"},
      {"not JSON", "{", 500, "UxoGeneric"},
      {"Size", on + R"(, "Size": "10x10;rm -rf"})", 500, "Size"},
      {"Extent", on + R"(, "Extent": "100x100 -write /tmp/x"})", 500, "Extent"},
      {"Gravity", on + R"(, "Gravity": "Up"})", 500, "Gravity"},
      {"Overlay.Gravity", on + R"(, "Overlay": {"Gravity": "x"}})", 500, "Overlay.Gravity"},
      {"Colorspace", on + R"(, "Colorspace": "XYZ"})", 500, "Colorspace"},
      {"format", on + R"(, "format": "exe"})", 500, "format"},
      {"Overlay.URL file", on + R"(, "Overlay": {"URL": "file:///etc/passwd"}})", 500,
       "Overlay.URL"},
      {"Overlay.URL loopback",
       on + R"(, "Overlay": {"URL": "http://127.0.0.1:)" + std::to_string(port_) + R"(/x.png"}})",
       500, "Overlay.URL"},
      {"rotation", on + R"(, "transform": {"rotate-z": 720}})", 500, "rotate-z"},
      {"crop", on + R"(, "transform": {"crop": {"top": -1}}})", 500, "crop.top"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const int64_t before = Count("SELECT COUNT(*) FROM file");
    const Answer a = produce(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    // The options are checked before a record is made, so a refused request must not leave a row
    // waiting for production.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), before);
  }

  // The name is made from the parent's: "photo.jpg" becomes "photo-produced.jpg", and with
  // "format": "png" the extension changes too. The second body holds accepted counterparts to
  // refused values, such as "200x200>" as Size and -90 as rotation.
  struct Made {
    std::string name, body, filename;
  } made[] = {
      {"the parent's format", on + "}", "photo-produced.jpg"},
      {"options within bounds",
       on + R"(, "format": "png", "Size": "200x200>", "Gravity": "North", "Colorspace": "Gray",)" +
           R"( "Overlay": {"URL": ")" + Serve("logo.png", 100) +
           R"(", "Gravity": "SouthEast"}, "transform": {"rotate-z": -90, "crop": {"top": 1}}})",
       "photo-produced.png"},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    const Answer a = produce(m.body);
    ASSERT_EQ(a.status, 200) << a.body;
    // The answer is a single object here, so the id is read as "_id" and not as "0._id" as after a
    // put.
    const FileRow row = Row(Int(a.Json(), "_id"));
    EXPECT_EQ(row.Filename, m.filename);
    // The request only registers the file and queues the work. The row is there at once, as an
    // original of its own, with one "produce" job behind it.
    EXPECT_EQ(row.Status, "pending_manual_produce_internal");
    EXPECT_TRUE(row.IsOriginal);
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM file_queue WHERE file_id = ? AND action = 'produce'", {row.Id}),
        1);
  }
  // Producing needs the produce right on the original.
  EXPECT_EQ(api_->Do("POST", "/api/v1/uxo/produce", users_.at("bob").token, on + "}").status, 403);
}

// Remote derives from Upload but is a test suite of its own for GoogleTest, so each of the two
// needs its own instantiation to run on both drivers.
INSTANTIATE_TEST_SUITE_P(Drivers, Remote,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

INSTANTIATE_TEST_SUITE_P(Drivers, Upload,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
