/*
 * Names a content type by comparing the leading bytes with fixed signatures, the first match
 * deciding. DetectContentType cuts its input to 512 bytes, tries HTML and XML after leading white
 * space, then tries the other signatures at byte 0, and last tells text from binary. The match
 * helpers keep no state and work on views of the caller's bytes. FileMimeType only supplies the
 * start of a file to the same function, so both entry points give the same answers.
 */
#include "mime/sniff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "base/filepath.h"

namespace mime {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// A byte that marks binary data.
bool IsBinary(unsigned char b) {
  // Tab, line feed, form feed, carriage return and 0x1b fall outside these ranges and count as
  // text, as does every byte from 0x20 up.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

using S = std::string_view;

// The HTML tags that open a document (matched without case after white
// space, followed by a blank or ">").
constexpr S kHtmlTags[] = {"<!DOCTYPE HTML",
                           "<HTML",
                           "<HEAD",
                           "<SCRIPT",
                           "<IFRAME",
                           "<H1",
                           "<DIV",
                           "<FONT",
                           "<TABLE",
                           "<A",
                           "<STYLE",
                           "<TITLE",
                           "<B",
                           "<BODY",
                           "<BR",
                           "<P",
                           "<!--"};

// A signature with free positions. Both views must have the same length, and a position with a
// zero mask byte needs a zero in the pattern, or it could never match.
struct Masked {
  S mask;
  S pat;
  bool skipWS;
  const char* type;
};

struct Exact {
  S sig;
  const char* type;
};

// One byte beyond the tag is required, so "<b" at the very end of the data does not match.
// Clearing bit 0x20 turns "h" (0x68) into "H" (0x48); this is done only where the tag has a
// letter, so "<", "!" and digits must match exactly. The closing check keeps "<pre>" from passing
// as "<P".
bool MatchHtml(S data, S tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    if (b >= 'A' && b <= 'Z') d &= 0xdf;
    if (b != d) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Compares (data AND mask) with the pattern byte by byte. A zero mask byte accepts any value, but
// the byte must still be present, since the length check covers the whole pattern.
bool MatchMasked(S data, const Masked& m) {
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i])) {
      return false;
    }
  }
  return true;
}

// The first four bytes are the box size, big-endian, and the brands are four bytes each from
// offset 8. With size 0x18 (24) the loop looks at offsets 8, 16 and 20, and one brand starting
// with "mp4" is enough.
bool MatchMp4(S data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The whole box must lie within the data, which keeps every brand lookup in range. As the caller
  // has cut the data to 512 bytes, a larger box is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;
  // When the data is all white space this is an empty view. Only the HTML, XML and binary checks
  // use it, so a blank before "%PDF-" prevents the PDF match.
  S afterWS = data.substr(firstNonWS);

  for (S tag : kHtmlTags) {
    if (MatchHtml(afterWS, tag)) return "text/html; charset=utf-8";
  }
  static const Masked kXml{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"};
  if (MatchMasked(afterWS, kXml)) return kXml.type;

  static const Exact kDocs[] = {{"%PDF-"sv, "application/pdf"},
                                {"%!PS-Adobe-"sv, "application/postscript"}};
  for (const auto& e : kDocs) {
    if (data.starts_with(e.sig)) return e.type;
  }

  // These must precede the binary check, because UTF-16 text such as FF FE 68 00 contains zero
  // bytes. The patterns are four bytes long, so a bare EF BB BF matches none of them and ends at
  // the text default.
  static const Masked kBoms[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
  };
  for (const auto& m : kBoms) {
    if (MatchMasked(data, m)) return m.type;
  }

  static const Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& e : kImages) {
    if (data.starts_with(e.sig)) return e.type;
  }
  static const Masked kWebp{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                            "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"};
  if (MatchMasked(data, kWebp)) return kWebp.type;
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  // RIFF files share their first four bytes and differ at offset 8; the size between them is
  // masked out. Literals are split before "AIFF" and "AVI " because a hex escape would absorb the
  // "A". The sv suffix keeps the embedded zero bytes in the length.
  static const Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       false, "audio/wave"},
  };
  for (const auto& m : kMedia) {
    if (MatchMasked(data, m)) return m.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // 34 bytes of anything, then the magic number.
  static const std::string kEotMask = std::string(34, '\0').append("\xFF\xFF");
  // The strings are static because Masked holds only views of them. A match needs at least 36
  // bytes: 34 free ones and the two letters.
  static const std::string kEotPat = std::string(34, '\0').append("LP");
  if (MatchMasked(data, Masked{kEotMask, kEotPat, false, nullptr})) {
    return "application/vnd.ms-fontobject";
  }
  static const Exact kOther[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kOther) {
    if (data.starts_with(e.sig)) return e.type;
  }

  // The skipped white space holds no binary byte, so starting after it changes nothing. Empty
  // input passes the loop and is reported as text.
  for (char c : afterWS) {
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Makes one successful read, retried only when a signal interrupts it, so a short read is sniffed
// as it is. Nothing throws between open and close, so the descriptor is released on each path.
std::string FileMimeType(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::PathError("open", path, errno);
  char buf[kSniffLen];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the read's error is saved first.
  int err = errno;
  ::close(fd);
  if (n < 0) throw base::PathError("read", path, err);
  if (n == 0) throw base::Error("EOF");
  return DetectContentType(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace mime
