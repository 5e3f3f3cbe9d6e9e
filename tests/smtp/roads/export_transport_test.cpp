// Export runs that hand their result to a plugin and to transports, as a
// client meets them, on SQLite and PostgreSQL: the program of the build
// with an exec server of its own (service "plugin", python3) that runs the
// test plugin tests/endtoend/exportplugin, the notification worker on and
// the plain smtp-server peer of scripts/test-servers capturing the
// transport mails.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture_testing.h"
#include "smtp_test.h"

namespace vyro::endtoend {
namespace {

constexpr const char* kExecSecret = "transport-exec-secret-0123456789abcd";

// The captured mails to the address, each read by both parsers.
struct ParsedMail {
  bj::value node, python;
};
std::vector<ParsedMail> CapturedTo(const std::string& addr) {
  std::vector<ParsedMail> out;
  const fs::path dir = fs::path(smtptest::Env("VYRO_TEST_SMTP_SPOOL")) / "plain";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (smtptest::ReadAll(it->path()).find("\"" + addr + "\"") == std::string::npos) continue;
    fs::path eml = it->path();
    eml.replace_extension(".eml");
    out.push_back({smtptest::ParseWithNode(eml), smtptest::ParseWithPython(eml)});
  }
  return out;
}

class ExportTransports : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    const std::string execPort = std::to_string(base::test::FreePort());
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + execPort +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n";
    extraServicesConfig_ = "    execserver:\n      addr: \"127.0.0.1:" + execPort +
                           "\"\n      secret: \"" + kExecSecret +
                           "\"\n      waitgroups: {plugin: {processes: 4}}\n"
                           "      services: {plugin: {waitgroup: plugin, commands: "
                           "{python3: {prog: python3}}}}\n";
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    const fs::path plugin = dir_ / "plugins/expo";
    fs::create_directories(plugin);
    const fs::path src = fs::path(VYRO_SOURCE_DIR) / "tests/endtoend/exportplugin";
    for (const char* f : {"manifest.yml", "export.py"}) fs::copy_file(src / f, plugin / f);
    extraVyroConfig_ = "  urlSigningKey: transport-signing-key-0123456789\n  plugin:\n    paths: ['" +
                       plugin.string() + "']\n";
  }

  void Build() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    Call("POST", "/config/system/config/email", root_,
         R"({"server_addr": ")" + smtptest::Env("VYRO_TEST_SMTP_PLAIN") +
             R"(", "from": "Vyro <vyro@example.org>", "plain_auth": {"username": ")" +
             smtptest::Env("VYRO_TEST_SMTP_USER") + R"(", "password": ")" +
             smtptest::Env("VYRO_TEST_SMTP_PASSWORD") + R"("}})");
    Call("POST", "/config/system/config/notification_scheduler", root_, R"({"active": true})");
    WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); });
  }

  // A user with the address in the groups; its id.
  int64_t MailUser(const std::string& login, const std::string& address,
                   const std::vector<int64_t>& groups) {
    std::string in;
    for (int64_t g : groups) in += (in.empty() ? "" : ",") + Who("group", g);
    const bj::value u =
        Json("POST", "/user", root_,
             R"([{"user": {"_version": 1, "type": "ambrel", "login": ")" + login +
                 R"(", "email": ")" + address + R"("}, "_password": ")" + login +
                 R"(-pw-1", "_groups": [)" + in + "]}]");
    return Int(u, "0.user._id");
  }

  // A new export of the books named and run with the plugin mode and the
  // transports; the export after its run.
  bj::value RunExport(const std::string& name, const std::string& mode,
                      const std::string& transports, int64_t* id = nullptr,
                      const std::string& ref = "expo:produce") {
    const bj::value posted =
        Json("POST", "/export", root_,
             R"({"export": {"_version": 1, "type": "export", "name": ")" + name +
                 R"(", "search": {"objecttypes": ["book"]}, "xml": true, "produce_options":
                 {"plugin": ")" + ref + R"(", "mode": ")" +
                 mode + R"("}}, "_transports": [)" + transports + "]}");
    const int64_t n = Int(posted, "export._id");
    if (id != nullptr) *id = n;
    return Start(n);
  }
  bj::value Start(int64_t id) {
    const auto began = std::chrono::steady_clock::now();
    Json("POST", "/export/" + std::to_string(id) + "/start", root_);
    bj::value e;
    EXPECT_TRUE(Eventually([&] {
      e = Json("GET", "/export/" + std::to_string(id), root_);
      const std::string state = Text(e, "_state");
      return state != "pending" && state != "processing";
    })) << json::Write(e);
    lastRun_ = std::chrono::steady_clock::now() - began;
    return e;
  }
  std::chrono::steady_clock::duration lastRun_{};
  static std::string PluginTransport(const std::string& ref, const std::string& state) {
    return R"({"plugin": ")" + ref + R"(", "options": {"state": ")" + state + R"("}})";
  }
  // The run's events of the type, in order.
  static std::vector<bj::value> Events(const bj::value& e, const std::string& type) {
    std::vector<bj::value> out;
    for (const auto& ev : Array(e, "_log")) {
      if (Text(ev, "event.type") == type) out.push_back(ev.at("event").at("info"));
    }
    return out;
  }
};

