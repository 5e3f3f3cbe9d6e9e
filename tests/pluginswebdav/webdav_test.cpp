// WebDAV as its users meet it on a running server, on SQLite and
// PostgreSQL: a collection of its owner whose upload settings insert books,
// served to litmus, cadaver, rclone and curl. The owner uploads, renames,
// locks and deletes; a user with "bag_read" only reads; a user without a
// right finds nothing; no credentials are refused. A folder of many
// objects lists exactly the files each requester may see.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "litmus_testing.h"
#include "pluginswebdav_testing.h"

namespace vyro::endtoend::pluginswebdav_test {
namespace {

// How long one client run may take before it counts as a hang.
constexpr const char* kClientTimeout = "300";
// The objects of the large folder; lower it when a run at -O1 is too slow.
constexpr int kFolderObjects = 10000;

class PluginsWebdavEndToEndDav : public PluginsWebdavSuite {
 protected:
  // The server, the model, and the users with their pools:
  //   owner: owns the collections, creates, changes and deletes books of
  //     "shelf" and "hidden" and sees and uploads their files;
  //   reader: reads the books of "shelf" and downloads their files; the
  //     collections give him "bag_read" only;
  //   stranger: has no right on either.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PluginsWebdavSuite::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const auto [schema, masks] = ShelfModel();
    ASSERT_NO_FATAL_FAILURE(BuildModel(schema, masks));
    for (const char* login : {"owner", "reader", "stranger"}) NewUser(login, {});
    const std::string type = std::to_string(bookType_);
    const std::string types = R"({"objecttype_ids": [)" + type + "]}";
    const auto entry = [&](const std::string& login, const std::string& rights) {
      return R"({"who": )" + Who("user", users_.at(login).id) +
             R"(, "rights": {"mask": {"mask_ids": {")" + type + R"(": [)" +
             std::to_string(masks_.at("book_all")) +
             R"(]}}, "asset_show": {}, "asset_download": {}, )" + rights + "}}";
    };
    const std::string owner =
        entry("owner", R"("delete": )" + types + R"(, "create": {}, "asset_upload": {})");
    NewPool("shelf", "system:standard", owner + "," + entry("reader", R"("read": )" + types));
    NewPool("hidden", "system:standard", owner);
  }

