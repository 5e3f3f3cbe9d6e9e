// datasize: byte counts that read from and write as text with units
// ("10MB", "512 kilobytes"), for size settings and size parameters.
//
// Units are powers of 1024. String writes the exact count in its largest
// dividing unit; HumanReadable rounds for people. JSON carries the text
// form and reads texts or numbers. A ByteSize is a plain value.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace datasize {

inline constexpr uint64_t B = 1;
inline constexpr uint64_t KB = B << 10;
inline constexpr uint64_t MB = KB << 10;
inline constexpr uint64_t GB = MB << 10;
inline constexpr uint64_t TB = GB << 10;
inline constexpr uint64_t PB = TB << 10;
inline constexpr uint64_t EB = PB << 10;

class ByteSize {
 public:
  constexpr ByteSize() = default;
  constexpr explicit ByteSize(uint64_t bytes) : bytes_(bytes) {}

  constexpr uint64_t Bytes() const { return bytes_; }
  // The count in the unit: whole units plus the remainder as a fraction.
  double KBytes() const;
  double MBytes() const;
  double GBytes() const;
  double TBytes() const;
  double PBytes() const;
  double EBytes() const;

  // "0B", "1536B", "2KB", "10MB", "1EB".
  std::string String() const;
  // "1024 B", "1.0 KB", "1.5 GB": one decimal in the largest unit that the
  // count exceeds.
  std::string HumanReadable() const;
  std::string HR() const { return HumanReadable(); }

  std::string MarshalText() const { return String(); }
  // Reads digits and a unit ("10MB", "10 mb", "10 Megabytes", "10m"). On
  // failure sets the count (0 for a syntax error, 2^64 - 1 for a range error)
  // and throws base::NumError for the operation "UnmarshalText".
  void UnmarshalText(std::string_view text);
  // Reads one JSON value: a string as UnmarshalText, a number (truncated
  // toward zero). Throws the parser's error for malformed JSON and "Unable to
  // unmarshal \"<raw>\" to datasize.ByteSize" for other values and for
  // negative numbers or numbers of 2^64 and more.
  void UnmarshalJSON(std::string_view raw);

  friend constexpr auto operator<=>(ByteSize, ByteSize) = default;

 private:
  uint64_t bytes_ = 0;
};

// Boost.JSON conversions: the text form out, a string or number in.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const ByteSize& b);
ByteSize tag_invoke(const boost::json::value_to_tag<ByteSize>&, const boost::json::value& v);

}  // namespace datasize
