// The file-worker fixture: the vyro program of this build with its exec
// server (the shipped exec-server section of vyro.example.yml) running the
// helper programs, originals and versions stored in the run's local
// directory, and the helpers that upload files and wait for them.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "execserver_testing.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {

// Two fixtures build on the end-to-end base: Worker configures and starts the program with its
// exec server and makes the local location the default for originals and versions, and HeldFiles
// adds a book model with a files field. A typical test creates an original with Tool, uploads it,
// saves a book that holds it, calls Settle, and only then reads the rows and bytes. Processing
// runs in the background, so results read before Settle may still change. The HTTP helpers go
// through the curl program, while counts and stored versions come straight from the database.
inline constexpr const char* kExecSecret = "secret-of-the-file-worker-test";
inline constexpr const char* kSigningKey = "u0123456789abcdefghijklmnopqrstu";

// Walks the interfaces and returns the first IPv4 address that does not start with "127.", or an
// empty string when there is none or the list can't be read. Entries without an address are
// skipped, since getifaddrs may report a null ifa_addr.
inline std::string OwnNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  freeifaddrs(list);
  return out;
}

// A non-zero exit marks the test as failed but does not stop it, so callers still receive the
// output and carry on.
inline std::string Tool(const std::vector<std::string>& argv) {
  const base::test::Result r = base::test::Run(argv);
  EXPECT_EQ(r.exit, 0) << argv[0] << ": " << r.out;
  return r.out;
}

// The page count that pdfinfo reads; -1 when it reads none.
inline int64_t PdfPages(const fs::path& pdf) {
  std::smatch m;
  const std::string info = Tool({"pdfinfo", pdf.string()});
  if (!std::regex_search(info, m, std::regex("Pages:\\s+([0-9]+)"))) return -1;
  return std::stoll(m[1].str());
}

// A status of 0 means that curl reported no HTTP answer: it prints 000 then, which atoi turns into
// 0. Json gives null for a body that doesn't parse, so callers can test the kind of value without
// catching exceptions.
struct CurlAnswer {
  int status = 0;
  std::string body;
  bj::value Json() const {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    return ec ? bj::value(nullptr) : v;
  }
};

