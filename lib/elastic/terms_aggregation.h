// The terms aggregation: the most frequent values of one field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "elastic/interfaces.h"

namespace elastic {

// Only the options that are set are written:
// {"terms": {"field": ..., "size": ...}}.
class TermsAggregation : public Aggregation {
 public:
  explicit TermsAggregation(std::string field) : field_(std::move(field)) {}
  TermsAggregation& Size(int64_t size) {
    size_ = size;
    return *this;
  }
  boost::json::value Source() const override;

 private:
  std::string field_;
  std::optional<int64_t> size_;
};

inline std::shared_ptr<TermsAggregation> NewTermsAggregation(std::string field) {
  return std::make_shared<TermsAggregation>(std::move(field));
}

}  // namespace elastic
