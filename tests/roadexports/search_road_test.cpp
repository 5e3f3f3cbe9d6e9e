// The administrator's part of the road, on SQLite and PostgreSQL: objects
// with uploaded photographs in pools and a collection, then users, groups,
// pools, collections, messages and events found through POST
// "/api/v1/search" with facets and sorts as root and as a plain user; the
// event list as JSON and as CSV with exploded info keys, and deleted by a
// query; a full reindex with "blockFrontend", the front end refused with
// 503 meanwhile, and every search finding the same records after the
// switch.
#include <gtest/gtest.h>

#include "road_testing.h"

namespace vyro::endtoend {
namespace {

class RoadSearch : public RoadSuite {
 protected:
  // "<kind>:<id>" of every record of a base search's answer.
  static std::set<std::string> Records(const bj::value& answer) {
    std::set<std::string> out;
    for (const auto& o : Array(answer, "objects")) {
      for (const char* kind : {"user", "group", "pool", "collection", "message", "event"}) {
        const int64_t id = Int(o, std::string(kind) + "._id");
        if (id > 0) out.insert(std::string(kind) + ":" + std::to_string(id));
      }
    }
    return out;
  }
  // The search's answer for the token; a failure is added unless 200.
  bj::value Search(const std::string& token, const std::string& body) {
    return Json("POST", "/search", token, body);
  }
};

TEST_P(RoadSearch, AdministratorsFindWhatTheyLookForAlsoAfterAReindex) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(SavePerson());

  // Groups, users and pools: the team reads the pool "media", no one but
  // root the pool "vault".
  const int64_t team = NewGroup("team"), outsiders = NewGroup("outsiders");
  const int64_t pia = NewUser("pia", "", {team}), quinn = NewUser("quinn", "", {team}),
                rex = NewUser("rex", "", {outsiders});
  const std::string pia_ = Token("pia", "pia-pw-1");
  ASSERT_FALSE(pia_.empty());
  std::string reader = ItemReader(Who("group", team));
  reader.insert(reader.find(R"("read": )"), R"("bag_read": {}, )");
  const int64_t media = NewPool("media", reader), vault = NewPool("vault", "");

