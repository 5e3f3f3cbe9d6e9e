// The plugin bundles and the plugin command against a running server: the
// public plugin list and the four bundles fetched with curl (entity tags,
// the localization table per language, plugins with missing files, unmet
// dependencies, disabled ones), a bundle request racing a cache rebuild,
// and every subcommand of `vyro plugin` run as an operator runs it, with
// its standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "execserver_testing.h"
#include "fixture_testing.h"
#include "tls_testing.h"

namespace vyro::endtoend::plugin_bundle {
namespace {

struct Curled {
  int status = 0;
  std::string body;
  std::string headers;
  bj::value Json() const {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    return ec ? bj::value(nullptr) : v;
  }
  // The header's value, or "" when the answer has none.
  std::string Header(const std::string& name) const {
    std::string lower = headers;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\n" + key + ":");
    if (at == std::string::npos) return "";
    const size_t start = headers.find_first_not_of(' ', at + key.size() + 2);
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

struct Ran {
  int exit = -1;
  std::string out;
  std::string err;
};

void Sh(const std::string& cmd) {
  const base::test::Result r = base::test::Run({"sh", "-c", "set -e; " + cmd});
  ASSERT_EQ(r.exit, 0) << cmd << ": " << r.out;
}

// A plugin folder: manifest.yml with the webfrontend lines (each "key:
// value", indented below "webfrontend") and the files below its static
// base.
fs::path PluginFolder(const fs::path& dir, const std::string& name,
                      const std::vector<std::string>& web,
                      const std::map<std::string, std::string>& files) {
  std::string manifest = "plugin:\n  name: " + name + "\n  version: \"1\"\n";
  if (!web.empty()) manifest += "  webfrontend:\n";
  for (const std::string& line : web) manifest += "    " + line + "\n";
  fs::create_directories(dir / "build/webfrontend");
  base::test::WriteFile(dir / "manifest.yml", manifest);
  for (const auto& [rel, text] : files) {
    fs::create_directories((dir / "build/webfrontend" / rel).parent_path());
    base::test::WriteFile(dir / "build/webfrontend" / rel, text);
  }
  return dir / "manifest.yml";
}

class PluginBundles : public EndToEndBase {
 protected:
  Curled Curl(const std::string& method, const std::string& path, const std::string& token,
              const std::vector<std::string>& args = {}) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const fs::path out = dir_ / ("curl" + std::to_string(n) + ".out");
    const fs::path head = dir_ / ("curl" + std::to_string(n) + ".head");
    std::vector<std::string> argv = {"curl", "-s",          "--max-time", "60", "-X",
                                     method, "-o",          out.string(), "-D", head.string(),
                                     "-w",   "%{http_code}"};
    if (!token.empty()) {
      argv.push_back("-H");
      argv.push_back("Authorization: Bearer " + token);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path);
    const base::test::Result r = base::test::Run(argv);
    Curled c;
    c.status = std::atoi(r.out.c_str());
    c.body = base::test::ReadFile(out);
    c.headers = base::test::ReadFile(head);
    return c;
  }
  Curled Get(const std::string& path, const std::vector<std::string>& args = {}) {
    return Curl("GET", path, "", args);
  }
  Curled Manage(const std::string& method, const std::string& path, const std::string& body) {
    return Curl(method, "/plugin/manage" + path, root_,
                {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  // Installs the folder plugin; its id.
  int64_t InstallDisk(const fs::path& manifest, bool enabled) {
    const Curled c = Manage("PUT", "",
                            R"({"type": "disk", "enabled": )" + std::string(enabled ? "true" : "false") +
                                R"(, "path": ")" + manifest.string() + R"("})");
    EXPECT_EQ(c.status, 200) << c.body;
    return Int(c.Json(), "id");
  }
  // `vyro plugin <args>` logged in as root, or with the arguments alone.
  Ran Vyro(const std::vector<std::string>& args, bool login = true) {
    static int n = 0;
    std::vector<std::string> argv = {"plugin"};
    if (login) {
      const std::string base = "http://127.0.0.1:" + std::to_string(port_);
      for (const std::string& a :
           {std::string("--server"), base + "/api/v1", std::string("-l"), std::string("root"),
            std::string("-p"), std::string("root-secret-1"), std::string("--client-id"),
            std::string("cli"), std::string("--client-secret"), std::string("client-secret-1"),
            std::string("--client-token-url"), base + "/api/oauth2/token"}) {
        argv.push_back(a);
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    Program p(dir_, "cmd" + std::to_string(++n), argv);
    Ran r;
    r.exit = p.Wait(std::chrono::seconds(60));
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }
  std::string ServerErr() const {
    return base::test::ReadFile(dir_ / ("server" + std::to_string(serverRuns_) + ".err"));
  }
};

std::string Describe(const Ran& r) {
  return "exit " + std::to_string(r.exit) + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

TEST_P(PluginBundles, BundlesJoinTheEnabledPluginsFilesAndAnswerByEntityTag) {
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // No enabled plugin: empty script and style sheet with a tag, the bare
  // trailer, an empty table.
  struct Empty {
    std::string path, body, type;
  } empties[] = {
      {"/plugin/bundle.js", "", "text/javascript; charset=utf-8"},
      {"/plugin/bundle.css", "", "text/css; charset=utf-8"},
      {"/plugin/bundle.html", "<!-- bundle.html !-->", "text/html; charset=utf-8"},
      {"/plugin/bundle/l10n/de-DE.json", "[]", "application/json; charset=utf-8"},
  };
  std::string emptyTag;
  for (const Empty& e : empties) {
    const Curled c = Get(e.path);
    EXPECT_EQ(c.status, 200) << e.path;
    EXPECT_EQ(c.body, e.body) << e.path;
    EXPECT_EQ(c.Header("Content-Type"), e.type) << e.path;
    EXPECT_EQ(c.Header("Cache-Control"), "no-cache, must-revalidate") << e.path;
    EXPECT_NE(c.Header("ETag"), "") << e.path;
    emptyTag = c.Header("ETag");
  }
  EXPECT_EQ(Array(Get("/plugin").Json(), "plugins").size(), 0u);

  // delta: its script, style sheet and HTML are missing, its table is
  // there for de-DE only ("l10n" ends in "/"). alpha depends on delta, so
  // it follows delta; its "l10n" has no final "/". beta's dependency is
  // not installed; gamma is disabled.
  const fs::path plugins = dir_ / "plugins";
  const fs::path delta =
      PluginFolder(plugins / "delta", "delta",
                   {"url: missing.js", "css: missing.css", "html: missing.html", "l10n: loc/"},
                   {{"loc/de-DE.json", R"({"delta": "de"})"}});
  const fs::path alpha =
      PluginFolder(plugins / "alpha", "alpha",
                   {"url: main.js", "css: main.css", "html: main.html", "l10n: l10n",
                    "dependencies: [delta]"},
                   {{"main.js", "window.alpha = 1;\n"},
                    {"main.css", ".alpha { color: red; }\n"},
                    {"main.html", "<div id=\"alpha\"></div>\n"},
                    {"l10n/de-DE.json", R"({"alpha": "de"})"},
                    {"l10n/fr-FR.json", R"({"alpha": "fr"})"}});
  const fs::path beta =
      PluginFolder(plugins / "beta", "beta",
                   {"url: main.js", "css: main.css", "html: main.html", "l10n: l10n",
                    "dependencies: [ghost]"},
                   {{"main.js", "window.beta = 1;\n"},
                    {"main.css", ".beta {}\n"},
                    {"main.html", "<div id=\"beta\"></div>\n"},
                    {"l10n/de-DE.json", R"({"beta": "de"})"}});
  const fs::path gamma = PluginFolder(plugins / "gamma", "gamma", {"url: main.js"},
                                      {{"main.js", "window.gamma = 1;\n"}});
  InstallDisk(delta, true);
  InstallDisk(alpha, true);
  InstallDisk(beta, true);
  const int64_t gammaID = InstallDisk(gamma, false);

  // The public list: enabled plugins, and the four addresses.
  {
    const bj::value list = Get("/plugin").Json();
    std::vector<std::string> names;
    for (const auto& p : Array(list, "plugins")) names.push_back(Text(p, "name"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "delta"})) << json::Write(list);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/plugin/";
    EXPECT_EQ(Text(list, "bundle.javascript"), base + "bundle.js");
    EXPECT_EQ(Text(list, "bundle.css"), base + "bundle.css");
    EXPECT_EQ(Text(list, "bundle.html"), base + "bundle.html");
    EXPECT_EQ(Text(list, "bundle.l10n"), base + "bundle/l10n");
  }

  const Curled js = Get("/plugin/bundle.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "window.alpha = 1;\n");
  const std::string tag = js.Header("ETag");
  EXPECT_NE(tag, emptyTag) << "a save raises the cache id";
  base::test::WriteFile(dir_ / "bundle.js", js.body);
  const base::test::Result node = base::test::Run({"node", "--check", (dir_ / "bundle.js").string()});
  EXPECT_EQ(node.exit, 0) << node.out;

  EXPECT_EQ(Get("/plugin/bundle.css").body, ".alpha { color: red; }\n");
  EXPECT_EQ(Get("/plugin/bundle.html").body, "<div id=\"alpha\"></div>\n<!-- bundle.html !-->");

  // Both "l10n" forms fetch "<dir>/<lang>.json"; a failed fetch stands as
  // an indented error record in its plugin's place.
  const Curled de = Get("/plugin/bundle/l10n/de-DE.json");
  EXPECT_EQ(de.body, R"([{"delta": "de"},{"alpha": "de"}])");
  const Curled fr = Get("/plugin/bundle/l10n/fr-FR.json");
  ASSERT_TRUE(fr.body.starts_with("[{\n    \"_error\": \"")) << fr.body;
  EXPECT_TRUE(fr.body.ends_with("\"\n}\n,{\"alpha\": \"fr\"}]")) << fr.body;
  EXPECT_NE(fr.body.find("/api/v1/plugin/static/base/delta/loc/fr-FR.json"), std::string::npos)
      << fr.body;
  base::test::WriteFile(dir_ / "fr.json", fr.body);
  const base::test::Result jq =
      base::test::Run({"jq", "-e", ".[1].alpha == \"fr\" and (.[0]._error | length > 0)",
                       (dir_ / "fr.json").string()});
  EXPECT_EQ(jq.exit, 0) << jq.out;
  // A language no plugin has still gets its own entry.
  const Curled xx = Get("/plugin/bundle/l10n/xx.json");
  EXPECT_EQ(Text(xx.Json(), "1._error").empty(), false) << xx.body;
  // A "?" in the language is part of the file name, not the fetch's query.
  const Curled asked = Get("/plugin/bundle/l10n/de-DE.json%3F.json");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body.find(R"({"delta": "de"})"), std::string::npos) << asked.body;
  EXPECT_EQ(Text(asked.Json(), "0._error").empty(), false) << asked.body;

  // Past the bound of kept answers a language is answered as before but
  // built again for each request, so that asking many languages cannot
  // grow the server's memory.
  for (int n = 0; n < 260; ++n) {
    ASSERT_EQ(Get("/plugin/bundle/l10n/q" + std::to_string(n) + ".json").status, 200) << n;
  }
  EXPECT_EQ(Get("/plugin/bundle/l10n/late.json").status, 200);
  EXPECT_EQ(Get("/plugin/bundle/l10n/late.json").status, 200);
  EXPECT_EQ(Get("/plugin/bundle/l10n/de-DE.json").body, de.body);

  const std::string log = ServerErr();
  size_t lateBuilds = 0;
  for (size_t at = log.find("loading loca late into cache"); at != std::string::npos;
       at = log.find("loading loca late into cache", at + 1)) {
    ++lateBuilds;
  }
  EXPECT_EQ(lateBuilds, 2u);
  for (const char* line : {"loading bundle.js into cache", "loading bundle.css into cache",
                           "loading bundle.html into cache", "loading loca fr-FR into cache",
                           "Copying html for plugin"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // The entity tag: 304 without body and tag for the exact text, 200 for
  // the quoted one; a kept bundle is not built again.
  const Curled same = Get("/plugin/bundle.js", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.Header("ETag"), "");
  const Curled quoted = Get("/plugin/bundle.js", {"-H", "If-None-Match: \"" + tag + "\""});
  EXPECT_EQ(quoted.status, 200);
  EXPECT_EQ(quoted.body, js.body);
  EXPECT_EQ(quoted.Header("ETag"), tag);
  size_t builds = 0;
  for (size_t at = ServerErr().find("loading bundle.js into cache"); at != std::string::npos;
       at = ServerErr().find("loading bundle.js into cache", at + 1)) {
    ++builds;
  }
  EXPECT_EQ(builds, 2u) << "one build for the empty list, one after the installs";

  // Enabling gamma raises the cache id: a new tag, gamma's script added.
  const Curled enable =
      Manage("POST", "/" + std::to_string(gammaID),
             R"({"id": )" + std::to_string(gammaID) + R"(, "enabled": true})");
  ASSERT_EQ(enable.status, 200) << enable.body;
  const Curled after = Get("/plugin/bundle.js", {"-H", "If-None-Match: " + tag});
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "window.gamma = 1;\nwindow.alpha = 1;\n");
  EXPECT_NE(after.Header("ETag"), tag);

  // Bundle requests while saves make every process rebuild its cache: the
  // bundles fetch their files through the same server, and each request
  // ends with the whole bundle.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<Curled>> pending;
    for (const char* path : {"/plugin/bundle.js", "/plugin/bundle.css", "/plugin/bundle.html",
                             "/plugin/bundle/l10n/de-DE.json"}) {
      pending.push_back(std::async(std::launch::async, [this, path] { return Get(path); }));
    }
    const Curled save =
        Manage("POST", "/" + std::to_string(gammaID),
               R"({"id": )" + std::to_string(gammaID) + R"(, "enabled": true})");
    EXPECT_EQ(save.status, 200) << save.body;
    for (auto& f : pending) {
      const Curled c = f.get();
      EXPECT_EQ(c.status, 200) << round << ": " << c.body;
    }
    EXPECT_EQ(Get("/plugin/bundle.js").body, "window.gamma = 1;\nwindow.alpha = 1;\n") << round;
  }
}

TEST_P(PluginBundles, WithoutBundlesThePublicListNamesNone) {
  extraVyroConfig_ = "  debug:\n    noPluginsBundle: true\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const Curled c = Get("/plugin");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_FALSE(c.Json().as_object().contains("bundle")) << c.body;
  EXPECT_TRUE(c.Json().as_object().contains("plugins")) << c.body;
}

class PluginCommand : public PluginBundles {
 protected:
  void SetUp() override {
    PluginBundles::SetUp();
    // The exec server reads the uploaded archive before it may be installed.
    const uint16_t execPort = base::test::FreePort();
    const std::string secret = "plugin-command-exec-secret-0123456789";
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort) +
                             "\"]\n    secret: \"" + secret + "\"\n    parallel: 2\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort, secret, dir_);
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    // An https address for "url" plugins: nginx with a test authority.
    site_ = std::make_unique<TlsSite>(dir_);
    PluginFolder(dir_ / "zipsrc/remote", "remote", {"url: main.js"}, {{"main.js", "1;\n"}});
    PluginFolder(dir_ / "zipsrc/zeta", "zeta", {"url: main.js"}, {{"main.js", "2;\n"}});
    Sh("cd '" + dir_.string() +
       "' && cd zipsrc && zip -q -r ../www/remote.zip remote && zip -q -r ../zeta.zip zeta");
    ASSERT_TRUE(site_->Start()) << base::test::ReadFile(dir_ / "nginx.log");
    extraVyroConfig_ = "  plugin:\n    ca_file: " + site_->CaFile().string() + "\n";
  }
  void TearDown() override {
    site_.reset();
    PluginBundles::TearDown();
  }
  std::string RemoteUrl() const { return site_->Url("/remote.zip"); }

  std::unique_ptr<TlsSite> site_;
};

TEST_P(PluginCommand, ManagesThePluginsOfARunningServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const bj::value locations = Json("GET", "/system/location/list", root_);
  for (const bj::value& l : Array(locations, "")) {
    if (Text(l, "name") == "local") StoreFilesIn(Int(l, "id"));
  }
  const fs::path zip = dir_ / "zeta.zip";

  // Refusals before any plugin request, and the parser's own.
  {
    const Ran both = Vyro({"install", "--zip", zip.string(), "--url", RemoteUrl()});
    EXPECT_EQ(both.exit, 1) << Describe(both);
    EXPECT_NE(both.err.find("Only one of --zip || --url must be given"), std::string::npos)
        << Describe(both);
    const Ran neither = Vyro({"install"});
    EXPECT_EQ(neither.exit, 1) << Describe(neither);
    EXPECT_NE(neither.err.find("None of --zip || --url specified"), std::string::npos)
        << Describe(neither);
    const Ran noFile = Vyro({"install", "--zip", (dir_ / "nope.zip").string()});
    EXPECT_NE(noFile.exit, 0) << Describe(noFile);
    EXPECT_NE(noFile.err.find("nope.zip"), std::string::npos) << Describe(noFile);
    const Ran noServer = Vyro({"list"}, false);
    EXPECT_EQ(noServer.exit, 1) << Describe(noServer);
    EXPECT_NE(noServer.err.find("No server url defined. Use --server"), std::string::npos)
        << Describe(noServer);
    EXPECT_EQ(Array(Curl("GET", "/plugin/manage", root_).Json(), "plugins").size(), 0u);
  }

  // Installs: a ZIP uploaded and enabled, an address without --enable.
  const Ran z = Vyro({"install", "--zip", zip.string(), "--enable"});
  ASSERT_EQ(z.exit, 0) << Describe(z);
  EXPECT_NE(z.err.find("Plugin zeta installed"), std::string::npos) << Describe(z);
  const Ran u = Vyro({"install", "--url", RemoteUrl()});
  ASSERT_EQ(u.exit, 0) << Describe(u);
  EXPECT_NE(u.err.find("Plugin remote installed"), std::string::npos) << Describe(u);
  InstallDisk(PluginFolder(dir_ / "plugins/apple", "apple", {}, {}), true);
  // The installed ZIP plugin is served.
  EXPECT_EQ(Get("/plugin/static/base/zeta/main.js").body, "2;\n");

  // The list, sorted by name, filtered; the totals count every plugin.
  const std::string totals = "\nTotal plugins: 3\nEnabled plugins: 2\nDisabled plugins: 1\n";
  struct ListCase {
    std::vector<std::string> flags;
    std::string out;
  } lists[] = {
      {{}, "apple [disk, enabled]\nremote [url, disabled]\nzeta [zip, enabled]\n"},
      {{"--enabled", "--disabled"},
       "apple [disk, enabled]\nremote [url, disabled]\nzeta [zip, enabled]\n"},
      {{"--enabled"}, "apple [disk, enabled]\nzeta [zip, enabled]\n"},
      {{"--disabled"}, "remote [url, disabled]\n"},
  };
  for (const ListCase& c : lists) {
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Ran r = Vyro(args);
    EXPECT_EQ(r.exit, 0) << Describe(r);
    EXPECT_EQ(r.out, c.out) << Describe(r);
    EXPECT_NE(r.err.find(totals), std::string::npos) << Describe(r);
  }

  // show: the YAML form; a name matched exactly, an unknown one an error
  // line with status 0 and nothing on standard output.
  const Ran shown = Vyro({"show", "zeta"});
  EXPECT_EQ(shown.exit, 0) << Describe(shown);
  for (const char* part : {"manifest:", "name: zeta", "type: zip", "enabled: true"}) {
    EXPECT_NE(shown.out.find(part), std::string::npos) << part << "\n" << Describe(shown);
  }
  const Ran unknown = Vyro({"show", "Zeta"});
  EXPECT_EQ(unknown.exit, 0) << Describe(unknown);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find(R"(Plugin "Zeta" not found in server)"), std::string::npos)
      << Describe(unknown);

  // enable of an enabled plugin posts it again; enable and disable change
  // the flag on the server.
  int64_t zetaID = 0;
  const bj::value managed = Curl("GET", "/plugin/manage", root_).Json();
  for (const auto& p : Array(managed, "plugins")) {
    if (Text(p, "name") == "zeta") zetaID = Int(p, "id");
  }
  ASSERT_GT(zetaID, 0);
  const Ran again = Vyro({"enable", "zeta"});
  EXPECT_EQ(again.exit, 0) << Describe(again);
  EXPECT_NE(again.err.find(R"(Plugin "zeta" ()" + std::to_string(zetaID) + ") enabled"),
            std::string::npos)
      << Describe(again);
  const Ran on = Vyro({"-v", "enable", "remote"});
  EXPECT_EQ(on.exit, 0) << Describe(on);
  EXPECT_NE(on.err.find("Plugin list from server:"), std::string::npos) << Describe(on);
  const Ran off = Vyro({"disable", "zeta"});
  EXPECT_EQ(off.exit, 0) << Describe(off);
  EXPECT_EQ(Vyro({"list"}).out,
            "apple [disk, enabled]\nremote [url, enabled]\nzeta [zip, disabled]\n");

  // delete, and a name the server does not have.
  const Ran del = Vyro({"delete", "remote"});
  EXPECT_EQ(del.exit, 0) << Describe(del);
  EXPECT_NE(del.err.find("Plugin remote ("), std::string::npos) << Describe(del);
  EXPECT_NE(del.err.find(") deleted"), std::string::npos) << Describe(del);
  const Ran gone = Vyro({"delete", "remote"});
  EXPECT_EQ(gone.exit, 0) << Describe(gone);
  EXPECT_NE(gone.err.find("Plugin remote not found in server"), std::string::npos)
      << Describe(gone);
  EXPECT_EQ(Vyro({"list"}).out, "apple [disk, enabled]\nzeta [zip, disabled]\n");

  // A wrong password is a fatal login failure.
  const Ran bad = Vyro({"--server", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1", "-l",
                        "root", "-p", "wrong", "list"},
                       false);
  EXPECT_EQ(bad.exit, 1) << Describe(bad);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PluginBundles,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);
INSTANTIATE_TEST_SUITE_P(Drivers, PluginCommand,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::plugin_bundle
