// searchdb analysis: ICU collation sort keys for icu_collation_keyword
// fields.
//
// A Collation is built from the field's mapping parameters and is immutable;
// SortKey may be called from any number of threads. Byte-wise order of the
// keys is the collation order of the texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace boost::json {
class object;
}

namespace searchdb::analysis {

class Collation {
 public:
  // The parameters of an icu_collation_keyword mapping: language, country,
  // variant, strength, decomposition, alternate, case_level, case_first,
  // numeric, variable_top, hiragana_quaternary_mode, rules. A bad value
  // throws base::Error 400.
  static std::shared_ptr<const Collation> FromMapping(const boost::json::object& params);
  ~Collation();

  // The sort key of a UTF-8 text, without its terminating zero.
  std::string SortKey(std::string_view utf8) const;

 private:
  struct Impl;
  explicit Collation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace searchdb::analysis
