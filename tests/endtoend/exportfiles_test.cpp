// Export files from outside: a run's data files fetched one by one (HEAD,
// the CSV dump header, XML, JSON, events per object), as ZIP and tar.gz
// archives read back by unzip and tar, the index pages, and a transport's
// links that work without a login.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// What curl saw: the status (0 when the transfer failed), the header text,
// the body and curl's exit code.
struct Fetched {
  int status = 0;
  std::string headers;
  std::string body;
  int exit = 0;
  bool HasHeader(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command's standard output and exit status.
std::pair<std::string, int> ShellOut(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = pclose(p);
  return {out, WEXITSTATUS(rc)};
}

class ExportFiles : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    fs::create_directories(dir_ / "tmp");
    extraVyroConfig_ += "  tempDir: " + (dir_ / "tmp").string() + "\n";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); });
    sql_ = rowsmith::Open(GetParam().driver, dsn_);
  }

  // A new export of root, run to its end; its id.
  int64_t RunExport(const std::string& members, const std::string& record = "") {
    const bj::value e = Json("POST", "/export", root_,
                             R"({"export": {"_version": 1, "type": "export", "search":
                                 {"objecttypes": ["book"]}, )" +
                                 members + "}" + record + "}");
    const int64_t id = Int(e, "export._id");
    Json("POST", "/export/" + std::to_string(id) + "/start", root_);
    bj::value got;
    EXPECT_TRUE(Eventually([&] {
      got = Json("GET", "/export/" + std::to_string(id), root_);
      return Text(got, "_state") == "done";
    })) << json::Write(got);
    return id;
  }

  Fetched Fetch(const std::string& method, const std::string& path, const std::string& token,
                const std::string& extra = "") {
    const std::string stem = (dir_ / ("fetch" + std::to_string(fetches_++))).string();
    std::string cmd = "curl -s -o " + stem + ".body -D " + stem + ".hdr -w '%{http_code}' " +
                      (method == "HEAD" ? "-I " : "-X " + method + " ") + extra + " ";
    if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    cmd += "'http://127.0.0.1:" + std::to_string(port_) + "/api/v1/export/" + path + "'";
    auto [out, rc] = ShellOut(cmd);
    Fetched f;
    f.exit = rc;
    f.status = std::atoi(out.c_str());
    f.headers = SlurpFile(stem + ".hdr");
    f.body = SlurpFile(stem + ".body");
    lastBody_ = stem + ".body";
    return f;
  }

  int64_t Count(const std::string& sql, const rowsmith::Args& args = {}) {
    int64_t n = -1;
    sql_->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }

  // Gives the export file the object pairs: n times the first book, then,
  // with a bad mask, one pair that ends the object stream with a failure.
  void SetObjects(int64_t exportId, const std::string& path, int n, bool failAtEnd) {
    std::string info;
    sql_->Query(rowsmith::Context{}, info,
                "SELECT export_info FROM export_file WHERE export_id = ? AND path = ?",
                {exportId, path});
    bj::value v = bj::parse(info);
    bj::array& pairs = v.as_object()["object_info"].as_array();
    bj::value first = pairs.at(0);
    pairs.clear();
    for (int i = 0; i < n; ++i) pairs.push_back(first);
    if (failAtEnd) pairs.push_back(bj::array{first.as_array().at(0), 999999});
    sql_->Exec(rowsmith::Context{},
               "UPDATE export_file SET export_info = ?, last_idx = ? WHERE export_id = ? AND "
               "path = ?",
               {json::Write(v), static_cast<int64_t>(pairs.size()) - 1, exportId, path});
  }

  std::shared_ptr<rowsmith::DB> sql_;
  std::string lastBody_;
  int fetches_ = 0;
};

