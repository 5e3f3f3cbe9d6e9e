// searchdb search: Lucene-syntax regular expressions over whole terms, as
// aggregations' include patterns take them.
//
// Syntax: literals and `\` escapes, `.`, `[...]` and `[^...]` classes with
// ranges, `( )`, `|`, postfix `* + ? {n} {n,} {n,m}`, and the operators
// `&` (intersection), `~` (complement, prefix), `@` (any text), `#` (the
// empty language), `"..."` (a literal text) and `<n-m>` (a decimal number
// in the interval). A pattern matches a term only as a whole. Compile
// throws base::Error 400 for a malformed pattern; a compiled Regexp is
// immutable and may be used from any thread.
#pragma once

#include <memory>
#include <string_view>

namespace searchdb::search {

class Regexp {
 public:
  static Regexp Compile(std::string_view pattern);
  ~Regexp();
  Regexp(Regexp&&) noexcept;
  Regexp& operator=(Regexp&&) noexcept;
  bool Matches(std::string_view text) const;

  struct Node;

 private:
  Regexp();
  std::shared_ptr<const Node> root_;
};

}  // namespace searchdb::search
