// Test support for asking the API from outside: curl as the client, a real
// engine listener serving a server's API router on loopback, tokens from the
// server's own password grant, and a fixture whose sessions come from tokens
// that name test users. For tests only (header only; link vyro_apiserver,
// http_engine and vyro_setup).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "api/acl/rights.h"
#include "api/acl/system_rights.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/answer/errors.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/oauth_testing.h"
#include "server/oauth/server_config.h"

namespace vyro::apiserver::testing {

// What curl got: the status, the headers as curl prints them and the body.
struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;

  bool Has(const std::string& text) const { return headers.find(text) != std::string::npos; }
  bool BodyHas(const std::string& text) const { return body.find(text) != std::string::npos; }
  // The value of the first header of the name (any case), or "".
  std::string Header(std::string_view name) const {
    size_t line = 0;
    while (line < headers.size()) {
      const size_t end = std::min(headers.find("\r\n", line), headers.size());
      const std::string_view l(headers.data() + line, end - line);
      if (l.size() > name.size() && l[name.size()] == ':' &&
          std::equal(name.begin(), name.end(), l.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        std::string_view v = l.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      line = end + 2;
    }
    return "";
  }
  // The body as JSON (parsed once); null when it is none.
  const boost::json::value& Json() const {
    if (!parsed_) {
      try {
        parsed_ = json::ParseStrict(body);
      } catch (const std::exception&) {
        parsed_ = boost::json::value();
      }
    }
    return *parsed_;
  }
  // The "code" of an error body, or "".
  std::string Code() const {
    const boost::json::value& v = Json();
    if (!v.is_object() || !v.as_object().contains("code")) return "";
    return std::string(v.as_object().at("code").as_string());
  }

 private:
  mutable std::optional<boost::json::value> parsed_;
};

// Runs curl with the arguments (shell words the test writes itself, never
// outside text) against the URL; the body, when given, is sent as JSON from
// a file. The files belong to the process and thread: test programs run side
// by side.
inline CurlAnswer RunCurl(const std::string& args, const std::string& url,
                          const std::optional<std::string>& body = std::nullopt) {
  const std::string stem = ::testing::TempDir() + "/vyro_curl_" + std::to_string(getpid()) + "_" +
                           std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const std::string hdr = stem + "_headers.txt";
  std::string data;
  if (body) {
    const std::string file = stem + "_body.json";
    std::ofstream(file, std::ios::binary) << *body;
    data = " -H 'Content-Type: application/json' --data-binary @" + file;
  }
  const std::string cmd =
      "curl -s -o - -D " + hdr + " -w '\\n%{http_code}' " + args + data + " '" + url + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (p == nullptr) return {};
  std::array<char, 4096> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  CurlAnswer a;
  const size_t nl = out.rfind('\n');
  a.status = std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
  a.body = nl == std::string::npos ? "" : out.substr(0, nl);
  std::ifstream in(hdr);
  a.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return a;
}

// A real engine listener on a free loopback port serving the server's API
// router, until the scope ends.
class ApiListener {
 public:
  explicit ApiListener(Server& srv, http::engine::Options opts = {})
      : engine_(std::make_unique<http::engine::Server>(opts, srv.ServeAPI())) {
    engine_->Listen("127.0.0.1:0");
    engine_->Start();
  }
  ~ApiListener() { engine_->Shutdown(std::chrono::seconds(3)); }
  ApiListener(const ApiListener&) = delete;
  ApiListener& operator=(const ApiListener&) = delete;

  // Options of a small listener: one I/O thread, two workers.
  static http::engine::Options Small() {
    http::engine::Options o;
    o.IoThreads = 1;
    o.Workers = 2;
    return o;
  }

  uint16_t Port() const { return engine_->Port(); }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  CurlAnswer Curl(const std::string& args, const std::string& path,
                  const std::optional<std::string>& body = std::nullopt) const {
    return RunCurl(args, URL(path), body);
  }
  // The method, the bearer token (none when empty) and the body (none when
  // empty).
  CurlAnswer As(const std::string& token, const std::string& method, const std::string& path,
                const std::string& body = "") const {
    std::string args = "-X " + method;
    if (!token.empty()) args += " -H 'Authorization: Bearer " + token + "'";
    return Curl(args, path, body.empty() ? std::nullopt : std::optional<std::string>(body));
  }

 private:
  std::unique_ptr<http::engine::Server> engine_;
};

// The OAuth2 server's confidential client "web" with the secret "web secret"
// and a signing secret, until the scope ends. Make it before the server.
class WebClientScope {
 public:
  WebClientScope() : old_(global::G().Config.Section(oauth::kOAuth2ServerSection)) {
    auto& cfg = global::G().Config.Section(oauth::kOAuth2ServerSection);
    cfg.SigningSecret = std::string(32, 'w');
    cfg.Clients["web"].Secret = oauth::testing::Bcrypt("web secret");
  }
  ~WebClientScope() { global::G().Config.Section(oauth::kOAuth2ServerSection) = old_; }
  WebClientScope(const WebClientScope&) = delete;
  WebClientScope& operator=(const WebClientScope&) = delete;

 private:
  oauth::ConfigOAuth2Server old_;
};

// An access token of the password grant (scopes "read" and "write") for the login, asked
// as the client "web"; "" after a failed test assertion.
inline std::string PasswordToken(const ApiListener& l, const std::string& login,
                                 const std::string& password) {
  CurlAnswer a = l.Curl("-u 'web:web secret' -d grant_type=password -d username=" + login +
                            " --data-urlencode 'password=" + password + "' -d scope=read+write",
                        "/api/oauth2/token");
  EXPECT_EQ(a.status, 200) << login << ": " << a.body;
  if (a.status != 200 || !a.Json().is_object()) return "";
  return std::string(a.Json().at("access_token").as_string());
}

// A system right whose named parameters are true.
inline acl::SystemRight BoolParams(std::initializer_list<const char*> names) {
  acl::SystemRight r;
  for (const char* n : names) r.Params[n].Bool = true;
  return r;
}

// Stores a user (owned by user 1) who logs in with the password.
inline void AddLoginUser(int64_t id, const std::string& login, const std::string& password,
                         acl::SystemRights rights = {}, const std::string& type = "ambrel",
                         const std::string& reference = "") {
  user::UserRow u;
  u.Id = id;
  u.OwnerUserId = 1;
  u.Version = 1;
  u.Type = type;
  u.UUID = "uuid-" + login;
  u.Login = login;
  if (!reference.empty()) u.Reference = reference;
  u.Password = user::hashPassword("sha-512-crypt", password);
  u.SystemRights = std::move(rights);
  u.CreatedAt = u.UpdatedAt =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { tx.Insert("user", u); });
}

// A fresh database of the parameter's driver, a ready server whose sessions
// come from tokens that name the users added by AddUser, and a small
// listener.
class ApiBlackBox : public ::testing::TestWithParam<std::string> {
 protected:
  // The database driver of the parameter.
  virtual std::string Driver() const { return GetParam(); }
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(Driver(), setup::testing::DriverSchema(Driver()));
    systemconfig::IncCacheID();
    server_ = Server::NewServer(global::G(), sh_);
    server_->SessionFromToken = [this](const global::Context& ctx, oauth::Provider*,
                                       std::string_view, std::string_view token) {
      auto it = users_.find(std::string(token));
      if (it == users_.end()) throw answer::ErrInvalidToken().Token(std::string(token));
      user::Session s;
      s.UserId = it->second->Id;
      s.User = it->second;
      return s.Context(ctx);
    };
    server_->SetLocalStatus("");
    server_->APIRoutes = [this](Server& s, http::Router& v1) { AddRoutes(s, v1); };
    listener_ = std::make_unique<ApiListener>(*server_, ApiListener::Small());
  }
  // The "/api/v1" routes under test: "/settings" here; an endpoint
  // package's test adds its own routes.
  virtual void AddRoutes(Server& s, http::Router& v1) { RegisterSettingsRoutes(s, v1); }
  void TearDown() override {
    listener_.reset();
    server_.reset();
    db_.reset();
  }

