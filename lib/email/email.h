// email: one mail record turned into a MIME message (text and HTML bodies,
// inline and ordinary attachments) and delivered over SMTP in one of three
// connection modes: plain (upgraded with STARTTLS when offered), implicit
// TLS, or STARTTLS required.
//
// Contract: an Email is built and used by one caller at a time and owns its
// lists; every Bytes builds a fresh header set (new message id and date),
// and every send opens its own connection, closed on every way out. Header
// values never carry a line break into the message: free header values are
// written as RFC 2047 words, address pieces that do not parse lose CR and
// LF, and attachment names lose CR, LF and '"'. Senders and recipients
// holding CR or LF are refused before anything is sent. Certificates are
// verified against OpenSSL's default trust store (SSL_CERT_FILE) unless the
// TLS settings skip verification. No password is part of any error text.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace email {

// Header values by canonical name, each name with its values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct Attachment {
  std::string Filename;     // shown to the recipient; also the content id
  std::string ContentType;  // empty: "application/octet-stream"
  HeaderMap Header;         // defaults are filled in at build time
  std::string Content;
  bool HTMLRelated = false;  // an inline part of the HTML body

  // Fills "Content-Type" (always), "Content-Disposition", "Content-Id" and
  // "Content-Transfer-Encoding" (each only when absent).
  void setDefaultHeaders();
};

struct Email {
  std::vector<std::string> ReplyTo;
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Bcc;  // envelope only, never a header
  std::vector<std::string> Cc;
  std::string Subject;
  std::string Text;
  std::string HTML;
  std::string Sender;  // envelope sender over From; empty: From
  HeaderMap Headers;
  std::vector<std::shared_ptr<Attachment>> Attachments;
  std::string HeloDomain;  // the greeting name of the TLS modes; empty: "localhost"

  // Reads the stream to its end into a new attachment and appends it;
  // a read error throws and appends nothing.
  Attachment& Attach(std::istream& in, std::string filename, std::string contentType);
  // The whole message: header lines, an empty line, the body. Throws
  // "there are HTML attachments, but no HTML body" and header faults.
  std::string Bytes() const;

  // The header set of one build (exposed for the message tests).
  HeaderMap msgHeaders() const;
};

// The server as the authenticator sees it.
struct ServerInfo {
  std::string Name;  // the host the client was made for
  bool TLS = false;  // the connection is encrypted
  std::vector<std::string> Auth;  // the mechanisms the server offers
};

// An SMTP authentication mechanism: Start names it and gives the initial
// response (empty: none); Next answers each server challenge (more: the
// server expects an answer), nothing to stop. Either throws to end the
// exchange.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual std::pair<std::string, std::string> Start(const ServerInfo& server) = 0;
  virtual std::optional<std::string> Next(std::string_view fromServer, bool more) = 0;
};

// PLAIN: only over TLS or to a loopback host ("localhost", 127.0.0.1,
// ::1), and only when the server name equals host ("unencrypted
// connection", "wrong host name").
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host);
// CRAM-MD5: the password is the shared secret of the HMAC-MD5 answer.
std::unique_ptr<Auth> CRAMMD5Auth(std::string username, std::string secret);
// Whether the name counts as a loopback host for the PLAIN and LOGIN rules.
bool IsLocalhost(std::string_view name);

struct TLSConfig {
  std::string ServerName;  // verified against the certificate
  bool InsecureSkipVerify = false;
};

// Throws the failing step's error ("smtp: ...", the server's reply as
// "<code> <text>", connection and TLS failures, the checks above).
void Send(const Email& e, std::string_view addr, Auth* auth);
void SendWithTLS(const Email& e, std::string_view addr, Auth* auth, const TLSConfig& tls);
// Fails with "smtp: server doesn't support STARTTLS" when not offered.
void SendWithStartTLS(const Email& e, std::string_view addr, Auth* auth, const TLSConfig& tls);

// Splits "host:port" ("[::1]:25" for IPv6); throws "address %s: missing
// port in address" and the like.
std::pair<std::string, std::string> SplitHostPort(std::string_view addr);

namespace detail {
std::string base64Wrap(std::string_view content);
std::string quotedPrintable(std::string_view body);
std::string generateMessageID();
std::string headerToBytes(const HeaderMap& h);
std::string parseSender(const Email& e);
}  // namespace detail

}  // namespace email
