/*
 * Turns a query's terms into tagged excerpts of a document's source. ParseHighlight checks the
 * request's JSON and keeps top-level and per-field options apart; Highlight walks the mapping and
 * merges both for a matching text or keyword field through Resolve. Tokens then marks which tokens
 * of a value match, Fragments cuts that value into scored pieces, and Highlight ranks and trims
 * the pieces of all the field's values together.
 */
#include "searchdb/search/highlight.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <set>

#include "searchdb/analysis/analyzer.h"
#include "searchdb/base/error.h"
#include "searchdb/base/glob.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"
#include "searchdb/catalog/index.h"
#include "searchdb/search/values.h"

namespace searchdb::search {

namespace json = boost::json;
using catalog::Field;
using catalog::FieldType;

// An empty optional means the request did not give the option, which Resolve must tell apart from
// an explicit false or 0.
struct HighlightOptions {
  std::optional<std::string> preTag, postTag;
  std::optional<bool> html;
  std::optional<int64_t> fragmentSize, fragments;
  std::optional<bool> requireFieldMatch;
  std::optional<bool> byScore;
  std::optional<bool> vectors;  // the fast vector highlighter asked for
};

struct HighlightRequest {
  HighlightOptions global;
  // Kept in request order, since Highlight takes the first pattern that matches a field and
  // ignores later ones.
  std::vector<std::pair<std::string, HighlightOptions>> fields;  // pattern, options
};

namespace {

base::Error HighlightParsing(std::string reason) {
  return base::Error(400, "parsing_exception", std::move(reason));
}

// Accepts one text or a list, of which the tags after the first are ignored; an empty list is an
// error.
std::string FirstTag(const json::value& v, std::string_view key) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_array() && !v.get_array().empty()) return base::ScalarText(v.get_array()[0]);
  throw HighlightParsing("[highlight] [" + std::string(key) + "] must be a list of texts");
}

// Options common to the top level and each field; false for a key that is
// not one of them.
bool Option(HighlightOptions& o, std::string_view k, const json::value& v) {
  // GetInt and GetBool read a member of an object, so the bare value is wrapped under a made-up
  // key.
  json::object holder{{"v", v}};
  if (k == "pre_tags") {
    o.preTag = FirstTag(v, k);
  } else if (k == "post_tags") {
    o.postTag = FirstTag(v, k);
  } else if (k == "encoder") {
    std::string e = base::ScalarText(v);
    if (e != "html" && e != "default")
      throw base::NotSupported("the highlight encoder [" + e + "]");
    // "default" stores false rather than nothing, so a field can switch off html set at the top
    // level. "plain" and "none" below work the same way.
    o.html = e == "html";
  } else if (k == "type") {
    std::string t = base::ScalarText(v);
    if (t != "plain" && t != "fvh") throw base::NotSupported("the highlighter type [" + t + "]");
    o.vectors = t == "fvh";
  } else if (k == "fragment_size") {
    o.fragmentSize = base::GetInt(holder, "v", "fragment_size");
  } else if (k == "number_of_fragments") {
    o.fragments = base::GetInt(holder, "v", "number_of_fragments");
  } else if (k == "require_field_match") {
    o.requireFieldMatch = base::GetBool(holder, "v", "require_field_match");
  } else if (k == "order") {
    std::string t = base::ScalarText(v);
    if (t != "score" && t != "none") throw base::NotSupported("the highlight order [" + t + "]");
    o.byScore = t == "score";
  } else if (k == "fragmenter") {
    std::string t = base::ScalarText(v);
    if (t != "span") throw base::NotSupported("the fragmenter [" + t + "]");
  } else {
    return false;
  }
  return true;
}

