// The inspector's pages of a running server's organisation records, system,
// queues, statistics and data model, and its console stream, on the
// backend listener with root's token.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "devtools_testing.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;

class Inspector : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    backend_ = std::make_unique<Api>("http://127.0.0.1:" + std::to_string(port_ + 1));
  }
  // The page below "/inspect" as root (JSON unless the path asks for HTML).
  Answer Page(const std::string& path, const std::string& method = "GET") {
    const bool html = path.find("html=1") != std::string::npos;
    std::string p = "/inspect" + path;
    if (!html) p += std::string(p.find('?') == std::string::npos ? "?" : "&") + "accept=application/json";
    return backend_->Do(method, p, root_);
  }
  // The anti-forgery token of root's forms, read from the system page.
  std::string Csrf() {
    const Answer a = Page("/system/?html=1");
    std::smatch m;
    if (!std::regex_search(a.body, m, std::regex(R"(csrf=([0-9a-f]+))"))) {
      ADD_FAILURE() << a.body;
      return "";
    }
    return m[1];
  }

  std::unique_ptr<Api> backend_;
};

struct PageCase {
  std::string path;
  int status;
  std::vector<std::string> want;  // in the body, in this order
  std::string absent;             // not in the body
};

void CheckPages(const std::vector<PageCase>& cases,
                const std::function<Answer(const std::string&)>& get) {
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
    size_t at = 0;
    for (const std::string& w : c.want) {
      const size_t found = a.body.find(w, at);
      EXPECT_NE(found, std::string::npos) << w << " after " << at << " in " << a.body;
      if (found != std::string::npos) at = found + w.size();
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(a.body.find(c.absent), std::string::npos) << a.body;
    }
    for (const char* secret : {"root-secret-1", "k0123456789abcdefghijklmnopqrstu", "$2a$", "$2b$"}) {
      EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
    }
  }
}

