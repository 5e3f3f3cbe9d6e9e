#include "api/baseconfig/plugin_callback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config.h"
#include "api/baseconfig/defs.h"
#include "api/baseconfig/plugin.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "http/client/httpclient.h"
#include "http/client/pull.h"
#include "http/engine/server.h"
#include "http/recorder.h"
#include "http/request.h"

namespace vyro::baseconfig {
namespace {

// A loopback peer that answers with the status and type of the path
// ("/<status>/<type with + for />") and the body it was sent.
struct Peer {
  http::engine::Server server{{}, [](http::Request& r, http::ResponseWriter& w) {
                                const std::string path = r.Path.substr(1);
                                const size_t a = path.find('/');
                                std::string type = path.substr(a + 1);
                                for (char& c : type) c = c == '+' ? '/' : c;
                                if (type != "none") w.Header().Set("Content-Type", type);
                                w.Header().Set("X-Execserver-Error", "job trouble");
                                w.WriteHeader(std::stoi(path.substr(0, a)));
                                w.Write(r.ReadBody(1 << 20));
                              }};
  std::string base;
  Peer() {
    server.Listen("127.0.0.1:0");
    server.Start();
    base = "http://127.0.0.1:" + std::to_string(server.Port());
  }
  std::unique_ptr<callback::Answer> Get(const std::string& path, std::string body) {
    http::client::Request req;
    req.Method = "POST";
    req.Url = base + path;
    req.Body = std::move(body);
    return http::client::Open(http::client::Client(), std::move(req));
  }
};

TEST(ExtensionRunner, DoneRelaysTheJobsAnswer) {
  Peer peer;
  const std::string record403 =
      R"({"code":"error.user.no","error":"e","parameters":{},"realm":"user","statuscode":403,"description":""})";
  const std::string record0 =
      R"({"code":"error.user.no","error":"e","parameters":{},"realm":"user","statuscode":0,"description":""})";
  const std::string extra = R"({"code":"error.user.no","statuscode":403,"more":1})";
  struct Case {
    const char* name;
    int status;
    std::string type, body;
    int wantStatus;
    bool throws;
  } cases[] = {
      {"an image", 200, "image/png", "\x89PNG-bytes", 200, false},
      {"a record of 403", 500, "application/json", record403, 403, false},
      {"a record of 0", 500, "application/json", record0, 500, false},
      {"more than a record", 502, "application/json", extra, 502, false},
      // The client has the answer; the failure is only logged.
      {"plain text", 500, "text/plain", "plain trouble", 500, false},
  };
  Plugin plugin;
  plugin.Name = "ext";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type = c.type;
    for (char& ch : type) ch = ch == '/' ? '+' : ch;
    http::Request req;
    http::Recorder w;
    auto runner = NewExtensionRunner(global::Context(), w, req, plugin);
    auto answer = peer.Get("/" + std::to_string(c.status) + "/" + type, c.body);
    const base::Error failure("Execserver error");
    runner->Done(global::Context(), answer.get(), c.status == 200 ? nullptr : &failure);
    EXPECT_EQ(w.status, c.wantStatus);
    EXPECT_EQ(w.body, c.body) << "the body unchanged";
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    if (c.status != 200) {
      EXPECT_EQ(w.headers.Get("X-Execserver-Error"), "job trouble");
    }
  }
  // Without an answer the failure is the route's to write.
  http::Request req;
  http::Recorder w;
  auto runner = NewExtensionRunner(global::Context(), w, req, plugin);
  const base::Error failure("no exec server");
  EXPECT_EQ(base::test::WhatOf([&] { runner->Done(global::Context(), nullptr, &failure); }),
            "no exec server");
  EXPECT_EQ(w.status, 0);
}

TEST(ExtensionRunner, InfoCarriesTheManifestAndNoCredentials) {
  Plugin plugin;
  plugin.Name = "ext";
  plugin.Manifest.Plugin.Name = "ext";
  http::Request req;
  req.Method = "GET";
  req.Path = "/api/v1/plugin/base/ext/hello";
  req.RawQuery = "a=1&access_token=s3cret&Token=s3cret";
  for (const char* header :
       {"Authorization", "Proxy-Authorization", "X-Vyro-Authorization", "Cookie"}) {
    req.Headers.Set(header, std::string("s3cret of ") + header);
  }
  req.Headers.Set("X-Kept", "kept");
  http::Recorder w;
  auto runner = NewExtensionRunner(global::Context(), w, req, plugin);
  const callback::CallbackInfo info = runner->Info(global::Context());
  EXPECT_EQ(info.at("plugin").at("manifest").at("Plugin").at("name"), "ext")
      << boost::json::serialize(info.at("plugin"));
  const boost::json::object& r = info.at("request").as_object();
  EXPECT_EQ(r.at("url").at("RawQuery"), "a=1");
  EXPECT_EQ(r.at("method"), "GET");
  EXPECT_EQ(r.at("header").at("X-Kept").at(0), "kept");
  EXPECT_EQ(boost::json::serialize(info).find("s3cret"), std::string::npos)
      << boost::json::serialize(info);
}

// Groups of the system, of the calling plugin "own" and of another plugin,
// each with a secret (also inside a form); the system secrets and the other
// plugin's carry "s3cret", the calling plugin's "own-k3y".
struct ConfigFixture {
  std::shared_ptr<ConfigDefTopLevel> defs = std::make_shared<ConfigDefTopLevel>();
  BaseConfig bc;

