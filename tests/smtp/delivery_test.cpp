// The mail module against the smtp-server peers: the body layouts read back
// by two MIME parsers, the three connection modes with each authenticator,
// and the refusals.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <sstream>

#include "api/email/email.h"
#include "email/email.h"
#include "smtp_test.h"

namespace vyro::smtptest {
namespace {

// Returns 64 lower-case hex digits, two per digest byte with the high half first, so a byte 0xAF
// adds "af". The attachment checks compare this text with the "sha256" field that each parser
// reports.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Drops every carriage return, then the newlines at the end, and keeps inner newlines:
// "a\r\nb\r\n" becomes "a\nb". Both sides of a body comparison go through it, so neither CRLF line
// ends nor a final line break added in transit counts as a difference.
std::string NoCR(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Peer : public ::testing::Test {
 protected:
  // Runs before each test, so the variable is set ahead of any TLS handshake a test makes. The
  // last argument of setenv replaces a value inherited from the environment.
  void SetUp() override {
    // The peers' certificate is signed by the test CA; OpenSSL's default
    // trust store reads this file.
    setenv("SSL_CERT_FILE", Env("VYRO_TEST_SMTP_CA").c_str(), 1);
  }
};

struct Layout {
  const char* name;
  bool text, html;
  // How many inline images belong to the HTML and how many ordinary attachments the message gets.
  int related, other;
  const char* tree;  // the content-type tree as Python reads it
};

TEST_F(Peer, BodyLayoutsReadBackByBothParsers) {
  const Layout layouts[] = {
      {"text", true, false, 0, 0, R"("text/plain")"},
      {"html", false, true, 0, 0, R"("text/html")"},
      {"neither", false, false, 0, 0, R"("text/plain")"},
      {"alternative", true, true, 0, 0, R"(["multipart/alternative",["text/plain","text/html"]])"},
      {"related", false, true, 2, 0, R"(["multipart/related",["text/html","image/png","image/png"]])"},
      {"alternative related", true, true, 1, 0,
       R"(["multipart/alternative",["text/plain",["multipart/related",["text/html","image/png"]]]])"},
      {"mixed text", true, false, 0, 1, R"(["multipart/mixed",["text/plain","application/pdf"]])"},
      {"mixed all", true, true, 1, 1,
       R"(["multipart/mixed",[["multipart/alternative",["text/plain",["multipart/related",["text/html","image/png"]]]],"application/pdf"]])"},
      {"mixed only", false, false, 0, 2,
       R"(["multipart/mixed",["application/pdf","application/pdf"]])"},
  };
  // Each piece strains the encoding: non-ASCII letters, a line of more than 200 characters, a line
  // starting with a dot, which SMTP needs doubled in transit, and an equals sign, which
  // quoted-printable must escape.
  const std::string longText = "Grüße aus Köln. " + std::string(200, 'x') + "\n.leading dot\nend=1";
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // A fresh address per layout lets FindMessage pick out this message among all those the peer
    // has captured.
    const std::string to = UniqueAddress("layout");
    ::email::Email e;
    e.From = "Vyro Test <vyro@example.org>";
    e.To = {to};
    e.Subject = std::string("Prüfung ") + l.name;
    if (l.text) e.Text = longText;
    if (l.html) e.HTML = "<p>Grüße <img src=\"cid:logo0.png\"></p>";
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    for (int i = 0; i < l.related; ++i) {
      const std::string name = "logo" + std::to_string(i) + ".png";
      // Image 0 is 57 bytes of 0x80 and image 1 is 58 bytes of 0x81. In base64, 57 bytes fill
      // exactly 76 characters, MIME's longest encoded line, and one byte more spills onto a second
      // line.
      std::string bytes(57 + i, static_cast<char>(0x80 + i));
      // The stream is destroyed at the end of this pass, before Send runs, so the test relies on
      // Attach having read the bytes by the time it returns.
      std::istringstream in(bytes);
      e.Attach(in, name, "image/png").HTMLRelated = true;
      files.emplace_back(name, bytes);
    }
    for (int i = 0; i < l.other; ++i) {
      // The first name needs encoding in the header, the second is plain ASCII.
      const std::string name = i == 0 ? "Übersicht.pdf" : "plain.pdf";
      // The first file ends in 100 NUL bytes and the second in 101 bytes of value 1, so content
      // cut off at a NUL would change the digest.
      std::string bytes = "%PDF-1.4 " + std::string(100 + i, static_cast<char>(i));
      std::istringstream in(bytes);
      e.Attach(in, name, "application/pdf");
      files.emplace_back(name, bytes);
    }
    ::email::Send(e, Env("VYRO_TEST_SMTP_PLAIN"), nullptr);
    const auto got = FindMessage("plain", to);
    // Stops the whole test, remaining layouts included, because got is dereferenced below.
    ASSERT_TRUE(got) << "no message for " << to;

    const boost::json::value py = ParseWithPython(got->eml);
    const boost::json::value node = ParseWithNode(got->eml);
    ASSERT_TRUE(py.is_object()) << got->raw;
    ASSERT_TRUE(node.is_object()) << got->raw;
    EXPECT_EQ(json::Write(py.at("tree")), l.tree) << got->raw;
    for (const boost::json::value* p : {&py, &node}) {
      const char* who = p == &py ? "python" : "mailparser";
      EXPECT_EQ(p->at("subject"), boost::json::value(e.Subject)) << who;
      // A body that was not set is expected back as an empty string, so a text made up from the
      // HTML, or the reverse, fails here.
      EXPECT_EQ(NoCR(p->at("text").as_string()), NoCR(e.Text)) << who;
      EXPECT_EQ(NoCR(p->at("html").as_string()), NoCR(e.HTML)) << who;
      EXPECT_EQ(p->at("to"), boost::json::value(boost::json::array{boost::json::value(to)})) << who;
      const auto& atts = p->at("attachments").as_array();
      // The count must match before the loop indexes atts. Inline images count as attachments too,
      // and the order is that of files: images first, then the others.
      ASSERT_EQ(atts.size(), files.size()) << who << " " << got->raw;
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(atts[i].at("filename"), boost::json::value(files[i].first)) << who;
        EXPECT_EQ(atts[i].at("sha256"), boost::json::value(Sha256Hex(files[i].second))) << who;
      }
    }
  }
}

TEST_F(Peer, BccInTheEnvelopeOnly) {
  const std::string to = UniqueAddress("to"), cc = UniqueAddress("cc"), bcc = UniqueAddress("bcc");
  ::email::Email e;
  e.From = "vyro@example.org";
  e.To = {"Ann <" + to + ">"};
  e.Cc = {cc};
  e.Bcc = {bcc};
  e.Text = "hello";
  ::email::Send(e, Env("VYRO_TEST_SMTP_PLAIN"), nullptr);
  // The search uses the Bcc address although the message must not contain it, so the match has to
  // come from the envelope.
  const auto got = FindMessage("plain", bcc);
  ASSERT_TRUE(got);
  // Recipients stand in the order To, Cc, Bcc, and "Ann <address>" is reduced to the bare address.
  EXPECT_EQ(json::Write(got->envelope.at("to")), "[\"" + to + "\",\"" + cc + "\",\"" + bcc + "\"]");
  EXPECT_EQ(got->raw.find(bcc), std::string::npos) << got->raw;
  EXPECT_EQ(got->raw.find("Bcc"), std::string::npos) << got->raw;
  EXPECT_NE(got->raw.find("Cc: <" + cc + ">\r\n"), std::string::npos) << got->raw;
}

enum class Mode { kPlain, kTLS, kStartTLS };
// The values index mechNames in ModesAndAuthenticators, so both must keep the same order.
enum class Mech { kPlain, kLogin, kCram };

// Only PLAIN uses the host; LOGIN and CRAM-MD5 ignore it. The caller owns the result and must keep
// it alive while Deliver uses the raw pointer.
std::unique_ptr<::email::Auth> MakeAuth(Mech m, const std::string& host,
                                        const std::string& password) {
  const std::string user = Env("VYRO_TEST_SMTP_USER");
  switch (m) {
    case Mech::kPlain:
      return ::email::PlainAuth("", user, password, host);
    case Mech::kLogin:
      return std::make_unique<email::loginAuth>(user, password);
    case Mech::kCram:
      return ::email::CRAMMD5Auth(user, password);
  }
  return nullptr;
}

// Plain mode ignores tls. Failures arrive as exceptions, which Refusals turns into text.
void Deliver(Mode mode, const ::email::Email& e, const std::string& addr, ::email::Auth* auth,
             const ::email::TLSConfig& tls) {
  switch (mode) {
    case Mode::kPlain:
      return ::email::Send(e, addr, auth);
    case Mode::kTLS:
      return ::email::SendWithTLS(e, addr, auth, tls);
    case Mode::kStartTLS:
      return ::email::SendWithStartTLS(e, addr, auth, tls);
  }
}

TEST_F(Peer, ModesAndAuthenticators) {
  struct Case {
    const char* name;
    Mode mode;
    // Names the peer twice over: as the capture FindMessage searches and, in upper case, as the
    // end of the address variable.
    const char* setup;
    Mech mech;
    // What the peer recorded, not what the mode asked for: plain mode against the "starttls" peer
    // is expected to end up encrypted.
    bool secure;
    // The plain mode cases expect "localhost" even though HeloDomain is set on every message; the
    // two TLS modes expect that domain.
    const char* hello;
  };
  const Case cases[] = {
      {"plain PLAIN to loopback", Mode::kPlain, "plain", Mech::kPlain, false, "localhost"},
      {"plain upgrades LOGIN", Mode::kPlain, "starttls", Mech::kLogin, true, "localhost"},
      {"plain upgrades CRAM-MD5", Mode::kPlain, "starttls", Mech::kCram, true, "localhost"},
      {"tls PLAIN", Mode::kTLS, "tls", Mech::kPlain, true, "mail.vyro.test"},
      {"tls LOGIN", Mode::kTLS, "tls", Mech::kLogin, true, "mail.vyro.test"},
      {"tls CRAM-MD5", Mode::kTLS, "tls", Mech::kCram, true, "mail.vyro.test"},
      {"starttls PLAIN", Mode::kStartTLS, "starttls", Mech::kPlain, true, "mail.vyro.test"},
      {"starttls LOGIN", Mode::kStartTLS, "starttls", Mech::kLogin, true, "mail.vyro.test"},
      {"starttls CRAM-MD5", Mode::kStartTLS, "starttls", Mech::kCram, true, "mail.vyro.test"},
  };
  const char* mechNames[] = {"PLAIN", "LOGIN", "CRAM-MD5"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string setupVar = std::string("VYRO_TEST_SMTP_") + c.setup;
    // "starttls" gives VYRO_TEST_SMTP_STARTTLS. The cast to unsigned char is needed because
    // toupper is undefined for negative values.
    for (char& ch : setupVar) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string addr = Env(setupVar.c_str());
    const std::string to = UniqueAddress("mode");
    ::email::Email e;
    e.From = "vyro@example.org";
    e.To = {to};
    e.Text = c.name;
    e.HeloDomain = "mail.vyro.test";
    auto auth = MakeAuth(c.mech, "127.0.0.1", Env("VYRO_TEST_SMTP_PASSWORD"));
    EXPECT_NO_THROW(Deliver(c.mode, e, addr, auth.get(), {"127.0.0.1", false}));
    const auto got = FindMessage(c.setup, to);
    ASSERT_TRUE(got);
    // The peer records mechanism and user together, as in "LOGIN:vyro", so VYRO_TEST_SMTP_USER has
    // to be "vyro" for this to hold.
    EXPECT_EQ(got->envelope.at("user"),
              boost::json::value(std::string(mechNames[static_cast<int>(c.mech)]) + ":vyro"));
    EXPECT_EQ(got->envelope.at("secure").as_bool(), c.secure);
    EXPECT_EQ(got->envelope.at("hello"), boost::json::value(c.hello));
  }
}

TEST_F(Peer, Refusals) {
  struct Case {
    const char* name;
    Mode mode;
    const char* addrVar;
    // Without a value no authenticator is built and Deliver gets a null pointer.
    std::optional<Mech> mech;
    // A null pointer means the real password from the environment.
    const char* password;
    ::email::TLSConfig tls;
    const char* want;  // the error's beginning; nullptr: delivered
  };
  const Case cases[] = {
      {"STARTTLS not offered", Mode::kStartTLS, "VYRO_TEST_SMTP_PLAIN", std::nullopt, "",
       {"127.0.0.1", false}, "smtp: server doesn't support STARTTLS"},
      {"PLAIN unencrypted to a non-loopback name", Mode::kPlain, "VYRO_TEST_SMTP_PLAIN2", Mech::kPlain,
       nullptr, {}, "unencrypted connection"},
      {"LOGIN unencrypted to a non-loopback name", Mode::kPlain, "VYRO_TEST_SMTP_PLAIN2", Mech::kLogin,
       nullptr, {}, "unencrypted connection"},
      {"CRAM-MD5 sends no password", Mode::kPlain, "VYRO_TEST_SMTP_PLAIN2", Mech::kCram, nullptr, {},
       nullptr},
      {"plain mode needs AUTH", Mode::kPlain, "VYRO_TEST_SMTP_NOAUTH", Mech::kCram, nullptr, {},
       "smtp: server doesn't support AUTH"},
      {"wrong password", Mode::kTLS, "VYRO_TEST_SMTP_TLS", Mech::kPlain, "wrong", {"127.0.0.1", false},
       "535 "},
      {"certificate for another name", Mode::kTLS, "VYRO_TEST_SMTP_TLS", std::nullopt, "",
       {"mail.other.test", false}, "tls: failed to verify certificate"},
      {"verification skipped", Mode::kTLS, "VYRO_TEST_SMTP_TLS", std::nullopt, "",
       {"mail.other.test", true}, nullptr},
      {"no port", Mode::kPlain, nullptr, std::nullopt, "", {}, "address 127.0.0.1: missing port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string addr = c.addrVar != nullptr ? Env(c.addrVar) : "127.0.0.1";
    // "name:2525" gives "name"; without a colon rfind returns npos and the whole string stays.
    const std::string host = addr.substr(0, addr.rfind(':'));
    const std::string to = UniqueAddress("refusal");
    ::email::Email e;
    e.From = "vyro@example.org";
    e.To = {to};
    e.Text = c.name;
    std::unique_ptr<::email::Auth> auth;
    if (c.mech) {
      // For the variable ending in "2" the authenticator gets the very host being dialled, so a
      // mismatch of host names cannot be the reason for the refusal, only the missing encryption.
      auth = MakeAuth(*c.mech, c.addrVar != nullptr && std::string(c.addrVar).ends_with("2") ? host : "127.0.0.1",
                      c.password != nullptr ? c.password : Env("VYRO_TEST_SMTP_PASSWORD"));
    }
    std::string err;
    try {
      Deliver(c.mode, e, addr, auth.get(), c.tls);
    } catch (const std::exception& ex) {
      err = ex.what();
    }
    if (c.want == nullptr) {
      EXPECT_EQ(err, "");
      // A delivered message would fail the absence checks below.
      continue;
    }
    // Searching backwards from position 0 can match only at the start, so "535 " accepts whatever
    // text the server puts after the code.
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
    // The real password is looked for in every refusal, also where "wrong" or none was used.
    EXPECT_EQ(err.find(Env("VYRO_TEST_SMTP_PASSWORD")), std::string::npos) << err;
    // A refused message must not turn up at any of these peers, whichever one was addressed. The
    // wait is zero because Deliver has already returned.
    for (const char* setup : {"plain", "tls", "starttls", "noauth"}) {
      EXPECT_FALSE(FindMessage(setup, to, std::chrono::milliseconds(0))) << setup;
    }
  }
}

}  // namespace
}  // namespace vyro::smtptest
