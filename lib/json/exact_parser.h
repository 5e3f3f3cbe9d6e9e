// json internals: the Boost.JSON parser with doubles read correctly rounded.
//
// Boost.JSON 1.81 builds doubles by its own arithmetic, which misses the
// nearest value for about one number in ten; this parser hands the number's
// text to std::from_chars instead, so that every double written in its
// shortest form reads back equal. Integers are read as Boost.JSON reads them.
// What building a document may hold is bounded by the text fed so far
// (kMemoryBase plus kMemoryPerByte per byte), so that no text, however
// shaped, makes the parser hold far more than the text itself; past the
// bound the write fails and OverBudget() is true. One parser reads one
// document; it is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/system/error_code.hpp>

namespace json::detail {

inline constexpr std::size_t kMemoryBase = std::size_t{1} << 20;
inline constexpr std::size_t kMemoryPerByte = 32;

class ExactParser {
 public:
  explicit ExactParser(const boost::json::parse_options& options);
  ~ExactParser();
  ExactParser(const ExactParser&) = delete;
  ExactParser& operator=(const ExactParser&) = delete;

  // As boost::json::basic_parser::write_some: more is false for the last
  // piece of the text; returns the bytes consumed.
  size_t WriteSome(bool more, const char* data, size_t size, boost::system::error_code& ec);
  bool Done() const;
  // Whether the last write failed for the memory bound.
  bool OverBudget() const;
  // The document; valid once Done().
  boost::json::value Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The double that text (a JSON number) stands for, correctly rounded; parsed
// when text is out of the double range.
double ExactDouble(std::string_view text, double parsed);

}  // namespace json::detail
