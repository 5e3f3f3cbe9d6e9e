#include "json/exact_parser.h"

#include <charconv>
#include <string>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace json::detail {

namespace {

using boost::json::string_view;
using boost::system::error_code;

// Builds the document as Boost.JSON's own parser does, except for doubles.
struct Handler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  // The leading pieces of a number split over several writes.
  std::string number;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    st.push_double(ExactDouble(text, d));
    number.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

double ExactDouble(std::string_view text, double parsed) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // Out of range (overflow, or a non-zero value below the smallest
  // subnormal) keeps the parser's infinity or zero.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return parsed;
  return d;
}

struct ExactParser::Impl {
  explicit Impl(const boost::json::parse_options& options) : parser(options) {
    parser.handler().st.reset();
  }
  boost::json::basic_parser<Handler> parser;
};

ExactParser::ExactParser(const boost::json::parse_options& options)
    : impl_(std::make_unique<Impl>(options)) {}

ExactParser::~ExactParser() = default;

size_t ExactParser::WriteSome(bool more, const char* data, size_t size, error_code& ec) {
  return impl_->parser.write_some(more, data, size, ec);
}

bool ExactParser::Done() const { return impl_->parser.done(); }

boost::json::value ExactParser::Release() { return impl_->parser.handler().st.release(); }

}  // namespace json::detail
