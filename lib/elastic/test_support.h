// Test helpers of the builders: SameJson (golden_test.h), children of each
// interface that fail or write a given value, and the message of a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "elastic/golden_test.h"
#include "elastic/interfaces.h"

namespace elastic {

// A child that fails with the given message.
class FailingQuery : public Query {
 public:
  explicit FailingQuery(std::string message = "child failed") : message_(std::move(message)) {}
  boost::json::value Source() const override { throw base::Error(message_); }

 private:
  std::string message_;
};

// A rescorer or suggester that writes its settings object as given, or
// fails when it has none.
class FakeRescorer : public Rescorer {
 public:
  explicit FakeRescorer(std::string name, std::optional<boost::json::value> value)
      : name_(std::move(name)), value_(std::move(value)) {}
  std::string Name() const override { return name_; }
  boost::json::value Source() const override {
    if (!value_) throw base::Error("rescorer failed");
    return *value_;
  }

 private:
  std::string name_;
  std::optional<boost::json::value> value_;
};

class FakeSuggester : public Suggester {
 public:
  FakeSuggester(std::string name, boost::json::value value)
      : name_(std::move(name)), value_(std::move(value)) {}
  std::string Name() const override { return name_; }
  boost::json::value Source(bool includeName) const override {
    if (!includeName) return value_;
    return boost::json::object{{name_, value_}};
  }

 private:
  std::string name_;
  boost::json::value value_;
};

// The message of what fn throws; empty when it throws nothing.
template <class Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Message();
  }
  return {};
}

}  // namespace elastic
