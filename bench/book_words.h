// Benchmark support: the book texts of the end-to-end benchmark, which the
// engine's own object-search benchmark draws again word for word. A fixed
// vocabulary of kVocabulary distinct lower-case words of 3 to 10 letters
// (rank 0 the most frequent), and word ranks drawn from it by Zipf (s = 1).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vyro::bench {

constexpr int kVocabulary = 50000;

inline const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::mt19937_64 rng(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    while (out.size() < static_cast<size_t>(kVocabulary)) {
      std::string w;
      const int n = 3 + static_cast<int>(rng() % 8);
      for (int i = 0; i < n; ++i) w += letters[rng() % letters.size()];
      if (seen.insert(w).second) out.push_back(w);
    }
    return out;
  }();
  return words;
}

// Draws of one seed: each word takes one uniform draw, so the same seed
// gives the same words however the caller groups them.
class Zipf {
 public:
  explicit Zipf(uint64_t seed) : rng_(seed) {
    static const std::vector<double> cdf = [] {
      std::vector<double> c;
      double sum = 0;
      for (int k = 1; k <= kVocabulary; ++k) c.push_back(sum += 1.0 / k);
      for (double& x : c) x /= sum;
      return c;
    }();
    cdf_ = &cdf;
  }
  const std::string& Word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    const size_t r = std::lower_bound(cdf_->begin(), cdf_->end(), u) - cdf_->begin();
    return Words()[std::min(r, Words().size() - 1)];
  }
  std::vector<std::string> Draw(int words) {
    std::vector<std::string> out;
    for (int i = 0; i < words; ++i) out.push_back(Word());
    return out;
  }
  // Words separated by single spaces.
  std::string Text(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += (i ? " " : "") + Word();
    return out;
  }
  uint64_t Next() { return rng_(); }

 private:
  const std::vector<double>* cdf_;
  std::mt19937_64 rng_;
};

}  // namespace vyro::bench