  static ConfigDef Group(const std::string& name, const std::string& plugin) {
    ConfigParam key;
    key.Name = "key";
    key.Type = "secret";
    ConfigParam form;
    form.Name = "auth";
    form.Type = "form";
    ConfigParam password = key;
    password.Name = "password";
    form.Parameters.emplace("password", password);
    ConfigParam fallback;
    fallback.Name = "mode";
    fallback.Type = "text";
    fallback.Default = "fallback";
    ConfigDef def;
    def.Name = name;
    def.Scope = plugin.empty() ? "system" : "plugin." + plugin;
    def.PluginName = plugin;
    for (const ConfigParam& p : {key, form, fallback}) def.Parameters.emplace(p.Name, p);
    return def;
  }
  static std::shared_ptr<Config> Stored(const ConfigDef& def, const std::string& secret) {
    auto c = std::make_shared<Config>();
    c->Scope = def.Scope;
    c->Name = def.Name;
    c->Values["key"].ValueText = secret;
    c->Values["auth"].ValueForm["password"].ValueText = secret + "-in-form";
    return c;
  }

  ConfigFixture() {
    ConfigList stored;
    const auto add = [&](ConfigDefs& into, const std::string& name, const std::string& plugin,
                         const std::string& secret) {
      into.push_back(Group(name, plugin));
      stored.push_back(Stored(into.back(), secret));
    };
    add(defs->System.Defs, "email", "", "system-s3cret");
    add(defs->System.Defs, "xmlmapping", "", "mapping-s3cret");
    add(defs->Plugin["other"].Defs, "keys", "other", "other-s3cret");
    add(defs->Plugin["own"].Defs, "keys", "own", "own-k3y");
    add(defs->Plugin["own"].Defs, "xmlmapping", "own", "own-k3y-2");
    bc.ConfigList = stored.cleanUp(global::Context(), defs, true, true);
  }
};

TEST(CallbackInfo, ConfigMasksEverySecretButTheCallingPluginsOwn) {
  const ConfigFixture f;
  const global::Context ctx = f.bc.Context(global::Context());
  Plugin own;
  own.Name = "own";
  const boost::json::object info = NewCallbackInfo(ctx, nullptr, &own);
  const std::string text = boost::json::serialize(info);
  const boost::json::value& config = info.at("config");
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  const boost::json::object& system = config.at("system").at("config").as_object();
  EXPECT_FALSE(system.contains("xmlmapping")) << text;
  struct Case {
    const char* name;
    const boost::json::value& group;
    std::string key, password;
  } cases[] = {
      {"system", system.at("email"), "***", "***"},
      {"another plugin", config.at("plugin").at("other").at("config").at("keys"), "***", "***"},
      {"the calling plugin", config.at("plugin").at("own").at("config").at("keys"), "own-k3y",
       "own-k3y-in-form"},
      // A plugin's group named like a dropped system group stays.
      {"the calling plugin's xmlmapping",
       config.at("plugin").at("own").at("config").at("xmlmapping"), "own-k3y-2",
       "own-k3y-2-in-form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.group.at("key"), c.key.c_str()) << text;
    EXPECT_EQ(c.group.at("auth").at("password"), c.password.c_str()) << text;
    // Defaults applied, with the value information beside each value.
    EXPECT_EQ(c.group.at("mode"), "fallback") << text;
    EXPECT_EQ(c.group.at("mode:info").at("is_default"), true) << text;
    EXPECT_EQ(c.group.at("key:info").at("is_default"), false) << text;
  }
  // Without a calling plugin, as for webhooks, no group is readable.
  const std::string none = boost::json::serialize(NewCallbackInfo(ctx, nullptr, nullptr));
  EXPECT_EQ(none.find("own-k3y"), std::string::npos) << none;
  EXPECT_NE(none.find(R"("own")"), std::string::npos) << none;
}

}  // namespace
}  // namespace vyro::baseconfig