// Accepts {"title": {}} as well as [{"title": {}}]. An unknown option inside a field is an error,
// not ignored.
void Fields(HighlightRequest& r, const json::value& v) {
  auto one = [&](std::string_view name, const json::value& opts) {
    HighlightOptions o;
    if (!opts.is_object())
      throw HighlightParsing("[highlight] field [" + std::string(name) + "] must be an object");
    for (const auto& kv : opts.get_object())
      if (!Option(o, kv.key(), kv.value()))
        throw base::NotSupported("the highlight option [" + std::string(kv.key()) + "]");
    r.fields.push_back({std::string(name), o});
  };
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) one(kv.key(), kv.value());
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (!e.is_object() || e.get_object().size() != 1)
        throw HighlightParsing("[highlight] [fields] entries must hold one field each");
      one(e.get_object().begin()->key(), e.get_object().begin()->value());
    }
  } else {
    throw HighlightParsing("[highlight] [fields] must be an object or an array");
  }
}

void Encode(std::string& out, std::u16string_view text, bool html) {
  std::string utf8 = base::Utf16ToUtf8(std::u16string(text));
  if (!html) {
    out += utf8;
    return;
  }
  // Escaping byte by byte works because no byte of a multi-byte UTF-8 character equals an ASCII
  // one. Callers append the tags outside Encode, so those stay markup.
  for (char c : utf8) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      case '/':
        out += "&#x2F;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// A token of one value. start and end are a half-open range of UTF-16 units in that value;
// position is what phrases are matched on.
struct Span {
  int32_t start, end;
  std::string term;
  int32_t position;
  bool tagged = false;
};

struct Fragment {
  std::string text;
  size_t order;  // place in the field's text
  size_t score;  // distinct tagged terms
};

struct Resolved {
  std::string pre = "<em>", post = "</em>";
  bool html = false;
  int64_t fragmentSize = 100, fragments = 5;
  bool requireFieldMatch = true, byScore = false, vectors = false;
};

// The field's option beats the top-level one, which beats the default: with a top-level
// fragment_size of 50, a field asking for 200 gets 200 and a field without the option gets 50.
Resolved Resolve(const HighlightOptions& g, const HighlightOptions& f) {
  Resolved r;
  auto pick = [](auto& into, const auto& a, const auto& b) {
    if (b)
      into = *b;
    else if (a)
      into = *a;
  };
  pick(r.pre, g.preTag, f.preTag);
  pick(r.post, g.postTag, f.postTag);
  pick(r.html, g.html, f.html);
  pick(r.fragmentSize, g.fragmentSize, f.fragmentSize);
  pick(r.fragments, g.fragments, f.fragments);
  pick(r.requireFieldMatch, g.requireFieldMatch, f.requireFieldMatch);
  pick(r.byScore, g.byScore, f.byScore);
  pick(r.vectors, g.vectors, f.vectors);
  return r;
}

// The value's tokens, tagged where the query's terms are.
std::vector<Span> Tokens(const Field& f, const std::u16string& text,
                         const HighlightTerms::Field& want) {
  std::vector<Span> spans;
  if (f.type == FieldType::kKeyword) {
    // A keyword is one token over the whole value. The normalized term is compared, but the
    // original text is shown, and a single token is never cut by Fragments.
    spans.push_back(
        {0, static_cast<int32_t>(text.size()), Normalized(f, base::Utf16ToUtf8(text)), 0});
  } else if (f.indexAnalyzer) {
    std::vector<std::u16string> one{text};
    for (const auto& t : f.indexAnalyzer->Analyze(one))
      spans.push_back({t.start, t.end, base::Utf16ToUtf8(t.term), t.position});
  }
  for (auto& s : spans) {
    s.tagged = want.terms.count(s.term) > 0;
    for (size_t i = 0; i < want.patterns.size() && !s.tagged; ++i)
      s.tagged = want.patterns[i](s.term);
  }
  // A phrase tags its terms only where they stand at their relative places.
  for (const auto& phrase : want.phrases) {
    if (phrase.empty()) continue;
    std::multimap<int32_t, size_t> at;
    for (size_t i = 0; i < spans.size(); ++i) at.insert({spans[i].position, i});
    for (size_t i = 0; i < spans.size(); ++i) {
      if (spans[i].term != phrase[0].first) continue;
      std::vector<size_t> hit{i};
      for (size_t k = 1; k < phrase.size(); ++k) {
        // Distance from the phrase's first word is what counts: with phrase positions 0 and 2, a
        // first word found at position 7 needs the second at 9.
        int32_t pos = spans[i].position + phrase[k].second - phrase[0].second;
        auto [b, e] = at.equal_range(pos);
        size_t found = SIZE_MAX;
        for (auto it = b; it != e; ++it)
          if (spans[it->second].term == phrase[k].first) found = it->second;
        // One missing word drops the whole attempt. Tags are set after this loop, so a partial
        // phrase leaves none behind.
        if (found == SIZE_MAX) {
          hit.clear();
          break;
        }
        hit.push_back(found);
      }
      for (size_t h : hit) spans[h].tagged = true;
    }
  }
  return spans;
}

// Cuts one value into fragments: a new one starts at the first token that
// ends beyond the next multiple of the fragment size.
void Fragments(const std::u16string& text, const std::vector<Span>& spans, const Resolved& r,
               std::vector<Fragment>& out) {
  auto render = [&](int32_t from, int32_t to, size_t firstSpan, size_t endSpan) {
    // out also holds the fragments of the field's earlier values, so order keeps rising from one
    // value to the next.
    Fragment f{"", out.size(), 0};
    std::set<std::string> distinct;
    int32_t at = from;
    for (size_t i = firstSpan; i < endSpan; ++i) {
      const Span& s = spans[i];
      // A tagged token that begins before the end of the last tagged one is skipped, so tags never
      // nest and no text repeats. Its term then adds nothing to the score.
      if (!s.tagged || s.start < at) continue;
      Encode(f.text, std::u16string_view(text).substr(at, s.start - at), r.html);
      f.text += r.pre;
      Encode(f.text, std::u16string_view(text).substr(s.start, s.end - s.start), r.html);
      f.text += r.post;
      at = s.end;
      distinct.insert(s.term);
    }
    Encode(f.text, std::u16string_view(text).substr(at, to - at), r.html);
    f.score = distinct.size();
    out.push_back(std::move(f));
  };
  auto size = static_cast<int32_t>(text.size());
  // Zero fragments asks for the whole value in one piece, whatever the fragment size.
  if (r.fragments == 0) {
    render(0, size, 0, spans.size());
    return;
  }
  int32_t from = 0;
  size_t first = 0;
  int64_t limit = r.fragmentSize;
  for (size_t i = 0; i < spans.size(); ++i) {
    // limit counts from the start of the value, not of the fragment. With size 100 and tokens at
    // 90-97 and 98-104, the second ends past 100, so the first fragment is 0-98, the next starts
    // at 98 and limit becomes 200. Testing i > first keeps a token longer than the size whole,
    // instead of cutting an empty piece before it.
    if (spans[i].end > limit && i > first) {
      render(from, spans[i].start, first, i);
      from = spans[i].start;
      first = i;
      while (limit < spans[i].end) limit += r.fragmentSize;
    }
  }
  render(from, size, first, spans.size());
}

}  // namespace

