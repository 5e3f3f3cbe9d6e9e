// Test helper: a search answer of lib/elastic/testdata, decoded. The files
// hold answers of the embedded engine (hits, inner_hits, pit, total_gte,
// aggregations) and answers written from the Elasticsearch 7 reference for
// what it does not produce.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "elastic/search_result.h"

namespace elastic {

inline SearchResult Answer(const std::string& name) {
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/lib/elastic/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return SearchResult::FromJson(text.str());
}

}  // namespace elastic
