/*
 * Runs the signature table over short byte strings, one for each kind of rule, then checks the
 * file entry point on sample files and on its two failures, an empty file and a missing one.
 */
#include "mime/sniff.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/test_support.h"

namespace mime {
namespace {

const std::filesystem::path kSniffData = std::filesystem::path(VYRO_SOURCE_DIR) / "lib/mime/testdata";

TEST(MimeSniff, Signatures) {
  using namespace std::string_literals;
  // The data is a std::string, and literals with zero bytes carry the s suffix, since a plain
  // literal would end at the first zero. The MP4 case declares a box of 0x18, exactly its 24
  // bytes. In the last case the zero byte stands at index 600, beyond the 512 that count, so the
  // result stays text.
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a listed tag
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFF\xFE\x00\x00"s, "text/plain; charset=utf-16le"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"wOF2", "font/woff2"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"bin\x00\x01"s, "application/octet-stream"},
      {std::string(600, 'a') + "\x00"s, "text/plain; charset=utf-8"},  // past 512 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(MimeSniff, FileMimeType) {
  EXPECT_EQ(FileMimeType((kSniffData / "ten.txt").string()), "text/plain; charset=utf-8");
  EXPECT_EQ(FileMimeType((kSniffData / "pixel.png").string()), "image/png");
  base::test::TempDir dir;
  base::test::WriteFile(dir.path() / "empty", "");
  // The message is checked as well as the type, because an open or read failure may also arrive as
  // base::Error. ADD_FAILURE is reached only if nothing was thrown.
  try {
    FileMimeType((dir.path() / "empty").string());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "EOF");
  }
  EXPECT_THROW(FileMimeType((dir.path() / "missing").string()), base::Error);
}

}  // namespace
}  // namespace mime
