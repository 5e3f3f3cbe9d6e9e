#include "email/email.h"

#include <gtest/gtest.h>

#include <sstream>

#include "email/address.h"

namespace email {
namespace {

TEST(Base64Wrap, ChunksOf57BytesMakeLinesOf76) {
  struct Case {
    size_t size;
    std::vector<size_t> lines;
  };
  const Case cases[] = {{0, {}}, {1, {4}}, {56, {76}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}};
  for (const Case& c : cases) {
    const std::string out = detail::base64Wrap(std::string(c.size, 'x'));
    std::vector<size_t> got;
    for (size_t pos = 0; pos < out.size();) {
      const size_t end = out.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos) << c.size;
      got.push_back(end - pos);
      pos = end + 2;
    }
    EXPECT_EQ(got, c.lines) << c.size;
  }
}

TEST(QuotedPrintable, LinesAndEncodings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"line one\nline two", "line one\r\nline two"},
      {"crlf\r\nkept", "crlf\r\nkept"},
      {"trailing \nspace", "trailing=20\r\nspace"},
      {"Grüße", "Gr=C3=BC=C3=9Fe"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      // an escape is never split by a soft break
      {std::string(74, 'a') + "ü", std::string(74, 'a') + "=\r\n=C3=BC"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::quotedPrintable(c.in), c.out) << c.in;
}

TEST(Address, ParseAndCanonicalForm) {
  struct Case {
    std::string in, address, canonical;
  };
  const Case cases[] = {
      {"ann@example.org", "ann@example.org", "<ann@example.org>"},
      {"Ann Smith <ann@example.org>", "ann@example.org", "\"Ann Smith\" <ann@example.org>"},
      {"\"Smith, Ann\" <ann@example.org>", "ann@example.org", "\"Smith, Ann\" <ann@example.org>"},
      {"<ann@example.org>", "ann@example.org", "<ann@example.org>"},
      {"Jörg <j@example.org>", "j@example.org", "=?utf-8?q?J=C3=B6rg?= <j@example.org>"},
      {"=?utf-8?q?J=C3=B6rg?= <j@example.org>", "j@example.org", "=?utf-8?q?J=C3=B6rg?= <j@example.org>"},
      {" ann@example.org (Ann) ", "ann@example.org", "\"Ann\" <ann@example.org>"},
  };
  for (const Case& c : cases) {
    const Address a = ParseAddress(c.in);
    EXPECT_EQ(a.Address, c.address) << c.in;
    EXPECT_EQ(a.String(), c.canonical) << c.in;
  }
  for (const char* bad : {"", "no at sign", "a@b.c, d@e.f", "a@b.c\r\nBcc: x@y.z", "<a@b.c"}) {
    EXPECT_THROW(ParseAddress(bad), base::Error) << bad;
  }
}

TEST(QEncode, EncodedWordsOnlyWhereNeeded) {
  EXPECT_EQ(QEncode("Hello, world"), "Hello, world");
  EXPECT_EQ(QEncode("Grüße"), "=?utf-8?q?Gr=C3=BC=C3=9Fe?=");
  EXPECT_EQ(QEncode("a\r\nBcc: x"), "=?utf-8?q?a=0D=0ABcc:_x?=");
  const std::string long_ = QEncode(std::string(40, 'a') + std::string(20, '\xc3') + "ü");
  // every word is at most 75 characters long
  for (size_t pos = 0; pos < long_.size();) {
    const size_t end = std::min(long_.find(' ', pos), long_.size());
    EXPECT_LE(end - pos, 75u) << long_;
    pos = end + 1;
  }
}

// The header lines of a built message, without the body.
std::string HeaderBlock(const Email& e) {
  const std::string msg = e.Bytes();
  return msg.substr(0, msg.find("\r\n\r\n") + 2);
}

TEST(Message, HeaderSet) {
  Email e;
  e.From = "Sender <from@example.org>";
  e.To = {"to@example.org", "not an address"};
  e.Cc = {"cc@example.org"};
  e.Bcc = {"secret@example.org"};
  e.Subject = "Grüße";
  e.Text = "hi";
  e.Headers["Content-Type"] = {"text/evil"};
  e.Headers["X-Extra"] = {"value\r\nInjected: yes"};
  const std::string h = HeaderBlock(e);
  EXPECT_NE(h.find("From: \"Sender\" <from@example.org>\r\n"), std::string::npos) << h;
  // an unparsable piece stays as it was, its blank too
  EXPECT_NE(h.find("To: <to@example.org>,  not an address\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Mime-Version: 1.0\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Message-Id: <"), std::string::npos) << h;
  EXPECT_NE(h.find("Date: "), std::string::npos) << h;
  EXPECT_EQ(h.find("secret"), std::string::npos) << h;
  EXPECT_EQ(h.find("\nInjected"), std::string::npos) << h;

  e.Headers["Subject"] = {"Given"};
  e.To = {"a@b.c, x\r\nBcc: y@z.org"};
  const std::string h2 = HeaderBlock(e);
  EXPECT_NE(h2.find("Subject: Given\r\n"), std::string::npos) << h2;
  EXPECT_EQ(h2.find("\nBcc"), std::string::npos) << h2;
  EXPECT_NE(HeaderBlock(e).find("Message-Id"), std::string::npos);
  EXPECT_NE(e.msgHeaders().at("Message-Id"), Email(e).msgHeaders().at("Message-Id"));
}

TEST(Message, AttachmentHeaders) {
  Email e;
  e.HTML = "<img src=\"cid:logo.png\">";
  std::istringstream png("png bytes"), evil("x"), umlaut("y");
  e.Attach(png, "logo.png", "image/png").HTMLRelated = true;
  e.Attach(evil, "a\"\r\nX-Injected: 1.txt", "");
  e.Attach(umlaut, "Übersicht.pdf", "application/pdf");
  const std::string msg = e.Bytes();
  EXPECT_NE(msg.find("Content-Disposition: inline;\r\n filename=\"logo.png\"\r\n"), std::string::npos);
  EXPECT_NE(msg.find("Content-Id: <logo.png>\r\n"), std::string::npos);
  EXPECT_NE(msg.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(msg.find("filename=\"aX-Injected: 1.txt\""), std::string::npos) << msg;
  EXPECT_EQ(msg.find("\nX-Injected"), std::string::npos);
  EXPECT_NE(msg.find("filename*=UTF-8''%C3%9Cbersicht.pdf"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Content-Type: multipart/mixed;\r\n boundary="), std::string::npos);
}

TEST(Message, Failures) {
  Email related;
  related.Text = "text only";
  std::istringstream in("x");
  related.Attach(in, "i.png", "image/png").HTMLRelated = true;
  try {
    related.Bytes();
    FAIL() << "built";
  } catch (const base::Error& err) {
    EXPECT_STREQ(err.what(), "there are HTML attachments, but no HTML body");
  }
  struct Case {
    std::string from;
    std::vector<std::string> to;
    std::string want;
  };
  const Case cases[] = {
      {"", {"a@b.c"}, "Must specify at least one From address and one To address"},
      {"a@b.c", {}, "Must specify at least one From address and one To address"},
      {"a@b.c", {"a@b.c\r\nRCPT TO:<x@y.z>"}, "mail: "},
      {"not a sender", {"a@b.c"}, "mail: "},
  };
  for (const Case& c : cases) {
    Email e;
    e.From = c.from;
    e.To = c.to;
    try {
      // 127.0.0.1:9 is never reached: every case fails before connecting.
      Send(e, "127.0.0.1:9", nullptr);
      ADD_FAILURE() << "sent " << c.from;
    } catch (const base::Error& err) {
      EXPECT_EQ(std::string(err.what()).rfind(c.want, 0), 0u) << err.what();
    }
  }
  EXPECT_THROW(SplitHostPort("mail.example.org"), base::Error);
  EXPECT_EQ(SplitHostPort("[::1]:25"), (std::pair<std::string, std::string>{"::1", "25"}));
}

}  // namespace
}  // namespace email