  // A session user for the token, holding the system rights of their API
  // form ({"system.group": {"create": true}}), and its stored row.
  std::shared_ptr<user::User> AddUser(const std::string& token, int64_t id,
                                      const std::string& systemRights = "{}") {
    auto u = std::make_shared<user::User>();
    u->Id = id;
    u->Login = token;
    u->CompiledGroupList = user::GroupList{};
    const global::Context withRights =
        global::Context().With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
    acl::SystemRightsParse parsed =
        acl::ApiToObject(withRights, json::ParseStrict(systemRights).as_object());
    EXPECT_EQ(parsed.Err, nullptr) << systemRights;
    u->SystemRights = std::move(parsed.Rights);
    global::G().DB->Exec(
        rowsmith::Context{},
        "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
        "owner_user_id) VALUES (?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', ?, ?, ?)",
        {id, "uuid-" + token, token, id});
    users_[token] = u;
    return u;
  }

  // curl with the method and the token (none when empty) against the path,
  // with the body as JSON when it is given.
  CurlAnswer Curl(const std::string& method, const std::string& path, const std::string& token = "",
                  const std::string& body = "") {
    return listener_->As(token, method, path, body);
  }

  SourceResources resources_;
  std::unique_ptr<database::testing::TestDB> db_;
  shutdown::Handler sh_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<ApiListener> listener_;
  std::map<std::string, std::shared_ptr<user::User>> users_;
};

}  // namespace vyro::apiserver::testing
