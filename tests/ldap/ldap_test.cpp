// Directory connections against the slapd that scripts/test-servers starts:
// plain, StartTLS and ldaps, trusted through a CA pool or skip-verify.
#include <ldap.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/ldap.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::baseconfig {
namespace {

// Dials a real slapd with different URLs, CA pools and TLS flags, and checks which combinations
// connect and how refusals are worded. The fixture reads the server URLs and PEM texts from the
// environment, and Conn turns them into connection settings. Two tests call Dial directly, while
// the last goes through the "ldap" entry of the configuration mapping, which dials by itself. An
// unset variable reads as an empty string, which the fixture's checks turn into a failure for the
// plain URL and both CA files.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A file that cannot be opened gives an empty string instead of an error; SetUp asserts on that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LDAPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("VYRO_TEST_LDAP_URL").empty())
        << "VYRO_TEST_LDAP_URL is not set (scripts/test-servers start)";
    plain_ = Env("VYRO_TEST_LDAP_URL");
    tls_ = Env("VYRO_TEST_LDAPS_URL");
    ca_ = ReadFile(Env("VYRO_TEST_LDAP_CA"));
    otherCA_ = ReadFile(Env("VYRO_TEST_LDAP_OTHER_CA"));
    ASSERT_FALSE(ca_.empty());
    ASSERT_FALSE(otherCA_.empty());
  }

  BaseConfigLDAPConnection Conn(std::string url, const std::string& ca, bool startTLS,
                                bool insecure) {
    BaseConfigLDAPConnection c;
    c.URL = std::move(url);
    c.StartTLS = startTLS;
    c.InsecureSkipVerify = insecure;
    // An empty ca leaves the pool null, which is how the cases without a CA of their own are made.
    if (!ca.empty()) c.ClientCACertPool = CertPool::FromPEM(ca);
    return c;
  }

  std::string plain_, tls_, ca_, otherCA_;
};

// The connection answers a search for the test user over the session.
void ExpectSearch(const LDAPConn& conn) {
  LDAP* ld = static_cast<LDAP*>(conn.Handle());
  LDAPMessage* res = nullptr;
  // The call blocks until the result is complete. The null attribute list asks for all user
  // attributes, and the zero size limit sets no limit from the client's side.
  const int rc = ldap_search_ext_s(ld, "ou=people,dc=vyro,dc=test", LDAP_SCOPE_SUBTREE,
                                   "(uid=alice)", nullptr, 0, nullptr, nullptr, nullptr, 0, &res);
  EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  // The result belongs to the caller and is freed even after a failed search; ldap_msgfree accepts
  // null.
  ldap_msgfree(res);
}

TEST_F(LDAPTest, DialsInEveryModeWithTheRightTrust) {
  struct Case {
    const char* name;
    BaseConfigLDAPConnection conn;
    // Whether Dial must succeed; when it is false, the tls value is not looked at.
    bool ok;
    bool tls;  // the session runs over TLS
  } cases[] = {
      {"plain", Conn(plain_, "", false, false), true, false},
      {"plain in capitals", Conn("LDAP" + plain_.substr(4), "", false, false), true, false},
      {"starttls, CA pool", Conn(plain_, ca_, true, false), true, true},
      {"starttls, other CA", Conn(plain_, otherCA_, true, false), false, true},
      {"starttls, other CA, skip-verify", Conn(plain_, otherCA_, true, true), true, true},
      {"ldaps, CA pool", Conn(tls_, ca_, false, false), true, true},
      {"ldaps, both CAs", Conn(tls_, otherCA_ + ca_, false, false), true, true},
      {"ldaps, other CA", Conn(tls_, otherCA_, false, false), false, true},
      {"ldaps, system roots only", Conn(tls_, "", false, false), false, true},
      {"ldaps, other CA, skip-verify", Conn(tls_, otherCA_, false, true), true, true},
      {"ldaps with starttls", Conn(tls_, ca_, true, false), false, true},
      {"nothing listening", Conn("ldap://127.0.0.1:1", "", false, false), false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal arrives as an exception. An unexpected success fails at the first check after
    // Dial, an unexpected refusal in the handler, and the loop goes on to the next case either
    // way.
    try {
      std::vector<std::string> lines;
      // The lines are copied into strings because a string_view does not own its text.
      auto conn = c.conn.Dial([&](std::string_view l) { lines.emplace_back(l); });
      EXPECT_TRUE(c.ok) << "dialled";
      ExpectSearch(*conn);
      if (c.tls) {
        void* ssl = nullptr;
        // The option yields the session's TLS object, which stays null when the connection is not
        // encrypted.
        EXPECT_EQ(ldap_get_option(static_cast<LDAP*>(conn->Handle()), LDAP_OPT_X_TLS_SSL_CTX, &ssl),
                  LDAP_OPT_SUCCESS);
        EXPECT_NE(ssl, nullptr);
      }
      ASSERT_FALSE(lines.empty());
      // The URL is logged as configured: in the capitals case substr(4) cuts off "ldap", so the
      // line must show "LDAP" and the rest unchanged.
      EXPECT_EQ(lines.back(), "ldap connected to \"" + c.conn.URL + "\"");
      conn->Close();
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.ok) << e.what();
    }
  }
}

