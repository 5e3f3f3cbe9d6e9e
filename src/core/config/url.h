// config URLs: a URL setting that the loader has parsed, kept as its text.
//
// Code that works on the parts of such a URL parses the text in its own .cpp
// file; the value only guarantees that the text parses.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vyro::config {

class URL {
 public:
  // The URL reference in the text; throws base::Error "parse %q: <reason>"
  // when it does not parse.
  static URL Parse(std::string_view text);

  const std::string& String() const { return text_; }

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vyro::config