// A plugin that takes over the result, three transports of which one
// fails, the mails of the e-mail transport and the plugin's file behind
// the transport's link.
TEST_P(ExportTransports, ARunEndsWithThePluginsResultAndItsTransports) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const int64_t team = NewGroup("team");
  std::vector<std::string> addrs;
  std::vector<int64_t> ids;
  for (const char* login : {"tara", "tom", "tess", "solo"}) {
    addrs.push_back(smtptest::UniqueAddress(login));
    ids.push_back(MailUser(login, addrs.back(),
                           std::string(login) == "solo" ? std::vector<int64_t>{}
                                                        : std::vector<int64_t>{team}));
  }
  // tara is named directly besides her group.
  const std::string mail = R"({"email": {"message": "Fresh books inside.", "recipients": [)" +
                           Who("group", team) + "," + Who("user", ids[0]) + "," +
                           Who("user", ids[3]) + "]}}";
  int64_t id = 0;
  const bj::value e = RunExport("Weekly books", "ok",
                                PluginTransport("expo:deliver", "done") + "," +
                                    PluginTransport("expo:deliver", "bogus") + "," + mail,
                                &id);
  EXPECT_EQ(Text(e, "_state"), "done_with_warnings") << json::Write(e);
  RecordProperty("run_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(lastRun_).count()));
  // The plugin's file list replaced the collected one.
  ASSERT_EQ(Array(e, "_files").size(), 2u) << json::Write(e);
  EXPECT_EQ(Text(Array(e, "_files")[0], "path"), "plugin/report.txt");
  const std::vector<bj::value> finish = Events(e, "EXPORT_FINISH");
  ASSERT_EQ(finish.size(), 1u) << json::Write(e);
  // The plugin got the session's token; its log keeps it masked.
  EXPECT_EQ(json::Write(finish[0].at("plugin_log")),
            R"(["reported 2 files","info sane","token ***"])");

  // The transports in their order: the bad state fails, the others finish.
  std::vector<std::string> order;
  for (const auto& ev : Array(e, "_log")) {
    const std::string t = Text(ev, "event.type");
    if (t.starts_with("EXPORT_TRANSPORT")) order.push_back(t);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"EXPORT_TRANSPORT_FINISH", "EXPORT_TRANSPORT_FAILED",
                                             "EXPORT_TRANSPORT_FINISH"}))
      << json::Write(e);
  const std::vector<bj::value> done = Events(e, "EXPORT_TRANSPORT_FINISH");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(Text(done[0], "transport_state"), "done");
  EXPECT_EQ(json::Write(done[0].at("transport_log")),
            "[\"delivered " + std::to_string(id) + " as done\"]");
  EXPECT_EQ(Text(done[0], "state"), "processing");
  const std::vector<bj::value> failed = Events(e, "EXPORT_TRANSPORT_FAILED");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Text(failed[0], "error"),
            R"(Unable to read back export status "bogus". Expected "done", "done_with_warnings", "failed")");
  EXPECT_FALSE(failed[0].as_object().contains("transport_state")) << "no runner on a bad state";
  // The e-mail transport: each user once, the double naming included.
  std::set<std::string> sentTo;
  for (const auto& a : done[1].at("email_sent_to").as_array()) sentTo.insert(std::string(a.as_string()));
  EXPECT_EQ(sentTo, std::set<std::string>(addrs.begin(), addrs.end())) << json::Write(done[1]);
  EXPECT_EQ(done[1].at("email_sent_to").as_array().size(), 4u);
  const std::string link = Text(done[1], "transport.external_url");
  ASSERT_NE(link.find("/api/v1/export/" + std::to_string(id) + "/uuid/"), std::string::npos)
      << json::Write(done[1]);
  // No event of the run carries the session's token.
  EXPECT_EQ(json::Write(e.at("_log")).find(root_), std::string::npos);

  // One mail per user, read alike by both parsers, with the link.
  for (const std::string& addr : addrs) {
    SCOPED_TRACE(addr);
    EXPECT_TRUE(Eventually([&] { return !CapturedTo(addr).empty(); }, std::chrono::seconds(60)))
        << server_->Err().substr(0, 4000);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (const std::string& addr : addrs) {
    SCOPED_TRACE(addr);
    const std::vector<ParsedMail> got = CapturedTo(addr);
    ASSERT_EQ(got.size(), 1u);
    for (const bj::value& m : {got[0].node, got[0].python}) {
      EXPECT_EQ(json::Write(m.at("to")), "[\"" + addr + "\"]");
      EXPECT_NE(Text(m, "subject").find("Weekly books"), std::string::npos) << Text(m, "subject");
      const std::string text = Text(m, "text");
      EXPECT_NE(text.find("Weekly books"), std::string::npos) << text;
      EXPECT_NE(text.find("Fresh books inside."), std::string::npos) << text;
      EXPECT_NE(text.find(link + "/file/"), std::string::npos) << text;
      EXPECT_NE(Text(m, "html").find(link + "/file/"), std::string::npos);
      EXPECT_TRUE(m.at("attachments").as_array().empty());
      EXPECT_EQ(text.find(root_), std::string::npos);
    }
  }

  // The link opens the files without a login; the plugin produces its file.
  const std::string path = link.substr(link.find("/api/v1/"));
  const Answer index = api_->Do("GET", path + "/file/", "");
  EXPECT_EQ(index.status, 200) << index.body;
  EXPECT_NE(index.body.find("plugin/"), std::string::npos) << index.body;
  const Answer file = api_->Do("GET", path + "/file/plugin/report.txt", "");
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, "report of export " + std::to_string(id) +
                           " by report, token none, request given\n");
  const Answer own = Call("GET", "/export/" + std::to_string(id) + "/file/plugin/report.txt", root_);
  EXPECT_EQ(own.body, "report of export " + std::to_string(id) +
                          " by report, token given, request given\n");
  // A file whose production fails answers the failure without the token.
  const Answer broken =
      api_->Do("GET", "/api/v1/export/" + std::to_string(id) + "/file/plugin/broken.txt", root_);
  EXPECT_GE(broken.status, 400) << broken.body;
  EXPECT_NE(broken.body.find("Error executing plugin callback"), std::string::npos) << broken.body;
  EXPECT_EQ(broken.body.find(root_), std::string::npos) << broken.body;
}