TEST_P(ExportFiles, DataFilesRenderedWhenFetched) {
  const int64_t id = RunExport(R"("xml": true, "json": true, "batch_size": 0,
      "csv": {"delimiter": ";", "quote": "'", "use_bom": true})");
  const std::string base = std::to_string(id) + "/file/";
  const bj::value e = Json("GET", "/export/" + std::to_string(id), root_);
  std::vector<std::string> paths;
  for (const auto& f : Array(e, "_files")) paths.push_back(Text(f, "path"));
  ASSERT_EQ(paths, (std::vector<std::string>{"1-300.xml", "1-300.json", "1-300.csv"}));
  const auto events = [&] {
    return Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DOWNLOAD'");
  };

  // HEAD: the headers, no body, no events.
  Fetched h = Fetch("HEAD", base + "1-300.csv", root_);
  EXPECT_EQ(h.status, 200) << h.headers;
  for (const char* header :
       {"Last-Modified: ", "Content-Type: text/csv", "Content-Disposition: inline"}) {
    EXPECT_TRUE(h.HasHeader(header)) << header << "\n" << h.headers;
  }
  EXPECT_EQ(h.body, h.headers) << "curl -I writes only the header";
  EXPECT_EQ(events(), 0);

  // The export's CSV settings, and the dump form that overrides them.
  Fetched csv = Fetch("GET", base + "1-300.csv", root_);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(csv.body.find("';'"), std::string::npos) << csv.body.substr(0, 200);
  Fetched dump = Fetch("GET", base + "1-300.csv", root_, "-H 'X-Vyro-CSV-Format: dump'");
  ASSERT_EQ(dump.status, 200);
  EXPECT_EQ(dump.body.substr(0, 1), "\"") << dump.body.substr(0, 200);
  const auto [rows, rc] = ShellOut(
      "python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], "
      "newline=\"\"))); print(len(r), len(r[0]) == len(r[1]))' " +
      lastBody_);
  EXPECT_EQ(rows, "301 True\n") << rc;
  EXPECT_TRUE(Eventually([&] { return events() == 2 * 300; })) << events();

  // XML and JSON.
  Fetched xml = Fetch("GET", base + "1-300.xml", root_);
  ASSERT_EQ(xml.status, 200);
  EXPECT_EQ(ShellOut("xmllint --noout " + lastBody_).second, 0) << xml.body.substr(0, 300);
  Fetched js = Fetch("GET", base + "1-300.json?disposition=attachment", root_);
  ASSERT_EQ(js.status, 200);
  EXPECT_TRUE(js.HasHeader("Content-Disposition: attachment")) << js.headers;
  EXPECT_EQ(bj::parse(js.body).as_array().size(), 300u);

  // 2,500 objects: 2,500 events, every one naming the export.
  SetObjects(id, "1-300.json", 2500, false);
  const int64_t before = events();
  Fetched many = Fetch("GET", base + "1-300.json?event.info=%7B%22why%22%3A%22audit%22%7D", root_);
  ASSERT_EQ(many.status, 200);
  EXPECT_EQ(bj::parse(many.body).as_array().size(), 2500u);
  EXPECT_TRUE(Eventually([&] { return events() == before + 2500; })) << events();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DOWNLOAD' AND info LIKE ? AND "
                  "info LIKE ?",
                  {"%\"export_id\":" + std::to_string(id) + "%", "%\"why\":\"audit\"%"}),
            2500);
  // In three inserts of at most 1,000: on PostgreSQL the rows of one
  // transaction share their xmin.
  if (GetParam().driver == "postgres") {
    std::vector<int64_t> sizes;
    sql_->Query(rowsmith::Context{}, sizes,
                "SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DOWNLOAD' AND info LIKE ? "
                "GROUP BY xmin::text ORDER BY 1",
                {"%\"why\":\"audit\"%"});
    EXPECT_EQ(sizes, (std::vector<int64_t>{500, 1000, 1000}));
  }

  // A stream that fails after 1,200 objects: the answer is cut off, not
  // ended as if complete.
  SetObjects(id, "1-300.csv", 1200, true);
  Fetched cut = Fetch("GET", base + "1-300.csv", root_);
  EXPECT_NE(cut.exit, 0) << "a complete answer of " << cut.body.size() << " bytes";
  // Failing before the first byte: the error answer.
  SetObjects(id, "1-300.xml", 0, true);
  Fetched failed = Fetch("GET", base + "1-300.xml?xml", root_);
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_NE(failed.body.find("ExportFile: Error exporting objects"), std::string::npos)
      << failed.body;

  // event.info: a JSON object of at most 4 KiB.
  const std::string big = "%7B%22a%22%3A%22" + std::string(5000, 'x') + "%22%7D";
  EXPECT_EQ(Fetch("GET", base + "1-300.csv?event.info=" + big, root_).status, 400);
  EXPECT_GE(Fetch("GET", base + "1-300.csv?event.info=%5B1%5D", root_).status, 400);

  // Paths outside the file list, and callers without access.
  EXPECT_EQ(Fetch("GET", base + "nope.csv", root_).status, 404);
  EXPECT_EQ(Fetch("GET", base + "1-300.csv", "").status, 403);
  EXPECT_EQ(Fetch("GET", std::to_string(id) + "/uuid/not-a-transport/file/1-300.csv", "").status,
            403);
}