// The pages of pools, tags, mappings, object types and collections with
// their failures, and the data model walked down to a table and a mask.
TEST_P(Inspector, RecordAndDataModelPagesShowTheStoredRecords) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  const bj::value col = Json("POST", "/collection", root_,
                             R"({"collection": {"_version": 1, "_id_parent": 2,
        "displayname": {"en-US": "inspected"}}})");
  const std::string colId = std::to_string(Int(col, "collection._id"));
  Call("POST", "/collection/push/" + colId, root_,
       R"({"objects": [{"_global_object_id": ")" + std::to_string(authors_[0]) + R"(@local"}]})");
  const std::string pool = std::to_string(PoolId("e2e-a"));
  const std::string tag = std::to_string(tags_.begin()->second);

  const std::vector<PageCase> cases = {
      {"/pools/", 200, {R"("Pools":[)", R"("reference":"e2e-a")"}, "\"Config\""},
      {"/pools/" + pool + "/", 200, {R"("Pool":{)", R"("OtPreferredMasks":{"author":[)", R"("PoolApi":{)"}, ""},
      {"/pools/abc/", 500, {"Pools: Pool ID needs to be integer: abc"}, ""},
      {"/pools/99999/", 500, {"Pools: Pool could not be loaded: 99999"}, ""},
      {"/tags/", 200, {R"("Tags":[)", R"("reference":"genre")"}, ""},
      {"/tags/" + tag + "/", 200, {R"("Tag":{)", R"("_id":)" + tag}, ""},
      {"/tags/99999/", 500, {"Tags: Tag could not be loaded: 99999"}, ""},
      {"/mappings/", 200, {R"("Mappings":[])"}, ""},
      {"/mappings/99999/", 500, {"Mappings: Mapping could not be loaded: 99999"}, ""},
      {"/objecttypes/", 200, {R"("Ots":[)", R"("name":"author")", R"("name":"book")"}, ""},
      {"/objecttypes/book/", 200, {R"("Ot":{)", R"("Name":"book_all")", R"("UserRightList":null)"}, ""},
      {"/objecttypes/nope/", 500, {"ots: ot could not be loaded: nope"}, ""},
      {"/collections/", 200, {R"("Cols":[)", "inspected"}, ""},
      {"/collections/" + colId + "/", 200,
       {R"("Col":{)", R"("displayname":{"en-US":"inspected"})", R"("StandardLangs":[)",
        R"("Objects":[{)", R"("_objecttype":"author")"},
       ""},
      {"/collections/99999/", 500, {"Collections: Collection could not be loaded: 99999"}, ""},
      // The data model: versions, tables by name, a table with its nested
      // table's columns right after the nested column, a mask.
      {"/datamodel/", 200, {R"("Datamodels":[{"Id":)"}, ""},
      {"/datamodel/-1/", 200, {R"("SortedTables":[)", R"("Name":"author")", R"("Name":"book")"}, ""},
      {"/datamodel/0/", 500, {"version 0 is neither -1"}, R"("SortedTables")"},
      {"/datamodel/abc/", 500, {"version abc is neither -1"}, ""},
      {"/datamodel/-2/", 500, {"version -2 is neither -1"}, ""},
      {"/datamodel/-1/nope/", 500, {"nope", "author", "book"}, ""},
      {"/datamodel/-1/book/",
       200,
       {R"("Masks":[{"ApiId":)", R"("Name":"_all_fields")", R"("Name":"_all_fields_with_system_column")",
        R"("Name":"book_all")", R"("ApiName":"_nested:book__chapters")", R"("Depth":0)",
        R"("Name":"heading")",
        R"("Depth":1)", R"("ApiName":"_system_object_id")", R"("SearchFields":[)", R"("AliasFields":[)", R"("ElasticMapping":{)",
        R"("MappingFields":{)"},
       ""},
      {"/datamodel/-1/book/_all_fields/", 200, {R"("Mask":{)", R"("Name":"_all_fields")", R"("FieldsWithLinked":[)"}, ""},
      {"/datamodel/-1/book/_all_fields_with_system_column/", 200,
       {R"("Name":"_all_fields_with_system_column")", R"("Fields":[)"}, ""},
      {"/datamodel/-1/book/book_all/", 200, {R"("Name":"book_all")", R"("Depth":1)"}, ""},
      {"/datamodel/-1/book/nope/", 500, {"Mask: nope not found in "}, ""},
      // The picker: a page through anna's session.
      {"/objecttypes/author/?who=" + std::to_string(users_.at("anna").id), 200,
       {R"("UserRightList":[{)"}, ""},
      {"/pools/?html=1&who=" + std::to_string(users_.at("anna").id), 200,
       {"viewing as anna [" + std::to_string(users_.at("anna").id) + "]"}, ""},
      {"/pools/?who=99999", 500, {"Picking the user failed"}, ""},
      {"/files/iiifviewer/99999", 400, {"Error getting file"}, ""},
      {"/files/iiifviewer/abc", 400, {"Error getting file"}, ""},
      // HTML renders the same records.
      {"/pools/?html=1", 200, {"<h1>Pools</h1>", "e2e-a"}, ""},
      {"/objecttypes/book/?html=1", 200, {"<h1>Object type</h1>", "book_all"}, ""},
      {"/datamodel/-1/book/?html=1", 200, {"<h1>Table book</h1>", "heading"}, ""},
      {"/collections/" + colId + "/?html=1", 200, {"<h1>Collection</h1>", "inspected", "author"}, ""},
  };
  CheckPages(cases, [&](const std::string& p) { return Page(p); });

  // The search fields come sorted by their API name; the alias of the link
  // to the author stands for its system object id with a number and for
  // the author's standard texts with a text.
  const bj::value table = Page("/datamodel/-1/book/").Json();
  std::vector<std::string> names;
  for (const auto& f : Array(table, "SearchFields")) names.push_back(Text(f, "APIname"));
  ASSERT_FALSE(names.empty()) << json::Write(table);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << json::Write(table);
  bool linkAlias = false;
  for (const auto& a : Array(table, "AliasFields")) {
    const std::string numbers = json::Write(a.at("NumberFields"));
    const std::string texts = json::Write(a.at("StringFields"));
    if (numbers.find("_system_object_id") != std::string::npos &&
        texts.find("_standard") != std::string::npos) {
      linkAlias = true;
    }
  }
  EXPECT_TRUE(linkAlias) << json::Write(table.at("AliasFields"));
  // A nested column's table follows it at depth 1.
  const auto& columns = Array(table, "Columns");
  bool nested = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (Text(columns[i], "Column.ApiName") != "_nested:book__chapters") continue;
    nested = true;
    ASSERT_LT(i + 1, columns.size());
    EXPECT_EQ(Int(columns[i], "Depth"), 0);
    EXPECT_EQ(Int(columns[i + 1], "Depth"), 1) << json::Write(columns[i + 1]);
  }
  EXPECT_TRUE(nested) << json::Write(columns);
}