// What fails a run and what only warns: the plugin's answers and jobs, and
// transports whose plugin is gone, that crash or that answer "failed".
TEST_P(ExportTransports, PluginFailuresFailTheRunTransportFailuresWarn) {
  ASSERT_NO_FATAL_FAILURE(Build());
  struct Case {
    std::string mode, transports, state, error, ref = "expo:produce";
  } cases[] = {
      {"version", "", "failed", "Unable to read back export with wrong version. Expected "},
      {"nointernal", "", "failed", R"(\"_files\" entry 0 has no \"export_file_internal\")"},
      {"crash", "", "failed", "Error executing plugin callback: ", "expo:quiet"},
      // The plugin answers "failed": the transports still run, the run
      // stays failed.
      {"failed", PluginTransport("expo:deliver", "done"), "failed", ""},
      {"ok", PluginTransport("expo:deliver", "failed"), "done_with_warnings", ""},
      {"ok", PluginTransport("expo:archive", "crash"), "done_with_warnings", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.transports);
    const bj::value e =
        RunExport("case " + std::to_string(++n), c.mode, c.transports, nullptr, c.ref);
    EXPECT_EQ(Text(e, "_state"), c.state) << json::Write(e);
    const std::string log = json::Write(e.at("_log"));
    EXPECT_EQ(log.find(root_), std::string::npos) << "the token in the events";
    const std::vector<bj::value> failedEv = Events(e, "EXPORT_FAILED");
    if (!c.error.empty()) {
      ASSERT_EQ(failedEv.size(), 1u) << log;
      EXPECT_NE(json::Write(failedEv[0]).find(c.error), std::string::npos) << log;
      EXPECT_TRUE(Events(e, "EXPORT_TRANSPORT_FINISH").empty());
    }
    if (c.mode == "crash") {
      // The job's receipt, its token masked; its command shows the
      // placeholder of the information, not the information itself.
      ASSERT_TRUE(failedEv[0].as_object().contains("job_receipt")) << log;
      EXPECT_NE(log.find("%info.json%"), std::string::npos) << log;
      EXPECT_EQ(log.find("api_user_access_token"), std::string::npos) << log;
      EXPECT_EQ(log.find(smtptest::Env("VYRO_TEST_SMTP_PASSWORD")), std::string::npos) << log;
      EXPECT_NE(json::Write(failedEv[0].at("job_receipt")).find("plugin crashed, token ***"),
                std::string::npos)
          << log;
    }
    if (c.mode == "failed") {
      ASSERT_EQ(failedEv.size(), 1u) << log;
      EXPECT_EQ(Text(failedEv[0], "state"), "processing");
      EXPECT_EQ(Events(e, "EXPORT_TRANSPORT_FINISH").size(), 1u) << log;
    }
    if (c.transports.find("\"failed\"") != std::string::npos) {
      const std::vector<bj::value> fin = Events(e, "EXPORT_TRANSPORT_FINISH");
      ASSERT_EQ(fin.size(), 1u) << log;
      EXPECT_EQ(Text(fin[0], "transport_state"), "failed");
    }
    if (c.transports.find("\"crash\"") != std::string::npos) {
      const std::vector<bj::value> fail = Events(e, "EXPORT_TRANSPORT_FAILED");
      ASSERT_EQ(fail.size(), 1u) << log;
      EXPECT_NE(Text(fail[0], "error").find("Error executing plugin callback"), std::string::npos);
      EXPECT_NE(json::Write(fail[0].at("job_receipt")).find("plugin crashed, token ***"),
                std::string::npos)
          << log;
    }
  }

  // A transport whose plugin was removed after the export was saved.
  int64_t id = 0;
  RunExport("removed", "ok", PluginTransport("expo:deliver", "done"), &id);
  const auto db = rowsmith::Open(GetParam().driver, dsn_);
  db->Exec(rowsmith::Context{}, "UPDATE export_transport SET plugin = 'gone:deliver' WHERE export_id = ?",
           {id});
  bj::value e = Start(id);
  EXPECT_EQ(Text(e, "_state"), "done_with_warnings") << json::Write(e);
  std::vector<bj::value> gone = Events(e, "EXPORT_TRANSPORT_FAILED");
  ASSERT_EQ(gone.size(), 1u) << json::Write(e);
  EXPECT_EQ(Text(gone[0], "error"), R"(Unable to execute export plugin "gone". Plugin not loaded)");

  // The plugin disabled: the run fails, the callback named first.
  db->Exec(rowsmith::Context{}, "UPDATE plugin SET enabled = FALSE WHERE name = 'expo'");
  db->Exec(rowsmith::Context{},
           "UPDATE systemconfig SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
           "WHERE key = 'DB_CACHE_ID'");
  const std::string notFound = R"(Callback \"produce\" for plugin \"expo\" not found)";
  EXPECT_TRUE(Eventually([&] {
    e = Start(id);
    return json::Write(e.at("_log")).find(notFound) != std::string::npos;
  })) << json::Write(e);
  EXPECT_EQ(Text(e, "_state"), "failed");
  db->Close();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ExportTransports,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
