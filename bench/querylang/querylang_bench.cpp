// The query language's scanner and parser, in tokens per second:
//   10,000 comparisons   a text of comparisons joined by "&&" and "||" in
//                        groups of 50, with negations, pairs in parentheses
//                        and sub-searches
//   200-level nesting    parentheses and sub-searches 200 deep, each level
//                        with a comparison
// Ours runs the scanner and the generated tables, first without the
// actions (check: nothing is built), then with them (parse: the request's
// JSON is built), against the bison-generated canonical LR(1) parser of the
// same rules reading the same scanner's tokens, without and with the same
// actions: the same work. "of bare" is bison's time over ours, target >= 0.8.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/search/query/lexer.h"
#include "api/search/query/oracle/oracle.h"
#include "api/search/query/parser.h"
#include "paired.h"

namespace querylang_bench {

using namespace vyro::search::query;

// Words and fields of a catalogue, drawn Zipf-like.
const char* const kFields[] = {"tag",  "id",    "year",  "name",  "type",
                               "pool", "title", "place", "maker", "text"};
const char* const kWords[] = {"oil",  "map",    "ink",  "photo", "print",
                              "vase", "silver", "Rome", "Paris", "letter"};
const char* const kOps[] = {"==", "=@", "!=", "=*", "=^", ">=", "<", "!@"};

template <size_t N>
const char* Zipf(std::mt19937& rng, const char* const (&list)[N]) {
  // Rank r with probability about 1/r.
  std::uniform_real_distribution<double> u(0, 1);
  const double x = std::pow(static_cast<double>(N) + 1, u(rng));
  return list[std::min(N - 1, static_cast<size_t>(x) - 1)];
}

std::string Comparison(std::mt19937& rng) {
  std::string s = Zipf(rng, kFields);
  const char* op = Zipf(rng, kOps);
  s += op;
  if (op[0] == '>' || op[0] == '<' || rng() % 3 == 0) {
    s += std::to_string(rng() % 100);
  } else {
    s += "\"";
    s += Zipf(rng, kWords);
    s += "\"";
  }
  return s;
}

// Groups of 50 in parentheses: a chain of joins nests as deep as it is
// long, and the parser refuses chains of more than about 2000.
std::string Comparisons(int n) {
  std::mt19937 rng(87);
  std::string t = "(";
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 50 == 0) {
      t += rng() % 3 == 0 ? ") || (" : ") && (";
    } else if (i > 0) {
      t += rng() % 3 == 0 ? " || " : " && ";
    }
    const unsigned shape = rng() % 10;
    if (shape == 0 && i + 1 < n) {  // a group of two
      t += "(" + Comparison(rng) + " || " + Comparison(rng) + ")";
      ++i;
    } else if (shape == 1) {
      t += "!" + Comparison(rng);
    } else if (shape == 2) {
      t += "maker==?(" + Comparison(rng) + ")";
    } else {
      t += Comparison(rng);
    }
  }
  return t + ")";
}

std::string Nesting(int levels) {
  std::mt19937 rng(7);
  std::string t;
  for (int i = 0; i < levels; ++i) t += Comparison(rng) + (i % 2 ? " && link==?(" : " || (");
  t += Comparison(rng);
  t.append(levels, ')');
  return t;
}

int64_t CountTokens(std::string_view text) {
  Lexer lx(text);
  int64_t n = 1;
  while (lx.Scan().Type != TokenType::End) ++n;
  return n;
}

}  // namespace querylang_bench

int main(int argc, char** argv) {
  using namespace querylang_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::Paired paired;
  static const std::string big = Comparisons(10000);
  static const std::string deep = Nesting(200);
  constexpr int kDeepRepeat = 100;
  const double bigTokens = static_cast<double>(CountTokens(big));
  const double deepTokens = static_cast<double>(CountTokens(deep)) * kDeepRepeat;
  std::printf("texts: %zu bytes, %.0f tokens; %zu bytes, %.0f tokens x %d\n", big.size(), bigTokens,
              deep.size(), deepTokens / kDeepRepeat, kDeepRepeat);

  const auto check = [](const std::string& text, int times) {
    return [&text, times] {
      Parser p;
      for (int i = 0; i < times; ++i) {
        Lexer lx(text);
        p.Check(lx);
      }
    };
  };
  const auto parse = [](const std::string& text, int times) {
    return [&text, times] {
      Parser p;
      for (int i = 0; i < times; ++i) {
        Lexer lx(text);
        benchmark::DoNotOptimize(p.Parse(lx));
      }
    };
  };
  const auto bison = [](const std::string& text, int times, bool build) {
    return [&text, times, build] {
      for (int i = 0; i < times; ++i) {
        Lexer lx(text);
        oracle::Result r = oracle::Run(lx, build);
        if (!r.Accepted) std::abort();
        benchmark::DoNotOptimize(r.Request);
      }
    };
  };
  paired.Add("10,000 comparisons: check", bigTokens, "tok", 0.8, check(big, 1),
             bison(big, 1, false));
  paired.Add("200-level nesting: check", deepTokens, "tok", 0.8, check(deep, kDeepRepeat),
             bison(deep, kDeepRepeat, false));
  paired.Add("10,000 comparisons: parse", bigTokens, "tok", 0.8, parse(big, 1),
             bison(big, 1, true));
  paired.Add("200-level nesting: parse", deepTokens, "tok", 0.8, parse(deep, kDeepRepeat),
             bison(deep, kDeepRepeat, true));
  paired.Run();
  for (const auto& f : paired.Figures()) {
    std::printf("%-40s ours %6.1f M tok/s, bison %6.1f M tok/s\n", f.label.c_str(),
                f.units / f.ours / 1e6, f.units / f.base / 1e6);
  }
  return 0;
}