TEST_F(LDAPTest, RefusalsNameTheirCause) {
  try {
    Conn(plain_, otherCA_, true, false).Dial();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // rfind with position 0 is a prefix test: it returns 0 only if the message starts with this
    // text. What follows is the TLS failure's own wording and is left open.
    EXPECT_EQ(
        std::string(e.what()).rfind("Unable to start TLS on connection \"" + plain_ + "\": ", 0),
        0u)
        << e.what();
  }
  try {
    // The CA is the right one here, so trust cannot be the cause: the ldaps session is already
    // encrypted when StartTLS is asked for.
    Conn(tls_, ca_, true, false).Dial();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to start TLS on connection \"" + tls_ +
                  "\": LDAP Result Code 200 \"Network Error\": ldap: already encrypted");
  }
}

// The ldap group test-dials each connection when it maps: a good one is
// kept with its pool, a refused one fails the group and leaves LDAP off.
TEST_F(LDAPTest, GroupDialsItsConnections) {
  const auto table = mapToBaseFuncs(global::Context());
  auto row = [](std::string url, std::string ca, bool startTLS) {
    ConfigValues r;
    r["url"].ValueText = std::move(url);
    r["tls_ca_cert"].ValueText = std::move(ca);
    r["tls_start"].ValueBool = startTLS;
    return r;
  };
  {
    ConfigValues v;
    // The rows cover no CA, one PEM block and two blocks. The third puts the wrong CA first, so it
    // connects only if the whole pool is used.
    v["connections"].ValueTable = {row(plain_, "", false), row(tls_, ca_, false),
                                   row(plain_, otherCA_ + ca_, true)};
    BaseConfig bc;
    table.at("ldap")(global::Context(), bc, v);
    ASSERT_TRUE(bc.HasLDAP());
    const auto& conns = bc.LoginLDAP.Config.Connections;
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(conns[0].ClientCACertPool, nullptr);
    // A single certificate is also exposed as ClientCert; with two blocks that field stays null
    // and only the pool is filled.
    ASSERT_NE(conns[1].ClientCert, nullptr);  // one PEM block
    EXPECT_NE(conns[1].ClientCert->Text.find("vyro test CA"), std::string::npos);
    ASSERT_NE(conns[2].ClientCACertPool, nullptr);
    EXPECT_EQ(conns[2].ClientCACertPool->PEMs().size(), 2u);
    EXPECT_EQ(conns[2].ClientCert, nullptr);  // two blocks
  }
  {
    ConfigValues v;
    // The good row comes first, so the group has already had one working connection when the
    // second is refused.
    v["connections"].ValueTable = {row(plain_, "", false), row(tls_, otherCA_, false)};
    BaseConfig bc;
    try {
      table.at("ldap")(global::Context(), bc, v);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(base::Is(e, "BaseConfigLDAPDial")) << e.what();
      // Only the start is compared, since the result code and its text depend on the TLS failure.
      EXPECT_EQ(std::string(e.what()).rfind("Unable to connect: LDAP Result Code", 0), 0u)
          << e.what();
    }
    // Even the connection that worked must not leave LDAP switched on.
    EXPECT_FALSE(bc.HasLDAP());
  }
}

}  // namespace
}  // namespace vyro::baseconfig