// The user and group lists page through real rows; the purge guard holds
// for a root user whose reference is not "system:root".
TEST_P(Inspector, UserPagingAndThePurgeGuardOfAnotherRootUser) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string users;
  for (int i = 0; i < 101; ++i) {
    users += (i ? "," : "") + std::string(R"({"user": {"_version": 1, "type": "ambrel", "login": "pager)") +
             std::to_string(1000 + i) + R"("}})";
  }
  Call("POST", "/user", root_, "[" + users + "]");
  const int64_t group = NewGroup("paged");
  Call("POST", "/user", root_,
       R"([{"user": {"_version": 1, "type": "ambrel", "login": "admin2", "reference": "ops:admin"},
            "_password": "admin2-pw-1", "_system_rights": {"system.root": {}}}])");
  const std::string admin = api_->Login("admin2", "admin2-pw-1");
  ASSERT_FALSE(admin.empty());

  const std::vector<PageCase> cases = {
      // root, the 101 pagers, admin2 and any users the instance brings.
      {"/users/?filter=pager%25&limit=100", 200, {R"("Offset":0,"Limit":100,"Prev":-1,"Next":100)"}, ""},
      {"/users/?filter=pager%25&limit=100&offset=100", 200,
       {R"("Offset":100,"Limit":100,"Prev":0,"Next":-1)", R"("login":"pager1100")"}, "pager1099"},
      {"/users/?filter=pager%25&limit=0", 200, {R"("Limit":100,"Prev":-1,"Next":100)"}, ""},
      {"/groups/?filter=" + std::to_string(group), 200, {R"("name":"paged")"}, ""},
      {"/groups/?filter=paged&short=true", 200, {R"("GeneratedDisplayname")"}, ""},
  };
  CheckPages(cases, [&](const std::string& p) { return Page(p); });
  EXPECT_EQ(Array(Page("/users/?filter=pager%25&limit=100").Json(), "Users").size(), 100u);

  // admin2 holds "system.root" and passes the root check, but only the
  // user "system:root" may purge.
  const Answer start = backend_->Do("GET", "/inspect/", admin);
  ASSERT_EQ(start.status, 200) << start.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.body, m, std::regex(R"(purge\?csrf=([0-9a-f]+))")));
  const Answer purge = backend_->Do("POST", "/inspect/system/purge?csrf=" + std::string(m[1]), admin);
  EXPECT_EQ(purge.status, 403) << purge.body;
  EXPECT_NE(purge.body.find("Only the system user with reference 'system:root' is allowed to purge"),
            std::string::npos)
      << purge.body;
  // Root's own token is no anti-forgery token of admin2.
  EXPECT_EQ(backend_->Do("POST", "/inspect/system/purge?csrf=" + Csrf(), admin).status, 403);
  EXPECT_EQ(Page("/users/?filter=pager1000").status, 200);
}

