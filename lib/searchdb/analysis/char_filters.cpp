// Char filters: mapping.
#include <boost/json.hpp>
#include <map>

#include "searchdb/analysis/components.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"

namespace searchdb::analysis {

// Points pair an output offset with the total shift from there on, and must arrive in ascending
// order because Correct searches them by bisection. Two deletions in a row produce the same output
// offset twice; the later total then replaces the earlier one.
void OffsetMap::Add(int32_t at, int32_t diff) {
  if (!points_.empty() && points_.back().first == at) {
    points_.back().second = diff;
  } else {
    points_.emplace_back(at, diff);
  }
}

// Applies the last point at or before the offset; offsets ahead of the first point did not move.
// With the single point (1, 2), offset 0 stays 0 and offset 1 becomes 3.
int32_t OffsetMap::Correct(int32_t offset) const {
  auto it = std::upper_bound(points_.begin(), points_.end(), offset,
                             [](int32_t off, const auto& p) { return off < p.first; });
  if (it == points_.begin()) return offset;
  return offset + std::prev(it)->second;
}

namespace detail {

namespace json = boost::json;

namespace {

std::u16string Unescape(std::string_view s, std::string_view rule) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // Moves on to the escaped character; a backslash that ends the text has none and is refused.
    if (++i >= s.size())
      throw base::BadRequest("Invalid mapping rule : [" + std::string(rule) + "]");
    switch (s[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        // Near the end of the text substr returns fewer than four characters, which the size check
        // refuses. The digit check is needed because stoul alone would accept a sign, leading
        // blanks or a 0x prefix.
        std::string hex(s.substr(i + 1, 4));
        if (hex.size() != 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          throw base::BadRequest("Invalid mapping rule : [" + std::string(rule) + "]");
        auto c = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
        base::AppendUtf8(out, c);
        i += 4;
        break;
      }
      default:
        out.push_back(s[i]);
    }
  }
  return base::Utf8ToUtf16(out);
}

// Replaces the longest key that matches at each position by its value.
class MappingCharFilter : public CharFilter {
 public:
  explicit MappingCharFilter(std::map<std::u16string, std::u16string> rules)
      : rules_(std::move(rules)) {
    for (const auto& [k, _] : rules_) maxKey_ = std::max(maxKey_, k.size());
  }
  void Filter(std::u16string& text, OffsetMap& map) const override {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      const std::pair<const std::u16string, std::u16string>* best = nullptr;
      // Lengths are tried from long to short, so the first hit is the longest key. No key is
      // longer than maxKey_, which bounds the lookups at each position.
      for (size_t len = std::min(maxKey_, text.size() - i); len > 0; --len) {
        auto it = rules_.find(text.substr(i, len));
        if (it != rules_.end()) {
          best = &*it;
          break;
        }
      }
      if (!best) {
        out.push_back(text[i++]);
        continue;
      }
      auto inLen = static_cast<int32_t>(best->first.size());
      auto outLen = static_cast<int32_t>(best->second.size());
      auto at = static_cast<int32_t>(out.size());
      out += best->second;
      // Correct reads a single point, so each new point has to carry the shift accumulated so far
      // plus its own.
      int32_t prev = map.LastDiff();
      // Replacing "abc" by "x" at output 0 adds (1, 2): the end of "x" maps to 3. Replacing "a" by
      // "xyz" adds (1, -1) and (2, -2): offsets 1 and 2 map to 0, and 3 maps to 1. Equal lengths
      // need no point.
      if (outLen < inLen) {
        map.Add(at + outLen, prev + inLen - outLen);
      } else if (outLen > inLen) {
        for (int32_t k = 0; k < outLen - inLen; ++k) map.Add(at + inLen + k, prev - k - 1);
      }
      i += best->first.size();
    }
    text.swap(out);
  }

 private:
  std::map<std::u16string, std::u16string> rules_;
  size_t maxKey_ = 0;
};

}  // namespace

std::shared_ptr<const CharFilter> MakeCharFilter(std::string_view type, const json::object& p,
                                                 std::string_view name) {
  if (type == "mapping") {
    if (p.contains("mappings_path")) throw base::NotSupported("[mappings_path]");
    auto rules = base::GetStringList(p, "mappings", "mappings");
    if (!rules)
      throw base::BadRequest(
          "mapping requires either `mappings` or `mappings_path` to be configured");
    std::map<std::u16string, std::u16string> m;
    for (const auto& r : *rules) {
      // The first arrow splits the rule, so "a=>b=>c" maps "a" to "b=>c".
      size_t arrow = r.find("=>");
      if (arrow == std::string::npos) throw base::BadRequest("Invalid Mapping Rule : [" + r + "]");
      auto trim = [](std::string_view s) {
        size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
        return b == std::string_view::npos ? std::string_view() : s.substr(b, e - b + 1);
      };
      std::u16string key = Unescape(trim(std::string_view(r).substr(0, arrow)), r);
      if (key.empty()) throw base::BadRequest("Invalid Mapping Rule : [" + r + "]");
      // A repeated key takes the value of its last rule. An empty value is allowed and deletes the
      // key from the text.
      m[key] = Unescape(trim(std::string_view(r).substr(arrow + 2)), r);
    }
    (void)name;
    return std::make_shared<MappingCharFilter>(std::move(m));
  }
  if (type == "html_strip" || type == "pattern_replace" || type == "icu_normalizer")
    throw base::NotSupported("char filter type [" + std::string(type) + "]");
  return nullptr;
}

}  // namespace detail
}  // namespace searchdb::analysis
