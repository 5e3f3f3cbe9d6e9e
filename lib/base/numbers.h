// base numbers: integers read from texts and taken from floats, and byte
// counts for people.
//
// The parsers report failures as NumError (operation, input, reason), whose
// text reads `<operation>: parsing "<input>": <reason>`. All functions are
// pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class NumError : public ErrorBase<NumError> {
 public:
  enum class Reason { kSyntax, kRange, kOther };

  // `otherText` is the reason's text for Reason::kOther.
  NumError(std::string func, std::string num, Reason reason, std::string otherText = {});

  std::string Message() const override;
  const std::string& Func() const { return func_; }
  const std::string& Num() const { return num_; }
  Reason GetReason() const { return reason_; }
  // "invalid syntax", "value out of range" or the other text.
  std::string ReasonText() const;

 private:
  std::string func_;
  std::string num_;
  Reason reason_;
  std::string otherText_;
};

// Reads a signed decimal 64-bit integer: an optional sign and digits only.
// Returns nothing on success, else the failure; a number beyond the range
// leaves the largest or smallest value in `out` and gives kRange; a syntax
// failure leaves 0.
std::optional<NumError::Reason> TryParseInt(std::string_view text, int64_t& out);
// The same, throwing NumError("ParseInt", text, ...) on failure.
int64_t ParseInt(std::string_view text);

// A request parameter as integer: the empty text, "0", a text that does not
// read as an integer and a value of 0 give `def`; a number beyond the 64-bit
// range gives the largest or smallest value.
int64_t GetInt(std::string_view text, int64_t def);

// Reads a decimal number as written in JSON (sign, digits, fraction,
// exponent), truncates it toward zero and returns the lowest 64 bits of its
// magnitude with the sign applied: "12.9" gives 12, "-1e3" gives -1000.
// Throws NumError("ParseInt64", ...) when the text is no such number.
int64_t ParseInt64(std::string_view text);

// The integer of a float without fractional part that fits in 64 bits, else
// nothing (also for not-a-number and the infinities).
std::optional<int64_t> Int64RefFromFloat64(double x);

// The integer of a float without fractional part; throws "Float has
// fractional part" otherwise (also for not-a-number and the infinities) and
// "Float out of range" for a whole number beyond the 64-bit range.
int64_t Float64ToInt64(double x);

// A byte count for people, in powers of 1000: "999 B", "1.0 kB", "1.5 MB".
std::string HumanByteSize(uint64_t n);

}  // namespace base