// The system page starts a reindex from its form only; the queue pages
// page through 250 rows; the status page counts the four indexes.
TEST_P(Inspector, SystemPagesStartReindexesByFormAndPageThroughTheQueues) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  const std::string csrf = Csrf();
  ASSERT_FALSE(csrf.empty());
  {
    std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
    for (int i = 0; i < 250; ++i) {
      // Not due for centuries: no worker takes them.
      db->Exec(rowsmith::Context{},
               "INSERT INTO file_queue (action, file_id, priority, status, start_after) "
               "VALUES ('produce', ?, 0, 0, '2999-01-01 00:00:00')",
               {int64_t{i + 1}});
    }
    db->Exec(rowsmith::Context{},
             "INSERT INTO file (id, created_at, filename, extension, mimetype, version_name, "
             "produce_hash, status, status_message, object_ids, is_original) VALUES "
             "(4242, '2026-01-01 00:00:00', 'probe.jpg', 'jpg', 'image/jpeg', '', '', 'done', '', "
             "'[]', TRUE)");
  }
  // The IIIF viewer of a stored file: the page with its record and the
  // viewer script.
  const Answer viewer = backend_->Do("GET", "/inspect/files/iiifviewer/4242", root_);
  EXPECT_EQ(viewer.status, 200) << viewer.body;
  for (const char* want : {R"(<span id="file-id">4242</span>)", R"(data-file="4242")",
                           "/inspect/iiifviewer.js", "probe.jpg"}) {
    EXPECT_NE(viewer.body.find(want), std::string::npos) << want << " in " << viewer.body;
  }
  const Answer script = backend_->Do("GET", "/inspect/iiifviewer.js", root_);
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.body.find("info.json"), std::string::npos);
  // A link that names the trigger starts nothing; the form's POST without
  // or with a wrong token is refused.
  EXPECT_EQ(Text(Page("/system/?reindex=1&blockFrontend=yes").Json(), "ReindexMsg"), "");
  EXPECT_EQ(Page("/system/?reindex=1", "POST").status, 403);
  EXPECT_EQ(Page("/system/?reindex=1&csrf=00" + csrf.substr(2), "POST").status, 403);
  EXPECT_EQ(server_->Err().find("Reindex started"), std::string::npos);
  struct Trigger {
    std::string query, want;
  };
  const Trigger triggers[] = {
      {"reindex=1&blockFrontend=YES", "Reindex started, front end access is blocked until finished"},
      {"reindex=1&blockFrontend=no", "Reindex started in background"},
      {"reindex=", ""},
  };
  auto switches = [&] {
    const std::string log = server_->Err();
    size_t n = 0;
    for (size_t at = log.find("Reindex done, index was switched"); at != std::string::npos;
         at = log.find("Reindex done, index was switched", at + 1))
      ++n;
    return n;
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.query);
    const size_t before = switches();
    const Answer a = Page("/system/?csrf=" + csrf + "&" + t.query, "POST");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Text(a.Json(), "ReindexMsg"), t.want) << a.body;
    if (!t.want.empty()) {
      ASSERT_TRUE(Eventually([&] { return switches() > before; })) << server_->Err();
    }
  }
  const bj::value system = Page("/system/").Json();
  EXPECT_EQ(system.at("AllowPurge"), false);
  EXPECT_FALSE(Text(system, "SystemConfig.DB_UUID").empty()) << json::Write(system);
  EXPECT_EQ(Text(system, "Settings.version"), "v6.2.4") << json::Write(system);

  const std::vector<PageCase> cases = {
      {"/system/queues/", 200,
       {"There are 0 parallel file workers active. The queue contains 250 total entries.",
        R"("Queue":"file")", R"("Prev":-1,"Next":100,"Limit":100,"Offset":0)"},
       ""},
      {"/system/queues/?offset=200", 200, {R"("Prev":100,"Next":-1,"Limit":100,"Offset":200)"}, ""},
      {"/system/queues/?offset=50", 200, {R"("Prev":-1,"Next":150,"Limit":100,"Offset":50)"}, ""},
      {"/system/queues/?offset=300", 200, {R"("FileQueue":[])", R"("Prev":-1,"Next":-1)"}, ""},
      {"/system/queues/?queue=index&limit=0", 200,
       {"parallel index workers active", R"("Queue":"index")", R"("FileQueue":[])", R"("Limit":100)"},
       ""},
      {"/system/queues/?queue=mail", 500, {R"(Unknown queue \"mail\")"}, ""},
      {"/system/status/", 200,
       {R"("Stats":{)", R"("Indices":{"Base":{"BaseRead":{"Index":")",
        R"("Object":{"ObjectRead":{"Index":")"},
       ""},
      {"/system/queues/?html=1", 200, {"<h1>Queue", "250 total entries"}, ""},
      {"/system/status/?html=1", 200, {"<h1>Status</h1>", "ObjectWrite"}, ""},
      {"/system/?html=1", 200, {"<h1>System</h1>", "Start a full reindex"}, ""},
  };
  CheckPages(cases, [&](const std::string& p) { return Page(p); });
  // The page sizes of the file queue.
  EXPECT_EQ(Array(Page("/system/queues/").Json(), "FileQueue").size(), 100u);
  EXPECT_EQ(Array(Page("/system/queues/?offset=200").Json(), "FileQueue").size(), 50u);
  // JSON by the exact Accept header as well.
  http::client::Client client;
  http::client::Request r;
  r.Method = "GET";
  r.Url = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/inspect/system/status/";
  r.Headers = {{"Authorization", "Bearer " + root_}, {"Accept", "application/json"}};
  EXPECT_NE(client.Do(r).Body.find(R"("Indices":)"), std::string::npos);
}

