// Test helpers of the builders' case tables: each case builds a builder
// and names the value written by hand from the DSL reference.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elastic/test_support.h"

namespace elastic {

template <class Ptr>
struct SourceCase {
  std::string name;
  std::function<Ptr()> build;
  std::string want;
};

// Each case's value, twice: Source only reads its builder.
template <class Ptr>
void ExpectSources(const std::vector<SourceCase<Ptr>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ptr b = c.build();
    EXPECT_TRUE(SameJson(b->Source(), c.want));
    EXPECT_TRUE(SameJson(b->Source(), c.want));
  }
}

// The builder after one setup call, for cases of one expression.
template <class B, class F>
std::shared_ptr<B> Configured(std::shared_ptr<B> builder, F setup) {
  setup(*builder);
  return builder;
}

}  // namespace elastic
