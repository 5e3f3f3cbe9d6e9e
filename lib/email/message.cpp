#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "base/sprintf.h"
#include "crypto/base64.h"
#include "email/address.h"
#include "email/email.h"

namespace email {

namespace {

constexpr size_t kQPLineMax = 76;

std::string RandomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) throw base::Error("email: random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A multipart level writing into out: parts are opened one after the
// other, Close writes the closing boundary line.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string& out) : out_(out), boundary_(RandomBoundary()) {}
  const std::string& Boundary() const { return boundary_; }
  void CreatePart(const HeaderMap& header) {
    out_ += started_ ? "\r\n--" : "--";
    out_ += boundary_;
    out_ += "\r\n";
    started_ = true;
    for (const auto& [name, values] : header) {
      for (const std::string& v : values) {
        out_ += name;
        out_ += ": ";
        out_ += v;
        out_ += "\r\n";
      }
    }
    out_ += "\r\n";
  }
  void Close() {
    out_ += "\r\n--";
    out_ += boundary_;
    out_ += "--\r\n";
  }

 private:
  std::string& out_;
  std::string boundary_;
  bool started_ = false;
};

std::string MultipartType(std::string_view kind, const std::string& boundary) {
  return "multipart/" + std::string(kind) + ";\r\n boundary=" + boundary;
}

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

// Name text for a quoted header parameter or a content id: no line break
// and no double quote.
std::string PlainName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '\r' && c != '\n' && c != '"') out += c;
  }
  return out;
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