class Worker : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    // The port and the secret go into both the client settings and the server section below, and
    // the two sides must agree. These strings are filled in before StartServer.
    execPort_ = base::test::FreePort();
    extraVyroConfig_ = std::string("  urlSigningKey: ") + kSigningKey + "\n";
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort_) +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 4\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort_, kExecSecret, dir_);
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    ASSERT_NE(extraServicesConfig_, "") << "vyro.example.yml has no exec-server section";
    files_ = dir_ / "files";
    fs::create_directories(files_);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    // Originals and versions go to the local directory of the run.
    int64_t local = 0;
    // The location's id is looked up by name; local stays 0 when no location is called "local",
    // and the assertion then ends the setup.
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local = Int(l, "id");
    }
    ASSERT_GT(local, 0);
    Call("POST", "/config/system/config/location_defaults", root_,
         R"({"originals": )" + std::to_string(local) + R"(, "versions": )" + std::to_string(local) +
             "}");
  }
  void TearDown() override {
    // Closes the test's own database handle before the base class tears down.
    db_.reset();
    EndToEndBase::TearDown();
  }

  CurlAnswer Curl(const std::string& url, const std::vector<std::string>& args) {
    const fs::path out = dir_ / "curl.out";
    // The body goes to a file, so stdout carries nothing but the status code from -w. Every call
    // reuses the same file, which is why the body is read into the answer before returning.
    std::vector<std::string> argv = {"curl", "-s", "-o", out.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const base::test::Result r = base::test::Run(argv);
    CurlAnswer a;
    a.status = std::atoi(r.out.c_str());
    a.body = base::test::ReadFile(out);
    return a;
  }
  CurlAnswer Api(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-H", "Authorization: Bearer " + root_};
    all.insert(all.end(), args.begin(), args.end());
    return Curl("http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path, all);
  }
  std::string Backend(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_ + 1) + pathAndQuery;
  }
  // Uploads the file (no versions); its id.
  int64_t Upload(const fs::path& path) {
    // The query value is the percent-encoded form of [false]. The answer is an array with one
    // entry per file; 0 is returned when it is empty or not an array, so callers check for an id
    // above 0.
    const CurlAnswer a =
        Api("/uxo/put?produce_versions=%5Bfalse%5D", {"-F", "f=@" + path.string()});
    EXPECT_EQ(a.status, 200) << a.body;
    const bj::value v = a.Json();
    return v.is_array() && !v.as_array().empty() ? Int(v, "0._id") : 0;
  }
  // The API form of the file once its status is "done" or "failed".
  bj::value Finished(int64_t id) {
    bj::value form;
    // An id of 0 from a failed upload returns a null form at once and spares the two-minute wait.
    if (id <= 0) return form;
    EXPECT_TRUE(Eventually(
        [&] {
          const CurlAnswer a = Api("/uxo?ids=%5B" + std::to_string(id) + "%5D", {});
          const bj::value v = a.Json();
          // The answer is an object keyed by the id as text. A missing key counts as not finished
          // yet, so polling goes on.
          if (!v.is_object() || !v.as_object().contains(std::to_string(id))) return false;
          form = v.as_object().at(std::to_string(id));
          const std::string status = Text(form, "status");
          return status == "done" || status == "failed";
        },
        std::chrono::seconds(120)))
        << "file " << id << " never finished: " << json::Write(form);
    return form;
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    db_->Query(rowsmith::Context{}, n, sql);
    return n;
  }

  uint16_t execPort_ = 0;
  fs::path files_;
  std::shared_ptr<rowsmith::DB> db_;
};