  // A collection the owner makes below the parent (0: his top-level
  // collection), with upload settings inserting books of the pool "shelf";
  // the reader gets "bag_read". Its id and UUID.
  std::pair<int64_t, std::string> OwnedCollection(int64_t parent, const std::string& name) {
    const std::string& owner = users_.at("owner").token;
    if (parent == 0) {
      // Ownership alone does not list a collection: root finds it.
      const bj::value all = Json("GET", "/collection/list?limit=1000", root_);
      for (const bj::value& c : Array(all, "")) {
        if (Text(c, "collection.reference") == "user:login:owner") {
          parent = Int(c, "collection._id");
        }
      }
      EXPECT_GT(parent, 0) << json::Write(all);
    }
    const bj::value c =
        Json("POST", "/collection", owner,
             R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(parent) +
                 R"(, "displayname": {"en-US": ")" + name +
                 R"("}, "create_object": {"objecttype": "book", "mask_id": )" +
                 std::to_string(masks_.at("book_all")) + R"(, "pool_id": )" +
                 std::to_string(PoolId("shelf")) +
                 R"(, "uxo_field": "photo", "mapping": null, "update_mode": "insert"}}})");
    const int64_t id = Int(c, "collection._id");
    EXPECT_GT(id, 0) << json::Write(c);
    // Rights outside a preset are root's to give.
    const bj::value shared =
        Json("POST", "/collection/" + std::to_string(id), root_,
             R"({"collection": {"_id": )" + std::to_string(id) + R"(, "_version": 2}, "_acl": [)" +
                 BagEntry("reader", R"("bag_read": {})") + "]}");
    EXPECT_EQ(Int(shared, "_owner.user._id"), users_.at("owner").id) << json::Write(shared);
    return {Int(c, "collection._id"), Text(c, "collection.uuid")};
  }
  std::string BagEntry(const std::string& login, const std::string& rights) {
    return R"({"who": )" + Who("user", users_.at(login).id) + R"(, "rights": {)" + rights + "}}";
  }

  std::string DavUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV/" + uuid_ + path;
  }
  // curl with the method against the path below the collection as the
  // user with his password ("" sends no credentials).
  Got Dav(const std::string& method, const std::string& path, const std::string& login,
          std::vector<std::string> extra = {}) {
    if (!login.empty()) extra.insert(extra.begin(), {"-u", login + ":" + login + "-pw-1"});
    extra.insert(extra.begin(), {"--max-time", "300"});
    return Curl(dir_, method, DavUrl(path), extra);
  }
  // The names a PROPFIND with depth 1 of the folder lists below it, as the
  // user sees them.
  std::set<std::string> Listed(const std::string& path, const std::string& login) {
    const Got g = Dav("PROPFIND", path, login, {"-H", "Depth: 1"});
    EXPECT_EQ(g.status, 207) << path << " " << login << ": " << g.body.substr(0, 500);
    std::set<std::string> out;
    const std::regex href(R"(<(?:[A-Za-z]+:)?href>([^<]*)</)");
    std::string self = "/api/v1/WebDAV/" + uuid_ + path;
    if (self.ends_with("/")) self.pop_back();
    for (std::sregex_iterator i(g.body.begin(), g.body.end(), href), end; i != end; ++i) {
      std::string h = (*i)[1].str();
      if (h.ends_with("/")) h.pop_back();
      if (h == self) continue;
      out.insert(Unescape(h.substr(h.rfind('/') + 1)));
    }
    return out;
  }
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // rclone against the collection as the owner; what it printed.
  base::test::Result Rclone(std::vector<std::string> args) {
    if (obscured_.empty()) {
      obscured_ = Tool({"rclone", "obscure", "owner-pw-1"});
      while (!obscured_.empty() && std::isspace(static_cast<unsigned char>(obscured_.back()))) {
        obscured_.pop_back();
      }
    }
    std::vector<std::string> argv = {
        "timeout",   "-k",           "5",         kClientTimeout,  "rclone", "--config",
        "/dev/null", "--webdav-url", DavUrl("/"), "--webdav-user", "owner",  "--webdav-pass",
        obscured_};
    argv.insert(argv.begin() + 5, args.begin(), args.end());
    return base::test::Run(argv);
  }
  // The listing of rclone: "name;size" lines, folders with size -1.
  std::string RcloneListing() {
    const base::test::Result r = Rclone({"lsf", "--format", "ps", ":webdav:"});
    EXPECT_EQ(r.exit, 0) << r.out;
    return r.out;
  }
  // cadaver with the owner's password from a netrc file, given the
  // commands; what it printed.
  std::string Cadaver(const std::string& commands) {
    const fs::path home = dir_ / "cadaver-home";
    if (!fs::exists(home / ".netrc")) {
      fs::create_directories(home);
      base::test::WriteFile(home / ".netrc", "machine 127.0.0.1 login owner password owner-pw-1\n");
      fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
    }
    const base::test::Result r = base::test::Run({"env", "HOME=" + home.string(), "timeout", "-k",
                                                  "5", kClientTimeout, "cadaver", DavUrl("/")},
                                                 commands + "quit\n");
    EXPECT_EQ(r.exit, 0) << r.out;
    return r.out;
  }

  // The ids of the books the collection holds that a search as the owner
  // finds (once they are indexed).
  std::set<int64_t> CollectionBooks(int64_t collection) {
    const bj::value held =
        Json("GET", "/collection/objects/" + std::to_string(collection) + "?limit=1000", root_);
    std::string sids;
    for (const bj::value& o : Array(held, "objects")) {
      const std::string gid = Text(o, "_global_object_id");
      sids += (sids.empty() ? "" : ",") + gid.substr(0, gid.find('@'));
    }
    if (sids.empty()) return {};
    return SearchIds(
        users_.at("owner").token,
        R"("search": [{"type": "in", "fields": ["_system_object_id"], "in": [)" + sids + "]}]");
  }
  // The number of objects the collection holds, over the JSON API as the
  // owner.
  int64_t Holds(int64_t collection) {
    return Int(Json("GET", "/collection/objects/" + std::to_string(collection) + "?limit=1",
                    users_.at("owner").token),
               "count");
  }

  std::string uuid_;
  std::string obscured_;
};