// The RFC 2231 form of a non-ASCII parameter value (UTF-8, percent-encoded).
std::string Rfc2231(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string AddressList(std::string_view value) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    const std::string_view piece =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (start > 0) out += ", ";
    try {
      out += ParseAddress(piece).String();
    } catch (const base::Error&) {
      for (char c : piece) out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void writeMessage(std::string& out, MultipartWriter* w, std::string_view contentType,
                  std::string_view body) {
  if (w != nullptr) {
    w->CreatePart({{"Content-Type", {std::string(contentType) + "; charset=UTF-8"}},
                   {"Content-Transfer-Encoding", {"quoted-printable"}}});
  }
  out += detail::quotedPrintable(body);
}

void writeAttachment(std::string& out, MultipartWriter& w, Attachment& a) {
  a.setDefaultHeaders();
  w.CreatePart(a.Header);
  out += detail::base64Wrap(a.Content);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace

void Attachment::setDefaultHeaders() {
  Header["Content-Type"] = {ContentType.empty() ? "application/octet-stream" : ContentType};
  const std::string name = PlainName(Filename);
  if (!Header.contains("Content-Disposition")) {
    std::string v = HTMLRelated ? "inline" : "attachment";
    v += ";\r\n ";
    v += Ascii(name) ? "filename=\"" + name + "\"" : "filename*=" + Rfc2231(name);
    Header["Content-Disposition"] = {v};
  }
  if (!Header.contains("Content-Id")) {
    Header["Content-Id"] = {"<" + (Ascii(name) ? name : Rfc2231(name)) + ">"};
  }
  if (!Header.contains("Content-Transfer-Encoding")) {
    Header["Content-Transfer-Encoding"] = {"base64"};
  }
}

Attachment& Email::Attach(std::istream& in, std::string filename, std::string contentType) {
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw base::Error("email: unable to read attachment " + filename);
  auto a = std::make_shared<Attachment>();
  a->Filename = std::move(filename);
  a->ContentType = std::move(contentType);
  a->Content = std::move(content);
  Attachments.push_back(a);
  return *a;
}

HeaderMap Email::msgHeaders() const {
  HeaderMap res;
  static constexpr std::string_view kCopied[] = {"Reply-To", "To",         "Cc",          "From",
                                                 "Subject",  "Date",       "Message-Id",  "MIME-Version"};
  for (std::string_view name : kCopied) {
    if (auto it = Headers.find(std::string(name)); it != Headers.end()) res[it->first] = it->second;
  }
  auto fill = [&res](std::string_view name, auto make) {
    const std::string key = CanonicalHeaderKey(name);
    if (!res.contains(key) && !res.contains(std::string(name))) res[key] = {make()};
  };
  if (!ReplyTo.empty()) fill("Reply-To", [&] { return Join(ReplyTo, ", "); });
  if (!To.empty()) fill("To", [&] { return Join(To, ", "); });
  if (!Cc.empty()) fill("Cc", [&] { return Join(Cc, ", "); });
  if (!Subject.empty()) fill("Subject", [&] { return Subject; });
  fill("Message-Id", [] { return detail::generateMessageID(); });
  fill("From", [&] { return From; });
  fill("Date", [] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
    return std::string(buf);
  });
  fill("MIME-Version", [] { return std::string("1.0"); });
  for (const auto& [name, values] : Headers) {
    if (!res.contains(name)) res[name] = values;
  }
  return res;
}

std::string Email::Bytes() const {
  std::vector<Attachment*> related, other;
  for (const auto& a : Attachments) (a->HTMLRelated ? related : other).push_back(a.get());
  if (HTML.empty() && !related.empty()) {
    throw base::Error("there are HTML attachments, but no HTML body");
  }
  const bool mixed = !other.empty();
  const bool alternative = !Text.empty() && !HTML.empty();
  const bool isRelated = !HTML.empty() && !related.empty();

  std::string body;
  std::optional<MultipartWriter> top;
  if (mixed || alternative || isRelated) top.emplace(body);

  HeaderMap headers = msgHeaders();
  if (mixed) {
    headers["Content-Type"] = {MultipartType("mixed", top->Boundary())};
  } else if (alternative) {
    headers["Content-Type"] = {MultipartType("alternative", top->Boundary())};
  } else if (isRelated) {
    headers["Content-Type"] = {MultipartType("related", top->Boundary())};
  } else if (!HTML.empty()) {
    headers["Content-Type"] = {"text/html; charset=UTF-8"};
    headers["Content-Transfer-Encoding"] = {"quoted-printable"};
  } else {
    headers["Content-Type"] = {"text/plain; charset=UTF-8"};
    headers["Content-Transfer-Encoding"] = {"quoted-printable"};
  }
  for (const auto& [name, values] : headers) {
    if (!ValidHeaderName(name)) throw base::Error(base::Sprintf("email: invalid header name %q", name));
  }

  if (!Text.empty() || !HTML.empty()) {
    MultipartWriter* level = top ? &*top : nullptr;
    std::optional<MultipartWriter> alt;
    if (mixed && alternative) {
      alt.emplace(body);
      top->CreatePart({{"Content-Type", {MultipartType("alternative", alt->Boundary())}}});
      level = &*alt;
    }
    if (!Text.empty()) writeMessage(body, (mixed || alternative) ? level : nullptr, "text/plain", Text);
    if (!HTML.empty()) {
      MultipartWriter* htmlLevel = level;
      std::optional<MultipartWriter> rel;
      if (!related.empty() && (mixed || alternative)) {
        rel.emplace(body);
        level->CreatePart({{"Content-Type", {MultipartType("related", rel->Boundary())}}});
        htmlLevel = &*rel;
      }
      writeMessage(body, (mixed || alternative || isRelated) ? htmlLevel : nullptr, "text/html",
                   HTML);
      for (Attachment* a : related) writeAttachment(body, *htmlLevel, *a);
      if (rel) rel->Close();
    }
    if (alt) alt->Close();
  }
  for (Attachment* a : other) writeAttachment(body, *top, *a);
  if (top) top->Close();

  std::string out = detail::headerToBytes(headers);
  out += "\r\n";
  out += body;
  return out;
}

namespace detail {

std::string base64Wrap(std::string_view content) {
  std::string out;
  out.reserve(content.size() / 57 * 78 + 80);
  for (size_t i = 0; i < content.size(); i += 57) {
    out += crypto::Base64Std(content.substr(i, 57));
    out += "\r\n";
  }
  return out;
}

std::string quotedPrintable(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(body.size() + body.size() / 20 + 8);
  std::string line;
  bool cr = false;
  auto flush = [&] {
    out += line;
    line.clear();
  };
  auto insertCRLF = [&] {
    line += "\r\n";
    flush();
  };
  auto softBreak = [&] {
    line += '=';
    insertCRLF();
  };
  auto encode = [&](unsigned char b) {
    if (kQPLineMax - 1 - line.size() < 3) softBreak();
    line += '=';
    line += kHex[b >> 4];
    line += kHex[b & 15];
  };
  auto checkLastByte = [&] {
    if (line.empty()) return;
    const auto b = static_cast<unsigned char>(line.back());
    if (b == ' ' || b == '\t') {
      line.pop_back();
      encode(b);
    }
  };
  for (char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n' || b == '\r') {
      if (cr && b == '\n') {
        cr = false;
        continue;
      }
      cr = b == '\r';
      checkLastByte();
      insertCRLF();
      continue;
    }
    if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t') {
      if (line.size() == kQPLineMax - 1) softBreak();
      line += c;
    } else {
      encode(b);
    }
    cr = false;
  }
  checkLastByte();
  flush();
  return out;
}

std::string generateMessageID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  uint64_t r = 0;
  do {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) throw base::Error("email: random source failed");
    r = 0;
    for (unsigned char b : raw) r = (r << 8) | b;
    r &= (uint64_t{1} << 63) - 1;
  } while (r == (uint64_t{1} << 63) - 1);
  char host[256] = {};
  std::string h = gethostname(host, sizeof host - 1) == 0 && host[0] != 0 ? host : "localhost.localdomain";
  return base::Sprintf("<%d.%d.%d@%s>", static_cast<int64_t>(ns), static_cast<int64_t>(getpid()),
                       static_cast<int64_t>(r), h);
}

std::string headerToBytes(const HeaderMap& h) {
  std::string out;
  for (const auto& [name, values] : h) {
    const bool verbatim = name == "Content-Type" || name == "Content-Disposition";
    const bool address = name == "From" || name == "To" || name == "Cc" || name == "Bcc";
    for (const std::string& v : values) {
      out += name;
      out += ": ";
      if (verbatim) {
        out += v;
      } else if (address) {
        out += AddressList(v);
      } else {
        out += QEncode(v);
      }
      out += "\r\n";
    }
  }
  return out;
}

std::string parseSender(const Email& e) {
  return ParseAddress(e.Sender.empty() ? e.From : e.Sender).Address;
}

}  // namespace detail

}  // namespace email