  // Objects with photographs; the versions are made by the shipped exec
  // server.
  const int64_t photo1 = UploadPhoto("harbor.jpg", 800, 600),
                photo2 = UploadPhoto("lighthouse.jpg", 600, 800);
  ASSERT_GT(photo1, 0);
  ASSERT_GT(photo2, 0);
  std::vector<int64_t> items;
  for (int i = 0; i < 6; ++i) {
    items.push_back(SaveItem(i < 4 ? media : vault, "harbor survey " + std::to_string(i),
                             i % 2 ? std::vector<int64_t>{photo2} : std::vector<int64_t>{photo1}));
  }
  const bj::object files = FilesDone({photo1, photo2});
  EXPECT_EQ(Text(files.at(std::to_string(photo1)), "versions.preview.status"), "done")
      << json::Write(files);
  const bj::value col = Json("POST", "/collection", root_,
                             R"({"collection": {"_version": 1, "_id_parent": 2,
      "displayname": {"en-US": "picks"}}, "_acl": [{"who": )" +
                                 Who("group", team) + R"(, "rights": {"read": {}, "bag_read": {}}}]})");
  const int64_t picks = Int(col, "collection._id");
  ASSERT_GT(picks, 0) << json::Write(col);
  const int64_t hidden = Int(Json("POST", "/collection", root_,
                                  R"({"collection": {"_version": 1, "_id_parent": 2,
      "displayname": {"en-US": "drafts"}}})"),
                             "collection._id");
  Json("POST", "/message", root_,
       R"([{"_groups": [{"group": {"_id": )" + std::to_string(team) + R"(}}], "message":
           {"_version": 1, "webfrontend_type": "login_page", "title": {"en-US": "Maintenance"}}}])");
  // The index status counts queued objects; the base records are
  // searchable once found.
  ASSERT_TRUE(Eventually([&] { return Backlog() == 0; })) << Backlog();
  // Two items of the pool in the shared collection: the team lists them.
  {
    std::string entries;
    for (int64_t id : {items[0], items[1]}) {
      const bj::value shown = Json("GET", "/db/item/item_all/" + std::to_string(id), root_);
      entries += (entries.empty() ? "" : ", ") + std::string(R"({"_global_object_id": ")") +
                 Text(shown, "0._global_object_id") + "\"}";
    }
    Json("POST", "/collection/push/" + std::to_string(picks), root_,
         R"({"objects": [)" + entries + "]}");
    EXPECT_EQ(Int(Json("GET", "/collection/objects/" + std::to_string(picks), pia_), "count"), 2);
  }
  ASSERT_TRUE(Eventually([&] {
    const std::set<std::string> found =
        Records(Search(root_, R"({"type": "collection", "limit": 1000})"));
    return found.contains("collection:" + std::to_string(hidden)) &&
           Int(Search(root_, R"({"type": "message", "limit": 1000})"), "count") == 1;
  }));

  // The searches: what root finds of the road's records and what the plain
  // user finds of them (an empty set with a refusal: "refused").
  const auto mine = [&](const std::set<std::string>& found) {
    const std::set<std::string> road = {
        "user:" + std::to_string(pia),    "user:" + std::to_string(quinn),
        "user:" + std::to_string(rex),    "group:" + std::to_string(team),
        "group:" + std::to_string(outsiders), "pool:" + std::to_string(media),
        "pool:" + std::to_string(vault),  "collection:" + std::to_string(picks),
        "collection:" + std::to_string(hidden)};
    std::set<std::string> out;
    for (const std::string& r : found) {
      if (road.contains(r) || r.starts_with("message:")) out.insert(r);
    }
    return out;
  };
  struct Case {
    std::string name, body;
    std::set<std::string> root, plain;
    bool plainRefused = false;
  };
  const std::string u = "user:", g = "group:";
  const std::vector<Case> cases = {
      {"users", R"({"type": "user", "limit": 1000})",
       {u + std::to_string(pia), u + std::to_string(quinn), u + std::to_string(rex)},
       {u + std::to_string(pia), u + std::to_string(quinn)}},
      {"groups", R"({"type": "group", "limit": 1000})",
       {g + std::to_string(team), g + std::to_string(outsiders)},
       {g + std::to_string(team)}},
      {"users and groups by name", R"({"type": "acl", "search": [{"type": "in",
          "fields": ["user.login"], "in": ["quinn"]}]})",
       {u + std::to_string(quinn)},
       {u + std::to_string(quinn)}},
      {"pools", R"({"type": "pool", "limit": 1000})",
       {"pool:" + std::to_string(media), "pool:" + std::to_string(vault)},
       {"pool:" + std::to_string(media)}},
      {"collections", R"({"type": "collection", "limit": 1000})",
       {"collection:" + std::to_string(picks), "collection:" + std::to_string(hidden)},
       {"collection:" + std::to_string(picks)}},
      {"messages", R"({"type": "message", "sort": [{"field": "message.start_time"}]})", {}, {},
       true},
  };
  std::map<std::string, std::set<std::string>> before;  // what root found, by case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value found = Search(root_, c.body);
    const std::set<std::string> asRoot = mine(Records(found));
    before[c.name] = asRoot;
    if (c.name == "messages") {
      EXPECT_EQ(asRoot.size(), 1u) << json::Write(found).substr(0, 3000);
    } else {
      EXPECT_EQ(asRoot, c.root) << json::Write(found).substr(0, 3000);
    }
    const Answer plain = api_->Do("POST", "/api/v1/search", pia_, c.body);
    if (c.plainRefused) {
      EXPECT_NE(plain.status, 200) << plain.body;
      continue;
    }
    EXPECT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(mine(Records(plain.Json())), c.plain) << plain.body.substr(0, 2000);
  }
  // A page of none (limit 0) answers each kind's count without records.
  for (const auto& [kind, atLeast] :
       std::vector<std::pair<std::string, int64_t>>{{"user", 3}, {"group", 2}, {"pool", 2},
                                                    {"collection", 2}, {"message", 1},
                                                    {"event", 1}}) {
    SCOPED_TRACE(kind);
    const bj::value a = Search(root_, R"({"type": ")" + kind + R"(", "limit": 0})");
    EXPECT_GE(Int(a, "count"), atLeast) << json::Write(a);
    EXPECT_EQ(json::Write(At(a, "objects")), "[]");
  }
  // A sort and a facet of the user search: the road's logins in
  // descending order, the types counted.
  {
    const bj::value a = Search(root_, R"({"type": "user", "limit": 1000,
        "sort": [{"field": "user.login", "order": "DESC"}],
        "aggregations": {"types": {"type": "term", "field": "user.type"}}})");
    std::vector<std::string> logins;
    for (const auto& o : Array(a, "objects")) {
      const std::string login = Text(o, "user.login");
      if (login == "pia" || login == "quinn" || login == "rex") logins.push_back(login);
    }
    EXPECT_EQ(logins, (std::vector<std::string>{"rex", "quinn", "pia"})) << json::Write(a);
    int64_t ambrel = 0;
    for (const auto& t : Array(a, "aggregations.types.terms")) {
      if (Text(t, "term") == "ambrel") ambrel = Int(t, "count");
    }
    EXPECT_GE(ambrel, 3) << json::Write(At(a, "aggregations"));
  }
  // Events: a facet of their types for root; a plain user is refused.
  const std::string eventFacet = R"({"type": "event", "limit": 0,
      "aggregations": {"types": {"type": "term", "field": "event.type", "limit": 100}}})";
  const auto eventTypes = [&](const bj::value& a) {
    std::map<std::string, int64_t> out;
    for (const auto& t : Array(a, "aggregations.types.terms")) out[Text(t, "term")] = Int(t, "count");
    return out;
  };
  const std::map<std::string, int64_t> types = eventTypes(Search(root_, eventFacet));
  EXPECT_TRUE(types.contains("OBJECT_INSERT")) << json::Write(Search(root_, eventFacet));
  EXPECT_NE(api_->Do("POST", "/api/v1/search", pia_, eventFacet).status, 200);

  // The event list: JSON and CSV of the same events in id order; the CSV
  // with one column per info key.
  const std::string query = "type=OBJECT_INSERT,FILE_UPLOAD&sort=_id.ASC";
  const Got listed = Curl("/event/list?" + query + "&format=json", root_);
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 400);
  const fs::path jsonFile = Save("events.json", listed.body);
  const std::string jsonIds = Tool({"jq", "-c", "[.objects[].event._id]", jsonFile.string()});
  const Got csv = Curl("/event/list?" + query + "&format=csv&csv_explode=true", root_);
  ASSERT_EQ(csv.status, 200) << csv.body.substr(0, 400);
  EXPECT_EQ(csv.Header("content-type").rfind("text/csv", 0), 0u) << csv.Header("content-type");
  const fs::path csvFile = Save("events.csv", csv.body);
  const std::string read = Tool(
      {"python3", "-c",
       "import csv, json, sys\n"
       "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
       "print(json.dumps({'ids': [int(r['_id']) for r in rows],\n"
       "                  'info': sorted(k for k in rows[0] if k.startswith('info.')),\n"
       "                  'types': sorted(set(r['type'] for r in rows))}))",
       csvFile.string()});
  const bj::value fromCsv = json::ParseStrict(read);
  EXPECT_EQ(json::Write(fromCsv.at("ids")) + "\n", jsonIds);
  EXPECT_GE(fromCsv.at("ids").as_array().size(), items.size() + 2) << read;
  EXPECT_EQ(json::Write(fromCsv.at("types")), R"(["FILE_UPLOAD","OBJECT_INSERT"])");
  // The uploads' info names the file.
  EXPECT_NE(json::Write(fromCsv.at("info")).find(R"("info.file")"), std::string::npos) << read;

  // Deleted by a query: the logins' events go, the others stay.
  ASSERT_GT(types.count("USER_LOGIN") ? types.at("USER_LOGIN") : 0, 0) << json::Write(Search(root_, eventFacet));
  const Got deleted = Curl("/event/list?type=USER_LOGIN", root_, {"-X", "DELETE"});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"status\":{\"acknowledged\":\"ok\"}}\n");
  // The rows are gone at once; the index follows once its queue is done.
  Got left = Curl("/event/list?type=USER_LOGIN&format=json", root_);
  EXPECT_EQ(json::Write(At(left.Json(), "objects")), "[]") << left.body.substr(0, 1000);
  EXPECT_TRUE(Eventually([&] {
    left = Curl("/event/list?type=USER_LOGIN&format=json", root_);
    return Int(left.Json(), "count") == 0;
  })) << left.body.substr(0, 1000);
  EXPECT_TRUE(Eventually([&] {
    const std::map<std::string, int64_t> now = eventTypes(Search(root_, eventFacet));
    return !now.contains("USER_LOGIN") && now.contains("OBJECT_INSERT");
  })) << json::Write(Search(root_, eventFacet));

  // The object searches of both users before the reindex.
  const std::string objects = R"({"objecttypes": ["item"], "limit": 100, "format": "short",
      "sort": [{"field": "_system_object_id"}], "search": [{"type": "match",
      "string": "harbor"}]})";
  const auto itemIds = [&](const bj::value& a) {
    std::vector<int64_t> out;
    for (const auto& o : Array(a, "objects")) out.push_back(Int(o, "item._id"));
    return out;
  };
  const std::vector<int64_t> rootItems = itemIds(Search(root_, objects)),
                             piaItems = itemIds(Search(pia_, objects));
  EXPECT_EQ(rootItems, items);
  EXPECT_EQ(piaItems, std::vector<int64_t>(items.begin(), items.begin() + 4));

  // The full reindex, the front end blocked until the switch.
  const size_t switched = server_->Err().size();
  const Answer started = api_->Do("POST", "/api/v1/system/reindex?blockFrontend=1", root_);
  ASSERT_EQ(started.status, 200) << started.body;
  const Got settings = Curl("/settings", "");
  const Got gate = Curl("/search", root_, {"-X", "POST", "-H", "Content-Type: application/json",
                                          "--data-raw", objects});
  // The switch waits for the index queue, whose rows are taken from the
  // second after they were queued: until then the gate refuses the front
  // end, and the settings say why. A loaded machine may take that second
  // before both answers came; then the switch's log line is there already.
  EXPECT_EQ(settings.status, 200);
  if (server_->Err().find("Index switched to", switched) == std::string::npos) {
    EXPECT_EQ(gate.status, 503) << gate.body.substr(0, 400);
    EXPECT_EQ(settings.Header("x-vyro-status"), "reindex");
  }
  ASSERT_TRUE(Eventually(
      [&] {
        return server_->Err().find("Index switched to", switched) != std::string::npos &&
               Curl("/settings", "").Header("x-vyro-status") == "ready";
      },
      std::chrono::seconds(120)))
      << server_->Err().substr(switched, 4000);
  ASSERT_TRUE(Eventually([&] { return Backlog() == 0; })) << Backlog();
  EXPECT_TRUE(Eventually([&] { return itemIds(Search(root_, objects)) == rootItems; }))
      << json::Write(Search(root_, objects));
  EXPECT_EQ(itemIds(Search(pia_, objects)), piaItems);
  for (const Case& c : cases) {
    SCOPED_TRACE("after the reindex: " + c.name);
    EXPECT_EQ(mine(Records(Search(root_, c.body))), before[c.name]);
    if (!c.plainRefused) {
      EXPECT_EQ(mine(Records(Search(pia_, c.body))), c.plain);
    }
  }
  const std::map<std::string, int64_t> after = eventTypes(Search(root_, eventFacet));
  EXPECT_EQ(after.at("OBJECT_INSERT"), types.at("OBJECT_INSERT"));
}

INSTANTIATE_TEST_SUITE_P(RoadExports, RoadSearch,
                         testing::Values("sqlite3", "postgres", "sqlite3_cluster"),
                         DriverName);

}  // namespace
}  // namespace vyro::endtoend
