// Test support for the oauth package: a fresh database on either driver
// with a few users, a provider with two configured clients, and helpers
// to run code in a write transaction. For tests only.
#pragma once

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "server/oauth/provider.h"
#include "server/oauth/server_config.h"

namespace vyro::oauth::testing {

// A bcrypt hash of the secret (cost 4: tests only).
inline std::string Bcrypt(const std::string& secret) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) {
    throw std::runtime_error("gensalt failed");
  }
  crypt_data data{};
  return crypt_r(secret.c_str(), salt, &data);
}

inline constexpr const char* kClientSecret = "s3cret-of-the-web-client";

class OauthDB : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    AddUser(1, "system", "root", "rootpw", "system:root", true);
    AddUser(2, "ambrel", "ada", "adapw", "", false);
    AddUser(3, "ambrel", "bob", "bobpw", "", false);
    AddUser(4, "email", "eve@example.org", "", "", false);

    oauth::ConfigOAuth2Server cfg;
    cfg.SigningSecret = std::string(32, 'k');
    cfg.Clients["web"].Secret = Bcrypt(kClientSecret);
    cfg.Clients["web"].Scopes = {"read", "write", "offline"};
    cfg.Clients["spa"].Public = true;
    provider_ = std::make_shared<Provider>(cfg);

    // A fresh database has no cache id: sessions are checked anew on every
    // call unless a test raises the id.
    systemconfig::GetCacheID(global::Context());

    bc_ = std::make_shared<baseconfig::BaseConfig>();
    ctx_ = global::Context().With(baseconfig::kBaseConfigKey, bc_);
  }
  void TearDown() override { db_.reset(); }

  void AddUser(int64_t id, const std::string& type, const std::string& login,
               const std::string& password, const std::string& reference, bool root) {
    user::UserRow u;
    u.Id = id;
    u.OwnerUserId = 1;
    u.Version = 1;
    u.Type = type;
    u.UUID = "uuid-" + login;
    u.Login = login;
    if (type == "ambrel") u.Email = login + "@example.org";
    if (!reference.empty()) u.Reference = reference;
    if (!password.empty()) u.Password = user::hashPassword("sha-512-crypt", password);
    if (root) u.SystemRights = acl::SystemRights{{"system.root", {}}};
    u.CreatedAt = u.UpdatedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { tx.Insert("user", u); });
  }

  // Runs fn in a write transaction of the test context; returns its result.
  // fn takes the transaction's handle or its context.
  template <class Fn>
  static auto handOver(Fn& fn, database::Tx& tx) {
    if constexpr (std::is_invocable_v<Fn&, database::Tx&>) {
      return fn(tx);
    } else {
      return fn(tx.Ctx());
    }
  }
  template <class Fn>
  auto InWrite(Fn&& fn) {
    return database::ExecWriteTX(ctx_, [&](database::Tx& tx) { return handOver(fn, tx); });
  }
  template <class Fn>
  auto InRead(Fn&& fn) {
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) { return handOver(fn, tx); });
  }

  TokenResponse Grant(const std::string& user, const std::string& password,
                      const std::string& scope = "read offline") {
    TokenRequest tr;
    tr.GrantType = "password";
    tr.ClientID = "web";
    tr.ClientSecret = kClientSecret;
    tr.Username = user;
    tr.Password = password;
    tr.Scope = scope;
    return InWrite([&](database::Tx& tx) { return provider_->PasswordGrant(tx, tr); });
  }

  int64_t Rows(const std::string& where = "1=1", const rowsmith::Args& args = {}) const {
    return db_->Count("SELECT COUNT(*) FROM oauth2_token WHERE " + where, args);
  }

  std::unique_ptr<database::testing::TestDB> db_;
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  global::Context ctx_;
};

}  // namespace vyro::oauth::testing