TEST_P(PluginsWebdavEndToEndDav, ClientsSeeWhatTheirRightsAllow) {
  const auto [shelf, uuid] = OwnedCollection(0, "Shelf");
  uuid_ = uuid;
  const int64_t sub = OwnedCollection(shelf, "Sub").first;
  ASSERT_GT(sub, 0);
  const auto alive = [&] {
    EXPECT_EQ(Dav("PROPFIND", "/", "owner", {"-H", "Depth: 0"}).status, 207);
    EXPECT_EQ(server_->Wait(std::chrono::seconds(0)), -1) << "the server ended:\n"
                                                          << server_->Err();
  };
  RunLitmus(dir_, DavUrl("/"), "owner", "owner-pw-1", kClientTimeout, alive);
  // litmus leaves its folder behind: folders are never deleted.
  EXPECT_EQ(RcloneListing(), "Sub/;-1\nlitmus/;-1\n");

  // The files: 20 small JPEGs of different pixels, half sent by cadaver and
  // half by rclone, and a PDF into the sub-collection.
  const fs::path byCadaver = dir_ / "jpegs-cadaver", byRclone = dir_ / "jpegs-rclone";
  fs::create_directories(byCadaver);
  fs::create_directories(byRclone);
  std::map<std::string, fs::path> jpegs;
  std::string puts;
  for (int i = 1; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d.jpg", i);
    const fs::path p = (i <= 10 ? byCadaver : byRclone) / name;
    Tool({"convert", "-size", std::to_string(40 + i) + "x30", "gradient:navy-gold", p.string()});
    jpegs[name] = p;
    if (i <= 10) puts += "put " + p.string() + " " + name + "\n";
  }
  const fs::path pdf = dir_ / "manual.pdf";
  Tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
        "-sOutputFile=" + pdf.string(), "-c",
        "/Helvetica findfont 12 scalefont setfont 20 140 "
        "moveto (manual) show showpage"});
  const std::string cadaver = Cadaver("ls\n" + puts);
  EXPECT_NE(cadaver.find("Coll:   Sub"), std::string::npos) << cadaver;
  size_t uploads = 0;
  for (size_t at = cadaver.find("Uploading "); at != std::string::npos;
       at = cadaver.find("Uploading ", at + 1)) {
    ++uploads;
  }
  EXPECT_EQ(uploads, 10u) << cadaver;
  EXPECT_EQ(cadaver.find("failed"), std::string::npos) << cadaver;
  const base::test::Result copied = Rclone({"copy", byRclone.string(), ":webdav:"});
  EXPECT_EQ(copied.exit, 0) << copied.out;
  const base::test::Result toSub = Rclone({"copyto", pdf.string(), ":webdav:Sub/manual.pdf"});
  EXPECT_EQ(toSub.exit, 0) << toSub.out;

  // The listing holds them, the JSON API shows 20 objects in the
  // collection and one in the sub-collection, and their files get done.
  const auto listing = [&](const std::set<std::string>& skip,
                           const std::map<std::string, int64_t>& sizes) {
    std::string out = "Sub/;-1\nlitmus/;-1\n";
    for (const auto& [name, p] : jpegs) {
      if (skip.count(name) != 0) continue;
      const auto s = sizes.find(name);
      out += name + ";" +
             std::to_string(s != sizes.end() ? s->second : static_cast<int64_t>(fs::file_size(p))) +
             "\n";
    }
    return out;
  };
  std::string want = listing({}, {});
  EXPECT_EQ(RcloneListing(), want);
  EXPECT_EQ(Holds(shelf), 20);
  EXPECT_EQ(Holds(sub), 1);
  ASSERT_NO_FATAL_FAILURE(WaitIndexed());
  std::map<std::string, int64_t> bookOf;  // file name → book id
  std::vector<int64_t> files;
  for (const int64_t collection : {shelf, sub}) {
    const size_t want = collection == shelf ? 20 : 1;
    std::set<int64_t> books;
    EXPECT_TRUE(Eventually([&] { return (books = CollectionBooks(collection)).size() == want; }))
        << books.size();
    for (int64_t id : books) {
      const bj::value b = Json("GET", "/db/book/book_all/" + std::to_string(id), root_);
      files.push_back(Int(b, "0.book.photo.0._id"));
      bookOf[Text(b, "0.book.photo.0.original_filename")] = id;
    }
  }
  EXPECT_EQ(bookOf.size(), 21u);
  EXPECT_EQ(bookOf.count("manual.pdf"), 1u);
  {
    std::string ids;
    for (int64_t f : files) ids += (ids.empty() ? "" : ",") + std::to_string(f);
    bj::value got;
    EXPECT_TRUE(Eventually(
        [&] {
          got = Json("GET", "/uxo?ids=%5B" + ids + "%5D", root_);
          for (int64_t f : files) {
            if (Text(got, std::to_string(f) + ".status") != "done") return false;
          }
          return true;
        },
        std::chrono::seconds(180)))
        << json::Write(got);
  }

  // The sub-collection renamed with cadaver's MOVE.
  const std::string moved = Cadaver("move Sub Renamed\n");
  EXPECT_NE(moved.find("succeeded"), std::string::npos) << moved;
  want = listing({}, {});
  const auto renamed = [](std::string text) {
    return "Renamed/;-1\n" + text.substr(std::string("Sub/;-1\n").size());
  };
  EXPECT_EQ(RcloneListing(), renamed(want));
  EXPECT_EQ(Listed("/Renamed", "owner"), std::set<std::string>{"manual.pdf"});

  // A lock taken by curl: rclone's PUT without its token is refused with
  // 423, curl with the token replaces the file.
  const std::string lockBody =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
      R"(<D:locktype><D:write/></D:locktype><D:owner>curl</D:owner></D:lockinfo>)";
  const Got lock = Dav("LOCK", "/p02.jpg", "owner",
                       {"-H", "Timeout: Second-600", "-H", "Content-Type: application/xml",
                        "--data-binary", lockBody});
  ASSERT_EQ(lock.status, 201) << lock.body;
  const std::string token = lock.Header("lock-token");
  ASSERT_FALSE(token.empty());
  const fs::path replacement = dir_ / "replacement.jpg";
  Tool({"convert", "-size", "90x60", "gradient:red-blue", replacement.string()});
  const base::test::Result refused = Rclone({"--retries", "1", "--low-level-retries", "1", "copyto",
                                             replacement.string(), ":webdav:p02.jpg"});
  EXPECT_NE(refused.exit, 0) << refused.out;
  EXPECT_NE(refused.out.find("423"), std::string::npos) << refused.out;
  EXPECT_EQ(RcloneListing(), renamed(want)) << "the refused PUT changed nothing";
  const Got replaced =
      Dav("PUT", "/p02.jpg", "owner",
          {"-H", "If: (" + token + ")", "--data-binary", "@" + replacement.string()});
  EXPECT_TRUE(replaced.status == 201 || replaced.status == 204) << replaced.status << replaced.body;
  // The lock went with the file it replaced.
  EXPECT_EQ(Dav("UNLOCK", "/p02.jpg", "owner", {"-H", "Lock-Token: " + token}).status, 404);
  const std::map<std::string, int64_t> sizes = {
      {"p02.jpg", static_cast<int64_t>(fs::file_size(replacement))}};
  want = listing({}, sizes);
  EXPECT_EQ(RcloneListing(), renamed(want));
  const Got got = Dav("GET", "/p02.jpg", "owner");
  EXPECT_TRUE(got.body == base::test::ReadFile(replacement)) << got.status;

  // A file deleted with cadaver: its object goes.
  const std::string deleted = Cadaver("delete p01.jpg\n");
  EXPECT_NE(deleted.find("Deleting `p01.jpg': succeeded."), std::string::npos) << deleted;
  want = listing({"p01.jpg"}, sizes);
  EXPECT_EQ(RcloneListing(), renamed(want));
  EXPECT_EQ(Holds(shelf), 19);
  EXPECT_TRUE(Eventually([&] { return CollectionBooks(shelf).size() == 19; }));
  EXPECT_EQ(CollectionBooks(shelf).count(bookOf["p01.jpg"]), 0u);
  const bj::value gone =
      Json("GET", "/db/book/book_all/" + std::to_string(bookOf["p01.jpg"]) + "?format=long", root_);
  EXPECT_NE(Text(gone, "0._latest_version_deleted_at"), "") << json::Write(gone);

  // The reader lists and reads, and every write is refused and changes
  // nothing; the stranger finds nothing; no credentials are refused.
  std::set<std::string> all;
  for (const auto& [name, _] : jpegs) {
    if (name != "p01.jpg") all.insert(name);
  }
  all.insert("Renamed");
  all.insert("litmus");
  EXPECT_EQ(Listed("/", "reader"), all);
  EXPECT_TRUE(Dav("GET", "/p03.jpg", "reader").body == base::test::ReadFile(jpegs["p03.jpg"]));
  const fs::path jpeg = jpegs["p04.jpg"];
  struct Write {
    std::string method, path;
    std::vector<std::string> extra;
    int reader, stranger;
  } writes[] = {
      // For the stranger the collection is missing: reads and locks answer
      // 404, writes below a missing folder 409.
      {"GET", "/p03.jpg", {}, 200, 404},
      {"PROPFIND", "/", {"-H", "Depth: 0"}, 207, 404},
      {"PUT", "/new.jpg", {"--data-binary", "@" + jpeg.string()}, 403, 409},
      {"PUT", "/p03.jpg", {"--data-binary", "@" + jpeg.string()}, 403, 409},
      {"DELETE", "/p03.jpg", {}, 403, 404},
      {"MKCOL", "/Made", {}, 403, 409},
      {"MOVE", "/Renamed", {"-H", "Destination: " + DavUrl("/Again")}, 403, 409},
      {"LOCK",
       "/p03.jpg",
       {"-H", "Content-Type: application/xml", "--data-binary", lockBody},
       403,
       404},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.method + " " + w.path);
    const Got reader = Dav(w.method, w.path, "reader", w.extra);
    EXPECT_EQ(reader.status, w.reader) << reader.body.substr(0, 300);
    const Got stranger = Dav(w.method, w.path, "stranger", w.extra);
    EXPECT_EQ(stranger.status, w.stranger) << stranger.body.substr(0, 300);
    const Got anonymous = Dav(w.method, w.path, "", w.extra);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body.substr(0, 300);
  }
  EXPECT_EQ(RcloneListing(), renamed(want));
  EXPECT_EQ(Holds(shelf), 19);
  EXPECT_EQ(Listed("/Renamed", "owner"), std::set<std::string>{"manual.pdf"});
}