std::shared_ptr<const HighlightRequest> ParseHighlight(const json::value& v) {
  if (!v.is_object()) throw HighlightParsing("[highlight] must be an object");
  auto r = std::make_shared<HighlightRequest>();
  // Top-level options may follow "fields", as the two are merged later, in Highlight. An empty
  // "fields" passes and highlights nothing.
  bool haveFields = false;
  for (const auto& kv : v.get_object()) {
    if (kv.key() == "fields") {
      Fields(*r, kv.value());
      haveFields = true;
    } else if (!Option(r->global, kv.key(), kv.value())) {
      throw base::NotSupported("the highlight option [" + std::string(kv.key()) + "]");
    }
  }
  if (!haveFields) throw base::BadRequest("Highlighter requires at least one field");
  return r;
}

// The answer is keyed by field path. A field without a tagged fragment is left out rather than
// given an empty array; a return inside the callback skips just that field.
json::object Highlight(const HighlightRequest& request, const catalog::Index& index,
                       const HighlightTerms& terms, const json::object& source) {
  json::object out;
  HighlightTerms::Field all;  // for require_field_match false
  bool allBuilt = false;
  index.GetMapping().ForEach([&](const Field& f) {
    if (f.type != FieldType::kText && f.type != FieldType::kKeyword) return;
    if (out.contains(f.path)) return;
    const HighlightOptions* opts = nullptr;
    for (const auto& [pattern, o] : request.fields)
      if (base::Glob(pattern, f.path)) {
        opts = &o;
        break;
      }
    if (!opts) return;
    Resolved r = Resolve(request.global, *opts);
    // No field keeps term vectors, which that highlighter needs.
    if (r.vectors)
      throw base::BadRequest("the field [" + f.path +
                             "] should be indexed with term vector with position offsets to be "
                             "used with fast vector highlighter");
    const HighlightTerms::Field* want = nullptr;
    if (r.requireFieldMatch) {
      auto it = terms.fields.find(f.path);
      if (it == terms.fields.end()) return;
      want = &it->second;
    } else {
      // The terms of all fields are merged at the first field that needs them and reused for later
      // ones. want points into all or terms, which both outlive the walk.
      if (!allBuilt) {
        for (const auto& [_, w] : terms.fields) {
          all.terms.insert(w.terms.begin(), w.terms.end());
          all.patterns.insert(all.patterns.end(), w.patterns.begin(), w.patterns.end());
          all.phrases.insert(all.phrases.end(), w.phrases.begin(), w.phrases.end());
        }
        allBuilt = true;
      }
      want = &all;
    }
    std::string sourcePath = f.path;
    // A multi-field's text sits in the source under its parent: title.raw is read from title.
    if (f.multiField) sourcePath = sourcePath.substr(0, sourcePath.rfind('.'));
    std::vector<const json::value*> values;
    CollectValues(source, sourcePath, false, values);
    std::vector<Fragment> frags;
    for (const auto* v : values) {
      std::string t = base::ScalarText(*v);
      if (f.type == FieldType::kKeyword && f.ignoreAbove &&
          static_cast<int64_t>(t.size()) > *f.ignoreAbove)
        continue;
      std::u16string text = base::Utf8ToUtf16(t);
      auto spans = Tokens(f, text, *want);
      if (std::none_of(spans.begin(), spans.end(), [](const Span& s) { return s.tagged; }))
        continue;
      Fragments(text, spans, r, frags);
    }
    // A value with a tagged token can still give fragments without one; they must go before the
    // trim, or they could fill the answer when few fragments match.
    std::erase_if(frags, [](const Fragment& x) { return x.score == 0; });
    if (frags.empty()) return;
    // Ranking comes first even when the answer is in text order, so that the trim keeps the best.
    // For scores 1, 2, 3 and two fragments wanted, the third and second survive; byScore gives
    // them in that order, otherwise the sort below puts the second first. Equal scores keep text
    // order, so the earlier one survives.
    std::stable_sort(frags.begin(), frags.end(),
                     [](const Fragment& a, const Fragment& b) { return a.score > b.score; });
    if (r.fragments > 0 && frags.size() > static_cast<size_t>(r.fragments))
      frags.resize(static_cast<size_t>(r.fragments));
    if (!r.byScore)
      std::sort(frags.begin(), frags.end(),
                [](const Fragment& a, const Fragment& b) { return a.order < b.order; });
    json::array a;
    for (auto& x : frags) a.push_back(json::string(x.text));
    out[f.path] = std::move(a);
  });
  return out;
}

}  // namespace searchdb::search
