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
  // What building the document holds at most so far (an estimate from
  // above: the value stack is counted and never given back), against the
  // bound that the text fed so far allows.
  std::size_t held = 0;
  std::size_t fed = 0;
  bool overBudget = false;
  std::size_t charsHeld = 0;  // of the string or key being assembled

  // Out of line: the parser recurses once per nesting level through the
  // callbacks, and what they inline adds to every level's stack frame.
  [[gnu::noinline]] bool Hold(std::size_t n, error_code& ec) {
    held += n;
    if (held <= kMemoryBase + kMemoryPerByte * fed) return true;
    overBudget = true;
    ec = boost::json::error::exception;
    return false;
  }
  bool HoldValue(error_code& ec) { return Hold(sizeof(boost::json::value), ec); }
  [[gnu::noinline]] bool HoldString(std::size_t tail, error_code& ec) {
    std::size_t len = charsHeld + tail;
    charsHeld = 0;
    // The characters sit on the stack, then in the string (when longer than
    // fits into the value itself).
    return Hold(sizeof(boost::json::value) + 2 * len + 16, ec);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code& ec) {
    if (!Hold(n * (sizeof(boost::json::key_value_pair) + 2 * sizeof(std::uint32_t)) +
                  sizeof(boost::json::value),
              ec)) {
      return false;
    }
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code& ec) {
    if (!Hold((n + 1) * sizeof(boost::json::value), ec)) return false;
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    charsHeld += s.size();
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (!HoldString(s.size(), ec)) return false;
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    charsHeld += s.size();
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (!HoldString(s.size(), ec)) return false;
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code& ec) {
    if (!HoldValue(ec)) return false;
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
    if (!HoldValue(ec)) return false;
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    if (!HoldValue(ec)) return false;
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    st.push_double(ExactDouble(text, d));
    number.clear();
    return true;
  }
  bool on_bool(bool b, error_code& ec) {
    if (!HoldValue(ec)) return false;
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code& ec) {
    if (!HoldValue(ec)) return false;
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
  impl_->parser.handler().fed += size;
  return impl_->parser.write_some(more, data, size, ec);
}

bool ExactParser::OverBudget() const { return impl_->parser.handler().overBudget; }

bool ExactParser::Done() const { return impl_->parser.done(); }

boost::json::value ExactParser::Release() { return impl_->parser.handler().st.release(); }

}  // namespace json::detail