// A WebSocket of the console stream: the root check holds for it, a
// foreign origin is refused, a coloured line arrives as a styled span with
// its characters as references, and a client that never reads does not
// hold the server up.
TEST_P(Inspector, ConsoleStreamSendsEachNewLineAsHtml) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const uint16_t backend = static_cast<uint16_t>(port_ + 1);
  asio::io_context ioc;
  auto open = [&](const std::string& token, const std::string& origin) {
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), backend});
    auto ws = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(std::move(sock));
    ws->set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
      if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    beast::websocket::response_type res;
    beast::error_code ec;
    ws->handshake(res, "127.0.0.1:" + std::to_string(backend), "/inspect/system/console/stream", ec);
    return std::make_pair(std::move(ws), static_cast<int>(res.result_int()));
  };
  EXPECT_EQ(open("", "").second, 403);
  EXPECT_EQ(open(root_, "http://evil.example").second, 403);
  EXPECT_EQ(open(root_, "http://127.0.0.1:" + std::to_string(backend)).second, 101);

  auto [ws, status] = open(root_, "");
  ASSERT_EQ(status, 101);
  // A client that never reads, while the console fills.
  auto [stalled, stalledStatus] = open(root_, "");
  ASSERT_EQ(stalledStatus, 101);
  // A page's failure is logged with its path segment: a line of our own.
  EXPECT_EQ(Page("/pools/%3Cprobe%3E/").status, 500);
  bool found = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!found && std::chrono::steady_clock::now() < end) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws->read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    const bj::value msg = bj::parse(beast::buffers_to_string(buf.data()));
    const std::string line = Text(msg, "line");
    if (line.find("probe") == std::string::npos) continue;
    found = true;
    EXPECT_NE(line.find("&lt;probe"), std::string::npos) << line;
    EXPECT_EQ(line.find("<probe"), std::string::npos) << line;
  }
  EXPECT_TRUE(found) << server_->Err();
  ws->close(beast::websocket::close_code::normal);
  // Some megabytes of console lines fill the stalled client's socket: its
  // stream lets go of its lines, and the server keeps answering.
  const std::string big(4000, 'x');
  for (int i = 0; i < 4000; ++i) {
    if (i % 200 == 0 && server_->Err().find("Console stream stalled") != std::string::npos) break;
    ASSERT_EQ(Page("/pools/" + big + std::to_string(i) + "/").status, 500);
  }
  EXPECT_TRUE(server_->WaitFor("Console stream stalled, no more lines", std::chrono::seconds(30)))
      << server_->Err().substr(0, 2000);
  EXPECT_EQ(Page("/system/console/").status, 200);
  EXPECT_TRUE(server_->WaitFor("Closing console stream socket")) << server_->Err();
}

