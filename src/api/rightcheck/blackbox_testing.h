// Test support for the endpoints that run the right checks: a real engine
// listener serving the API router on a fresh database of the parameter's
// driver, sessions from tokens that name test users, and curl as the
// client. For tests only (header only; link vyro_apiserver, http_engine and
// vyro_setup).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/rights.h"
#include "api/acl/system_rights.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/answer/errors.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"

namespace vyro::rightcheck::testing {

struct CurlAnswer {
  int status = 0;
  std::string headers;  // as curl prints them
  std::string body;

  bool Has(const std::string& text) const { return headers.find(text) != std::string::npos; }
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
  // The "code" of an error body, or empty.
  std::string Code() const {
    const boost::json::value& v = Json();
    if (!v.is_object() || !v.as_object().contains("code")) return "";
    return std::string(v.as_object().at("code").as_string());
  }

 private:
  mutable std::optional<boost::json::value> parsed_;
};

class ApiBlackBox : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    systemconfig::IncCacheID();
    server_ = apiserver::Server::NewServer(global::G(), sh_);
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
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 2;
    listener_ = std::make_unique<http::engine::Server>(opts, server_->ServeAPI());
    listener_->Listen("127.0.0.1:0");
    listener_->Start();
  }
  void TearDown() override {
    listener_->Shutdown(std::chrono::seconds(3));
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
    // Test programs run in parallel: the files are the process's own.
    const std::string dir =
        ::testing::TempDir() + "/rightcheck_blackbox_" + std::to_string(getpid());
    const std::string hdr = dir + "_headers.txt";
    std::string args = "-X " + method;
    if (!token.empty()) args += " -H 'Authorization: Bearer " + token + "'";
    if (!body.empty()) {
      const std::string file = dir + "_body.json";
      std::ofstream(file) << body;
      args += " -H 'Content-Type: application/json' --data-binary @" + file;
    }
    const std::string cmd = "curl -s -o - -D " + hdr + " -w '\\n%{http_code}' " + args +
                            " 'http://127.0.0.1:" + std::to_string(listener_->Port()) + path +
                            "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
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

  apiserver::testing::SourceResources resources_;
  std::unique_ptr<database::testing::TestDB> db_;
  shutdown::Handler sh_;
  std::shared_ptr<apiserver::Server> server_;
  std::unique_ptr<http::engine::Server> listener_;
  std::map<std::string, std::shared_ptr<user::User>> users_;
};

}  // namespace vyro::rightcheck::testing