// The folder of kFolderObjects books with one file each, two of three in
// the pool the reader reads: a PROPFIND with depth 1 lists every file for
// the owner and exactly the readable ones for the reader, and takes no
// longer than the benchmark's limit (1.5) times listing the same objects
// over the JSON API in pages of 1,000.
TEST_P(PluginsWebdavEndToEndDav, LargeFolderListsWhatTheRequesterMaySee) {
  const auto [shelf, uuid] = OwnedCollection(0, "Shelf");
  uuid_ = uuid;
  const int64_t big = OwnedCollection(shelf, "Big").first;
  const auto started = std::chrono::steady_clock::now();

  // The files, uploaded by root in multipart bodies of 500.
  std::vector<int64_t> fileIds;
  std::vector<std::string> names;
  const fs::path src = dir_ / "many";
  fs::create_directories(src);
  constexpr int kPart = 500;
  for (int start = 0; start < kFolderObjects; start += kPart) {
    std::vector<std::string> args;
    for (int i = start; i < std::min(start + kPart, kFolderObjects); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%05d.txt", i);
      names.push_back(name);
      base::test::WriteFile(src / name, std::string("line ") + name + "\n");
      args.push_back("-F");
      args.push_back("files[]=@" + (src / name).string());
    }
    const Got put = Http("POST", "/uxo/put", root_, args);
    ASSERT_EQ(put.status, 200) << put.body.substr(0, 500);
    const bj::value answer = bj::parse(put.body);
    for (const bj::value& f : Array(answer, "")) fileIds.push_back(Int(f, "_id"));
  }
  ASSERT_EQ(fileIds.size(), static_cast<size_t>(kFolderObjects));

  // The books in saves of 1,000, pushed into the folder.
  std::set<std::string> readable, every;
  for (int start = 0; start < kFolderObjects; start += 1000) {
    std::string body;
    for (int i = start; i < std::min(start + 1000, kFolderObjects); ++i) {
      const bool open = i % 3 != 2;
      body += std::string(body.empty() ? "" : ",") +
              R"({"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, )"
              R"("_pool": {"pool": {"_id": )" +
              std::to_string(PoolId(open ? "shelf" : "hidden")) + R"(}}, "title": "many )" +
              std::to_string(i) + R"(", "photo": [{"_id": )" + std::to_string(fileIds[i]) +
              R"(, "preferred": true}]}})";
      every.insert(names[i]);
      if (open) readable.insert(names[i]);
    }
    const bj::value saved = Json("POST", "/db/book", root_, "[" + body + "]");
    std::string push;
    for (const bj::value& o : Array(saved, "")) {
      push += std::string(push.empty() ? "" : ",") + R"({"_global_object_id": ")" +
              Text(o, "_global_object_id") + "\"}";
    }
    Call("POST", "/collection/push/" + std::to_string(big), root_,
         R"({"objects": [)" + push + "]}");
  }
  ASSERT_EQ(Holds(big), kFolderObjects);
  std::printf("%d objects with files made in %.1f s\n", kFolderObjects,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  EXPECT_EQ(Listed("/Big", "owner"), every);
  EXPECT_EQ(Listed("/Big", "reader"), readable);
  EXPECT_EQ(Dav("PROPFIND", "/Big", "stranger", {"-H", "Depth: 1"}).status, 404);

  // The time of each road, the best of three, taken in turns. The JSON
  // road pages through the folder's members and the same books with their
  // files (the folder holds every book of the run), 1,000 at a time.
  const auto seconds = [](const std::function<void()>& fn) {
    const auto t = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  const std::string& owner = users_.at("owner").token;
  double dav = 1e9, json = 1e9;
  for (int round = 0; round < 3; ++round) {
    dav = std::min(dav, seconds([&] {
                     EXPECT_EQ(Dav("PROPFIND", "/Big", "owner", {"-H", "Depth: 1"}).status, 207);
                   }));
    json = std::min(
        json, seconds([&] {
          for (int offset = 0; offset < kFolderObjects; offset += 1000) {
            const std::string page = "?offset=" + std::to_string(offset) + "&limit=1000";
            EXPECT_EQ(
                Http("GET", "/collection/objects/" + std::to_string(big) + page, owner).status,
                200);
            EXPECT_EQ(Http("GET", "/db/book/book_all/list" + page, owner).status, 200);
          }
        }));
  }
  std::printf(
      "PROPFIND depth 1 of %d objects: %.3f s; JSON pages of 1,000 with the books: %.3f s; "
      "ratio %.2f (limit 1.5)\n",
      kFolderObjects, dav, json, dav / json);
  EXPECT_LE(dav, 1.5 * json);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PluginsWebdavEndToEndDav,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::pluginswebdav_test
