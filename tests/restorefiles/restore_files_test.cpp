// Files carried over by a restore between two running instances with their
// exec servers and helper programs: the source holds items with a JPEG and
// a PNG in one value, a PDF, and a JPEG whose file name is empty, each with
// the versions its exec server produced (the PNG's preview still being
// produced), and a pool with a watermark. Its backup is restored into the
// target with each upload method, with and without --link-versions; the
// target's files, read over its API and downloaded, hash like the source's
// chosen version, in the same objects, with linked versions that hash like
// the source's or versions the target produced itself. Nothing here calls
// server code.
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../backupendtoend/instance_testing.h"
#include "execserver_testing.h"

namespace vyro::endtoend {
namespace {

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 1,
  "max_column_id": 12, "tables": [
    {"name": "item", "table_id": 1, "pool_link": true,
     "columns": [{"kind": "column", "name": "title", "type": "text_oneline", "column_id": 11},
                 {"kind": "column", "name": "media", "type": "files", "column_id": 12}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [
    {"name": "item_all", "table_id": 1, "is_preferred": true,
     "system_fields": {"pool": {"output": {"mode": "show"}}},
     "fields": [{"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
                 "output": {"detail": true}},
                {"kind": "field", "column_id": 12, "edit": {"mode": "edit"},
                 "output": {"detail": true}}]}]})";

struct Param {
  std::string driver;
  std::string storage;  // "local" or "s3": where both instances keep their files
};
void PrintTo(const Param& p, std::ostream* os) { *os << p.driver << " " << p.storage; }

// One file of an object as a client sees it: its name, whether it is
// preferred, and each finished version's bytes by their SHA-256 (the
// file's own under "original"); the states of all versions.
struct Seen {
  std::string name;
  bool preferred = false;
  std::map<std::string, std::string> hashes;
  std::map<std::string, std::string> status;
  std::map<std::string, std::string> urls;
  // The hash of the version's bytes, "" when it has none.
  std::string Hash(const std::string& version) const {
    const auto it = hashes.find(version);
    return it == hashes.end() ? "" : it->second;
  }
};

class RestoreFilesEndToEnd : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (GetParam().storage == "s3") {
      ASSERT_FALSE(Env("VYRO_TEST_S3_ENDPOINT").empty()) << "s3rver is not running";
    }
    dir_ = fs::temp_directory_path() / ("vyro_restore_files_" + std::to_string(getpid()) + "_" +
                                        GetParam().driver + "_" + GetParam().storage);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    InstanceSetup setup;
    setup.s3 = GetParam().storage == "s3";
    setup.storage = GetParam().storage;
    setup.execserver = [](uint16_t port, const fs::path& data) {
      return ShippedExecserverSection(port, Instance::kExecSecret, data);
    };
    // The target fetches no URL on loopback: the source listens outward.
    InstanceSetup outward = setup;
    outward.host = OutwardAddress();
    a_ = std::make_unique<Instance>(dir_ / "a", GetParam().driver, outward);
    b_ = std::make_unique<Instance>(dir_ / "b", GetParam().driver, setup);
    ASSERT_NO_FATAL_FAILURE(a_->Start());
    ASSERT_NO_FATAL_FAILURE(b_->Start());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // A statement on the instance's database with its own client.
  void Sql(Instance& i, const std::string& statement) {
    const std::string q = "\"" + statement + "\"";
    const auto [out, status] =
        GetParam().driver == "postgres"
            ? Sh("psql -q -v ON_ERROR_STOP=1 '" + i.Dsn() + "' -c " + q)
            : Sh("sqlite3 '" + i.Dsn() + "' " + q);
    ASSERT_EQ(status, 0) << statement << ": " << out;
  }

  int64_t Upload(const fs::path& file, bool produce = true) {
    const std::string out =
        Sh("curl -s -H 'Authorization: Bearer " + a_->RootToken() + "' -F file=@" + file.string() +
           " '" + a_->Url(produce ? "/api/v1/uxo/put" : "/api/v1/uxo/put?produce_versions=%5Bfalse%5D") +
           "'")
            .first;
    const int64_t id = Int(Answer{200, out}.Json(), "0._id");
    EXPECT_GT(id, 0) << out;
    return id;
  }

  // The SHA-256 of what the URL delivers to root of the instance (after
  // redirects); "" when it answers no 200.
  std::string HashOf(Instance& i, const std::string& url) {
    const fs::path out = dir_ / "download";
    fs::remove(out);
    const auto [code, status] = Sh("curl -s -L -o " + out.string() + " -w '%{http_code}' -H " +
                                   "'Authorization: Bearer " + i.RootToken() + "' '" + url + "'");
    if (code != "200") return "";
    return Sh("sha256sum " + out.string()).first.substr(0, 64);
  }
  // "width height" of the image the URL delivers, as identify reads it.
  std::string SizeOf(Instance& i, const std::string& url) {
    const fs::path out = dir_ / "image";
    Sh("curl -s -L -o " + out.string() + " -H 'Authorization: Bearer " + i.RootToken() + "' '" +
       url + "'");
    const auto [size, status] = Sh("identify -format '%w %h' " + out.string() + "'[0]'");
    return status == 0 ? size : "unreadable: " + size;
  }

  Seen SeenOf(Instance& i, const bj::value& f) {
    Seen s;
    s.name = Text(f, "original_filepath");
    s.preferred = At(f, "preferred") == true;
    if (!At(f, "versions").is_object()) return s;
    for (const auto& v : At(f, "versions").as_object()) {
      const std::string name(v.key());
      s.status[name] = Text(v.value(), "status");
      s.urls[name] = Text(v.value(), "url");
      if (s.status[name] == "done" && !s.urls[name].empty()) {
        s.hashes[name] = HashOf(i, s.urls[name]);
      }
    }
    return s;
  }
  // The instance's items by title, each with its files in value order.
  std::map<std::string, std::vector<Seen>> Items(Instance& i) {
    std::map<std::string, std::vector<Seen>> out;
    const bj::value list = i.Json("GET", "db/item/_all_fields/list?format=long&limit=100");
    for (const bj::value& item : Array(list, "")) {
      std::vector<Seen>& files = out[Text(item, "item.title")];
      for (const bj::value& f : Array(item, "item.media")) files.push_back(SeenOf(i, f));
    }
    return out;
  }
  // Waits until no version of the instance's items is being made.
  void WaitForVersions(Instance& i) {
    EXPECT_TRUE(Eventually(
        [&] {
          const bj::value list = i.Json("GET", "db/item/_all_fields/list?format=long&limit=100");
          for (const bj::value& item : Array(list, "")) {
            for (const bj::value& f : Array(item, "item.media")) {
              if (!At(f, "versions").is_object()) return false;
              for (const auto& v : At(f, "versions").as_object()) {
                const std::string s = Text(v.value(), "status");
                if (s != "done" && s != "failed") return false;
              }
              if (Text(f, "status") != "done") return false;
            }
          }
          return true;
        },
        std::chrono::seconds(300)))
        << json::Write(i.Json("GET", "db/item/_all_fields/list?format=long&limit=100"));
  }
  // The watermark image of the instance's pool "marked" as a file.
  Seen Watermark(Instance& i) {
    const bj::value pools = i.Json("GET", "pool");
    for (const bj::value& p : Array(pools, "")) {
      if (Text(p, "pool.name.en-US") != "marked") continue;
      const int64_t id = Int(p, "pool.watermark.image._id");
      if (id <= 0) return {};
      const bj::value files =
          i.Json("GET", "uxo?ids=%5B" + std::to_string(id) + "%5D&format=long");
      return SeenOf(i, At(files, std::to_string(id)));
    }
    ADD_FAILURE() << "no pool marked: " << pools;
    return {};
  }

  // The source as an editor fills it; its items then.
  void Fill() {
    Instance& a = *a_;
    for (Instance* i : {a_.get(), b_.get()}) {
      i->Json("POST", "config", R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
    }
    a.Json("POST", "schema/user/HEAD", kSchema);
    a.Json("POST", "mask/HEAD", kMasks);
    a.Json("POST", "schema/commit?reindex=skip&confirm=yes");
    ASSERT_EQ(Sh("convert -size 400x300 gradient:red-yellow " + (dir_ / "photo.jpg").string() +
                 " && convert -size 320x320 plasma:fractal -seed 7 " +
                 (dir_ / "plan.png").string() + " && convert -size 300x200 xc:teal " +
                 (dir_ / "scan.jpg").string() + " && convert -size 60x60 xc:magenta " +
                 (dir_ / "mark.png").string())
                  .second,
              0);
    std::ofstream(dir_ / "paper.pdf")
        << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 "
           "R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 400]>>endobj\n"
           "trailer<</Root 1 0 R>>\n%%EOF\n";
    std::map<std::string, int64_t> id;
    for (const char* f : {"photo.jpg", "plan.png", "paper.pdf", "scan.jpg", "mark.png"}) {
      id[f] = Upload(dir_ / f, std::string(f) != "scan.jpg");
    }
    const int64_t pool = Int(a.Json("POST", "pool",
                                    R"([{"pool":{"_version":1,"_id_parent":1,
        "name":{"en-US":"marked"},"watermark":{"gravity":"c","size":"","tile":false,
        "dissolve":100,"image":{"_id":)" + std::to_string(id["mark.png"]) +
                                        "}}}}]"),
                             "0.pool._id");
    ASSERT_GT(pool, 0);
    const auto item = [&](const std::string& title, const std::string& files) {
      return R"({"_mask":"item_all","_objecttype":"item","item":{"_version":1,"title":")" + title +
             R"(","_pool":{"pool":{"_id":)" + std::to_string(pool) + R"(}},"media":[)" + files +
             "]}}";
    };
    const auto file = [&](const char* name, bool preferred) {
      return R"({"_id":)" + std::to_string(id[name]) + R"(,"preferred":)" +
             (preferred ? "true" : "false") + "}";
    };
    a.Json("POST", "db/item",
           "[" + item("photos", file("photo.jpg", false) + "," + file("plan.png", true)) + "," +
               item("paper", file("paper.pdf", true)) + "," +
               item("scan", file("scan.jpg", true)) + "]");
    // The saves sync the files: their versions are made before the states
    // below are set.
    ASSERT_TRUE(Eventually(
        [&] {
          std::string ids;
          for (const auto& [name, i] : id) ids += (ids.empty() ? "" : ",") + std::to_string(i);
          const bj::value files = a.Json("GET", "uxo?ids=%5B" + ids + "%5D&format=long");
          for (const auto& [name, i] : id) {
            const bj::value& f = At(files, std::to_string(i));
            if (Text(f, "status") != "done") return false;
            for (const auto& v : At(f, "versions").as_object()) {
              if (Text(v.value(), "status") != "done") return false;
            }
          }
          const bj::value status = a.Json("GET", "system/status");
          return Int(status, "queued_files") == 0 && Int(status, "pending_files") == 0;
        },
        std::chrono::seconds(300)))
        << "the source's files were not produced";
    // The PNG's preview as if its production had not ended, and the scan
    // (without versions, which a sync of a file without name would remove)
    // without a file name: states no request of a client makes.
    Sql(a,
        "UPDATE file SET status = 'pending_produce_internal' WHERE version_name = 'preview' "
        "AND id_parent = " +
            std::to_string(id["plan.png"]));
    Sql(a, "UPDATE file SET filename = '' WHERE id = " + std::to_string(id["scan.jpg"]));
  }

  std::vector<std::string> RestoreArgs(std::vector<std::string> more) {
    std::vector<std::string> args{"restore", "--manifest", (backup_ / "manifest.json").string(),
                                  "--purge"};
    for (const std::string& a : b_->Login()) args.push_back(a);
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  fs::path dir_, backup_;
  std::unique_ptr<Instance> a_, b_;
};

// The versions of a file other than its own.
std::set<std::string> VersionNames(const Seen& s, bool doneOnly) {
  std::set<std::string> out;
  for (const auto& [name, status] : s.status) {
    if (name != "original" && (!doneOnly || status == "done")) out.insert(name);
  }
  return out;
}

TEST_P(RestoreFilesEndToEnd, EveryMethodWithAndWithoutLinkedVersions) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  backup_ = dir_ / "backup";
  {
    std::vector<std::string> args{"backup", "--dir", backup_.string()};
    for (const std::string& a : a_->Login()) args.push_back(a);
    Program backup(dir_, "backup", args);
    ASSERT_EQ(backup.Wait(std::chrono::seconds(300)), 0) << backup.Err();
  }
  const std::map<std::string, std::vector<Seen>> source = Items(*a_);
  ASSERT_EQ(source.at("photos").size(), 2u);
  ASSERT_EQ(source.at("photos")[1].status.at("preview"), "processing");
  ASSERT_EQ(source.at("scan").at(0).name, "");
  const Seen mark = Watermark(*a_);
  ASSERT_FALSE(mark.Hash("original").empty());
  const std::string token = a_->Token("root", Instance::kRootPassword);
  const std::vector<std::string> access = {"--file-api-append-to-url-query",
                                           "access_token=" + token};
  const std::regex fallback("[0-9a-f]{32}[.]jpg");

  // The original of every file, produced or linked versions.
  for (const char* method : {"put", "rput", "rput_leave"}) {
    for (const bool link : {false, true}) {
      SCOPED_TRACE(std::string(method) + (link ? " with linked versions" : ""));
      std::vector<std::string> more = {"--file-api", method, "--file-version", "original"};
      more.insert(more.end(), access.begin(), access.end());
      if (link) more.push_back("--link-versions");
      Program run(dir_, std::string("restore-") + method + (link ? "-link" : ""),
                  RestoreArgs(more));
      ASSERT_EQ(run.Wait(std::chrono::seconds(300)), 0) << run.Err();
      EXPECT_EQ(run.Err().find(token), std::string::npos) << "the token in the clear";
      EXPECT_EQ(run.Out().find(token), std::string::npos) << "the token in the clear";
      WaitForVersions(*b_);
      const std::map<std::string, std::vector<Seen>> target = Items(*b_);
      ASSERT_EQ(target.size(), source.size());
      std::set<std::string> urls;
      for (const auto& [title, files] : source) {
        SCOPED_TRACE(title);
        const std::vector<Seen>& got = target.at(title);
        ASSERT_EQ(got.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
          EXPECT_EQ(got[i].Hash("original"), files[i].Hash("original")) << i;
          EXPECT_EQ(got[i].preferred, files[i].preferred) << i;
          EXPECT_TRUE(urls.insert(got[i].urls.at("original")).second) << "a file held twice";
          if (link) {
            // The source's finished versions, as they were; the one being
            // made there is left out.
            EXPECT_EQ(VersionNames(got[i], false), VersionNames(files[i], true)) << i;
            for (const std::string& v : VersionNames(files[i], true)) {
              EXPECT_EQ(got[i].Hash(v), files[i].Hash(v)) << i << " " << v;
            }
          } else {
            // The target's own versions of every kind the source has; the
            // scan, kept without versions at the source, gets the image
            // versions of its new name.
            const std::set<std::string> want = title == "scan"
                                                   ? std::set<std::string>{"preview", "small"}
                                                   : VersionNames(files[i], false);
            EXPECT_EQ(VersionNames(got[i], true), want) << i;
          }
        }
      }
      if (!link) {
        // The target's preview of the PNG is an image as large as the
        // source's preview of the JPEG of the same size class.
        const Seen& plan = target.at("photos")[1];
        EXPECT_EQ(SizeOf(*b_, plan.urls.at("preview")), "250 250");
        EXPECT_EQ(SizeOf(*b_, target.at("photos")[0].urls.at("preview")),
                  SizeOf(*a_, source.at("photos")[0].urls.at("preview")));
      }
      EXPECT_TRUE(std::regex_match(target.at("scan").at(0).name, fallback))
          << target.at("scan").at(0).name;
      EXPECT_EQ(Watermark(*b_).Hash("original"), mark.Hash("original"));
    }
  }

  // The preview as the new original: the PNG's preview is not finished, so
  // the item keeps only the JPEG's, which becomes its preferred file.
  {
    std::vector<std::string> more = {"--file-api", "rput", "--file-version", "preview"};
    more.insert(more.end(), access.begin(), access.end());
    Program run(dir_, "restore-preview", RestoreArgs(more));
    ASSERT_EQ(run.Wait(std::chrono::seconds(300)), 0) << run.Err();
    EXPECT_NE(run.Err().find("has status \"processing\", skipping file \"plan.png\""),
              std::string::npos)
        << run.Err();
    WaitForVersions(*b_);
    const std::map<std::string, std::vector<Seen>> target = Items(*b_);
    ASSERT_EQ(target.at("photos").size(), 1u);
    EXPECT_EQ(target.at("photos")[0].Hash("original"),
              source.at("photos")[0].Hash("preview"));
    EXPECT_TRUE(target.at("photos")[0].preferred);
    EXPECT_EQ(target.at("paper").at(0).Hash("original"),
              source.at("paper")[0].Hash("preview"));
  }

  // uxo hands the target the source's URLs without the appended text: a
  // source that answers only signed-in callers refuses the target's check,
  // and a watermark that is not carried over fails the restore whatever is
  // ignored.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "uxo with linked versions" : "uxo");
    std::vector<std::string> more = {"--file-api", "uxo", "--file-version", "original",
                                     "--upload-ignore-files-with-errors"};
    more.insert(more.end(), access.begin(), access.end());
    if (link) more.push_back("--link-versions");
    Program run(dir_, std::string("restore-uxo") + (link ? "-link" : ""), RestoreArgs(more));
    EXPECT_EQ(run.Wait(std::chrono::seconds(300)), 1) << run.Err();
    EXPECT_NE(run.Err().find("Error uploading watermark file"), std::string::npos) << run.Err();
    EXPECT_EQ(run.Err().find(token), std::string::npos) << "the token in the clear";
  }
}

INSTANTIATE_TEST_SUITE_P(RestoreFiles, RestoreFilesEndToEnd,
                         testing::Values(Param{"sqlite3", "local"}, Param{"postgres", "s3"}),
                         [](const testing::TestParamInfo<Param>& i) {
                           return i.param.driver + "_" + i.param.storage;
                         });

}  // namespace
}  // namespace vyro::endtoend