// Each page as a headless browser renders it over its DevTools protocol:
// the DOM holds the page's record values and no console error is logged;
// on the console page a line the server writes after the page opened
// arrives through the stream. The screenshots stay in the build's artefact
// folder.
TEST_P(Inspector, PagesRenderInAHeadlessBrowser) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  const fs::path shots = fs::current_path() / "inspector-screenshots";
  fs::create_directories(shots);
  const std::string backend = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/inspect/";
  struct Case {
    std::string page, want;
  };
  const std::vector<Case> cases = {
      {"pools/", "e2e-a"},
      {"pools/" + std::to_string(PoolId("e2e-a")) + "/", "<th>book</th><td>book_all"},
      {"tags/", "genre"},
      {"tags/" + std::to_string(tags_.begin()->second) + "/", R"("reference": ")"},
      {"mappings/", "Mappings"},
      {"objecttypes/", ">book<"},
      {"objecttypes/book/", "/inspect/datamodel/-1/book/book_all/"},
      {"collections/", "Collections"},
      {"system/", "Start a full reindex"},
      {"system/queues/", "parallel file workers"},
      {"system/status/", "ObjectRead"},
      {"datamodel/", "HEAD"},
      {"datamodel/-1/", ">book<"},
      {"datamodel/-1/book/", "_nested:book__chapters"},
      {"datamodel/-1/book/book_all/", "book.title"},
      {"customdata/", R"(<table class="list" id="customdata">)"},
  };
  // The browser carries root's token as the inspector's cookie, so the
  // style sheet and scripts load as the pages do.
  Browser browser(dir_ / "devtools");
  ASSERT_TRUE(browser.Up());
  browser.SetCookie("vyro-access-token-inspect", root_, backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::string name = c.page;
    for (char& ch : name)
      if (ch == '/') ch = '_';
    browser.Open(backend + c.page);
    const std::string dom = browser.Dom();
    EXPECT_NE(dom.find(c.want), std::string::npos) << dom;
    EXPECT_NE(dom.find("<nav class=\"top\">"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("Template render failed"), std::string::npos);
    const std::vector<std::string> errors = browser.TakeErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
    browser.Screenshot(shots / (GetParam().driver + "_" + name + ".png"));
  }
  // The console page shows a line that the server logs after it opened.
  browser.Open(backend + "system/console/");
  ASSERT_TRUE(server_->WaitFor("Opening console stream socket", std::chrono::seconds(30)))
      << server_->Err();
  EXPECT_EQ(Page("/pools/devtoolsprobe/").status, 500);
  bool shown = false;
  for (int i = 0; i < 20 && !shown; ++i) {
    browser.Wait(std::chrono::milliseconds(250));
    shown = browser.Dom().find("Pools: Pool ID needs to be integer: devtoolsprobe") != std::string::npos;
  }
  EXPECT_TRUE(shown) << browser.Dom();
  const std::vector<std::string> consoleErrors = browser.TakeErrors();
  EXPECT_TRUE(consoleErrors.empty()) << consoleErrors.front();
  browser.Screenshot(shots / (GetParam().driver + "_system_console.png"));

}

INSTANTIATE_TEST_SUITE_P(Drivers, Inspector,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