// Books of the end-to-end model with a files field "photo" in the pool
// "shelf", the originals they hold uploaded to produce their versions, and
// the stored versions read back from the database and the local directory.
class HeldFiles : public Worker {
 protected:
  void SetUp() override {
    Worker::SetUp();
    // A fatal assertion in Worker::SetUp returns only from that function, so the failure has to be
    // checked here before the model is built on a server that may not run.
    if (HasFatalFailure()) return;
    std::string schema = kSchema;
    const std::string after = R"("name": "pages", "type": "number", "column_id": 24},)";
    // The new column is spliced in after the "pages" column, so the anchor text must occur in
    // kSchema character for character. Its column_id 27 is the one that the mask field below
    // refers to.
    schema.insert(schema.find(after) + after.size(),
                  R"({"kind": "column", "name": "photo", "type": "files", "column_id": 27},)");
    std::string masks = kMasks;
    const std::string field = R"({"kind": "field", "column_id": 24, "edit": {"mode": "edit"},)";
    masks.insert(masks.find(field),
                 R"({"kind": "field", "column_id": 27, "edit": {"mode": "edit"},
                     "output": {"detail": true}},)");
    ASSERT_NO_FATAL_FAILURE(BuildModel(schema, masks));
    NewPool("shelf", "system:standard", "");
  }

  // Uploads the file, which then produces its versions; its id.
  int64_t UploadProducing(const fs::path& path) {
    // Without the produce_versions parameter that Upload sends, the server makes the configured
    // versions.
    const CurlAnswer a = Api("/uxo/put", {"-F", "f=@" + path.string()});
    EXPECT_EQ(a.status, 200) << a.body;
    const bj::value v = a.Json();
    return v.is_array() && !v.as_array().empty() ? Int(v, "0._id") : 0;
  }
  // Saves the book (new when id is 0) with the title, holding the files,
  // the first preferred; the book's id.
  int64_t SaveBook(int64_t id, int64_t version, const std::vector<int64_t>& files,
                   const std::string& title = "held") {
    // Files 5 and 6 give [{"_id": 5, "preferred": true}, {"_id": 6, "preferred": false}], and no
    // files give []. The title goes into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    std::string photo = "[";
    for (size_t i = 0; i < files.size(); ++i) {
      photo += std::string(i ? ", " : "") + R"({"_id": )" + std::to_string(files[i]) +
               R"(, "preferred": )" + (i == 0 ? "true" : "false") + "}";
    }
    photo += "]";
    std::string book = R"([{"_objecttype": "book", "_mask": "book_all", "book": {)";
    // A new book carries no _id. The caller keeps count of the version: 1 for the first save, 2
    // for the next, and so on.
    if (id > 0) book += R"("_id": )" + std::to_string(id) + ", ";
    book += R"("_version": )" + std::to_string(version) + R"(, "_pool": {"pool": {"_id": )" +
            std::to_string(PoolId("shelf")) + R"(}}, "title": ")" + title + R"(", "photo": )" +
            photo + "}}]";
    const bj::value saved = Json("POST", "/db/book", root_, book);
    const int64_t got = Int(saved, "0.book._id");
    EXPECT_GT(got, 0) << json::Write(saved);
    return got;
  }
  // Waits until the queue is drained and the originals are no longer in
  // processing.
  void Settle(const std::vector<int64_t>& originals) {
    // The list must name at least one original, since PostgreSQL rejects an empty IN ().
    std::string ids;
    for (int64_t id : originals) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    EXPECT_TRUE(Eventually(
        [&] {
          // The queue is counted as a whole, so work for other files is waited for too. Status
          // 'error' also ends the wait, so tests that need success check for 'done' themselves.
          return Count("SELECT COUNT(*) FROM file_queue") == 0 &&
                 Count("SELECT COUNT(*) FROM file WHERE id IN (" + ids +
                       ") AND status NOT IN ('done', 'error')") == 0;
        },
        std::chrono::seconds(240)))
        << Count("SELECT COUNT(*) FROM file_queue") << " rows left";
  }

  struct Stored {
    int64_t Id = 0;
    std::string VersionName;
    std::string Status;
    std::string StatusMessage;
    std::string Extension;
    std::string LocationKey;
    std::string ProduceHash;
    std::string ObjectIds;
    // Maps result columns to members by name, so queries into Stored must select these names;
    // nullable text columns are wrapped in COALESCE under the same alias.
    static constexpr auto Fields() {
      using record::Field;
      using S = Stored;
      return record::Describe(Field("Id", &S::Id).Column("id"),
                              Field("VersionName", &S::VersionName).Column("version_name"),
                              Field("Status", &S::Status).Column("status"),
                              Field("StatusMessage", &S::StatusMessage).Column("status_message"),
                              Field("Extension", &S::Extension).Column("extension"),
                              Field("LocationKey", &S::LocationKey).Column("location_key"),
                              Field("ProduceHash", &S::ProduceHash).Column("produce_hash"),
                              Field("ObjectIds", &S::ObjectIds).Column("object_ids"));
    }
  };
  // The versions of the original by name.
  std::map<std::string, Stored> VersionsOf(int64_t original) {
    std::vector<Stored> rows;
    db_->Query(rowsmith::Context{}, rows,
               "SELECT id, version_name, status, COALESCE(status_message, '') AS status_message, "
               "extension, COALESCE(location_key, '') AS location_key, produce_hash, object_ids "
               "FROM file WHERE id_parent = ? ORDER BY id",
               {original});
    std::map<std::string, Stored> out;
    // When two versions share a name, the one with the higher id replaces the earlier. Tests that
    // expect several rows of one name must query the table directly.
    for (Stored& r : rows) out[r.VersionName] = std::move(r);
    return out;
  }
  // Where the local location keeps the bytes of a key.
  fs::path BytesOf(const Stored& s) const { return dir_ / "storage" / s.LocationKey; }
};

}  // namespace vyro::endtoend
