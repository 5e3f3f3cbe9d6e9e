// Test helper: a builder's value against a body written by hand from the
// query DSL reference, compared as parsed JSON (key order free, list order
// kept). Both sides go through the client's encoding first, so that a
// double 0 and the literal 0 compare equal as they do on the wire.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "json/json.h"

namespace elastic {

inline ::testing::AssertionResult SameJson(const boost::json::value& got, std::string_view want) {
  const std::string text = json::Write(got);
  boost::json::error_code ec;
  boost::json::value expected = boost::json::parse(want, ec);
  if (ec) return ::testing::AssertionFailure() << "golden is no JSON: " << want;
  if (boost::json::parse(text) == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << text << "\nwant " << json::Write(expected);
}

}  // namespace elastic