TEST_P(ExportFiles, ArchivesIndexPagesAndTransportLinks) {
  const int64_t named = RunExport(R"("name": "Monthly", "csv": {}, "xml": true)",
                                  R"(, "_transports": [{"email": {"message": "Hi", "recipients":
                                      [{"_basetype": "user", "user": {"_id": 1}}]}}])");
  const int64_t plain = RunExport(R"("json": true, "json_one_file_per_object": true,
                                     "batch_size": 0)");
  const std::string n = std::to_string(named);
  const bj::value e = Json("GET", "/export/" + n, root_);
  const std::string uuid = Text(Array(e, "_transports").at(0), "uuid");
  ASSERT_EQ(uuid.size(), 36u) << json::Write(e);
  // A folder of its own in the file list.
  sql_->Exec(rowsmith::Context{},
             "UPDATE export_file SET path = 'files/' || path WHERE export_id = ? AND path LIKE "
             "'%.xml'",
             {named});

  // ZIP: one folder named after the export, stored entries.
  Fetched zip = Fetch("GET", n + "/zip/", root_);
  ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 300);
  EXPECT_TRUE(zip.HasHeader("Content-Type: application/zip")) << zip.headers;
  EXPECT_TRUE(zip.HasHeader("Monthly.zip")) << zip.headers;
  EXPECT_EQ(ShellOut("unzip -tq " + lastBody_).second, 0)
      << ShellOut("unzip -t " + lastBody_).first;
  const std::string listing = ShellOut("unzip -Z1 " + lastBody_).first;
  for (const char* entry :
       {"Monthly/1-100.csv\n", "Monthly/files/1-100.xml\n", "Monthly/files/201-300.xml\n"}) {
    EXPECT_NE(listing.find(entry), std::string::npos) << entry << "\n" << listing;
  }
  EXPECT_EQ(ShellOut("bsdtar -tf " + lastBody_ + " | wc -l").first, "6\n");
  // Prefixes match byte for byte; nothing matched is 404.
  Fetched some = Fetch("GET", n + "/zip/files/", root_);
  ASSERT_EQ(some.status, 200);
  EXPECT_EQ(ShellOut("unzip -Z1 " + lastBody_ + " | grep -vc '^Monthly/files/'").first, "0\n");
  Fetched none = Fetch("GET", n + "/zip/images/", root_);
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find(R"(ExportFile: \"images/\" not found.)"), std::string::npos)
      << none.body;

  // tar.gz of the unnamed export: data files through temporary files, with
  // their true sizes.
  const std::string p = std::to_string(plain);
  Fetched tgz = Fetch("GET", p + "/tar_gz/?disposition=attachment", root_);
  ASSERT_EQ(tgz.status, 200);
  EXPECT_TRUE(tgz.HasHeader("vyro-export-" + p + ".tar.gz")) << tgz.headers;
  const auto [names, tarRc] = ShellOut("tar tzf " + lastBody_);
  ASSERT_EQ(tarRc, 0) << names;
  EXPECT_NE(names.find("vyro-export-" + p + "/1.json\n"), std::string::npos) << names;
  const std::string unpack = (dir_ / "unpacked").string();
  ASSERT_EQ(ShellOut("mkdir -p " + unpack + " && tar xzf " + lastBody_ + " -C " + unpack).second,
            0);
  const bj::value one = bj::parse(SlurpFile(unpack + "/vyro-export-" + p + "/1.json"));
  EXPECT_TRUE(one.is_object()) << "one object without brackets";
  EXPECT_EQ(ShellOut("ls " + unpack + "/vyro-export-" + p + " | wc -l").first, "300\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "temporary files left behind";

  // The index pages: folders first, once each; no token anywhere; names
  // shown as text.
  sql_->Exec(rowsmith::Context{},
             "UPDATE export_file SET path = 'a<i>b.csv' WHERE export_id = ? AND path = "
             "'201-300.csv'",
             {named});
  Fetched top = Fetch("GET", n + "/file/", root_);
  ASSERT_EQ(top.status, 200) << top.body;
  const size_t folder = top.body.find("files/</a>");
  const size_t file = top.body.find("1-100.csv</a>");
  EXPECT_NE(folder, std::string::npos) << top.body;
  EXPECT_LT(folder, file) << top.body;
  EXPECT_EQ(top.body.find("files/</a>", folder + 1), std::string::npos);
  EXPECT_EQ(top.body.find(root_), std::string::npos) << "the page shows the token";
  EXPECT_TRUE(top.HasHeader("Last-Modified: ")) << top.headers;
  EXPECT_EQ(top.body.find("a<i>b"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("a&lt;i&gt;b.csv</a>"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("/file/a%3Ci%3Eb.csv\""), std::string::npos) << top.body;
  Fetched sub = Fetch("GET", n + "/file/files/", root_);
  EXPECT_NE(sub.body.find("101-200.xml</a>"), std::string::npos) << sub.body;
  EXPECT_EQ(sub.body.find("1-100.csv"), std::string::npos) << sub.body;

  // A transport's uuid opens the files, the archives and the index without
  // a session; its links keep the uuid.
  const std::string t = n + "/uuid/" + uuid;
  Fetched tindex = Fetch("GET", t + "/file/", "");
  ASSERT_EQ(tindex.status, 200) << tindex.body;
  EXPECT_NE(tindex.body.find("/uuid/" + uuid + "/file/1-100.csv"), std::string::npos)
      << tindex.body;
  EXPECT_EQ(Fetch("GET", t + "/file/files/1-100.xml?event.info=%7B%22forged%22%3A1%7D", "").status,
            200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE info LIKE '%\"forged\":1%'"), 0)
      << "a caller without a session adds nothing to the events";
  EXPECT_EQ(Fetch("GET", t + "/zip/files/", "").status, 200);
  EXPECT_EQ(ShellOut("unzip -tq " + lastBody_).second, 0);
  EXPECT_EQ(Fetch("GET", t + "/tar_gz/", "").status, 200);
  EXPECT_EQ(Fetch("GET", n + "/zip/", "").status, 403);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DOWNLOAD' AND info LIKE ?",
                  {"%\"transport_uuid\":\"" + uuid + "\"%"}) > 0,
            true);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExportFiles,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
