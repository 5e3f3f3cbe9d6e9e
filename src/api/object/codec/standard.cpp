/*
 * Computes the standard display of an object, up to three levels of text per language, and writes
 * it as JSON, XML, CSV or index chunks. ComputeStandard crawls the object's values through a mask;
 * Walk appends a piece of text per value to a Standard, in the slot of its level and language, and
 * follows loaded links by calling ComputeStandard again. ObjectToApi then joins the pieces through
 * InfoMap and Render into a StandardApi, which the delivery functions below read. Languages must
 * be set before the crawl, and the object and language list must stay alive until the pieces are
 * rendered.
 */
#include "api/object/codec/standard.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/json.hpp>

#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/crawl.h"
#include "api/object/model/object.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/xml_attr.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "csvwriter/csvwriter.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

struct FormatRow {
  // The format name as a field's StandardFormat gives it.
  std::string_view key;
  // With an End, the two strings enclose the value; without one, Start is the separator that
  // follows the value.
  StandardFormatChars chars;
};

// Built once, read from any thread afterwards.
const std::array<FormatRow, 10>& FormatTable() {
  static const std::array<FormatRow, 10> table{{
      {"comma", {", ", {}}},
      {"space", {" ", {}}},
      {"colon", {": ", {}}},
      {"semicolon", {"; ", {}}},
      {"newline", {"\n", {}}},
      {"brackets", {"{", "}"}},
      {"round-parentheses", {"(", ")"}},
      {"square-brackets", {"[", "]"}},
      {"dash", {" - ", {}}},
      {"pipe", {" | ", {}}},
  }};
  return table;
}

// The plain text; with html, also the spans.
void RenderInto(const StandardValues& values, std::string& text, std::string* html) {
  // A separator is written only when a further value arrives, and it is the one of the value
  // before. Example: a (comma), b (space), c (round-parentheses), d (comma) gives "a, b (c) d".
  // After a bracketed value a single space is used, since its Start is an opening bracket and no
  // separator.
  bool first = true;
  bool afterBracket = false;
  std::string_view prevStart;
  for (const StandardValue& v : values) {
    // An empty value leaves no span and no separator, and prevStart keeps the format of the last
    // value written.
    if (v.value.empty()) continue;
    // The HTML holds the bare values one after the other; separators and brackets go into the
    // plain text only, and the class names the format.
    if (html != nullptr) {
      *html += "<span class=\"qv-format-";
      // Keys outside the table come from the data model as typed.
      base::AppendHtmlEscaped(*html, v.format);
      *html += "\">";
      base::AppendHtmlEscaped(*html, v.value);
      *html += "</span>";
    }
    // Pieces from the walk bring their characters along, which saves a search per language;
    // others, such as the number in InfoMap, are looked up by key.
    const StandardFormatChars& fc = v.chars != nullptr ? *v.chars : FormatChars(v.format);
    if (!fc.End.empty()) {
      if (!first) text += ' ';
      text += fc.Start;
      text += v.value;
      text += fc.End;
      afterBracket = true;
    } else {
      if (!first) text += afterBracket ? std::string_view(" ") : prevStart;
      text += v.value;
      afterBracket = false;
    }
    prevStart = fc.Start;
    first = false;
  }
}

constexpr std::string_view kComma = "comma";
constexpr std::string_view kSpace = "space";

}  // namespace

const StandardFormatChars& FormatChars(std::string_view key) {
  // Returned for an unknown key: with both strings empty, the next value follows without a
  // separator. The references lead to static data, so they can be stored.
  static const StandardFormatChars none{};
  for (const FormatRow& r : FormatTable()) {
    if (r.key == key) return r.chars;
  }
  return none;
}

RenderedStandard Render(const StandardValues& values) {
  RenderedStandard r;
  RenderInto(values, r.Text, &r.Html);
  return r;
}

std::string RenderText(const StandardValues& values) {
  std::string text;
  RenderInto(values, text, nullptr);
  return text;
}

std::vector<std::string> StandardUxoFiles::Files(const vcontext::Output&) const {
  // The records of stored files (versions narrowed to the output's standard
  // versions, Preferred and Name from the value) are built here once the
  // file subsystem provides them.
  return {};
}

// ---- Standard

void Standard::SetLangs(const baseconfig::LanguageConfigs& configs) {
  // A name listed twice keeps its first configuration: on the second pass LangIndex returns an
  // index below before, and nothing is set. The stored pointer leads into configs, so the list
  // must outlive its use.
  for (const baseconfig::LanguageConfig& l : configs) {
    const size_t before = langs_.size();
    const size_t i = LangIndex(l.Name());
    if (i == before) langs_[i].config = &l;
  }
}

// Finds the language or adds it without a configuration. Adding resizes all levels, because infos_
// is read with the same index as langs_; references to slots may not be kept across a call.
size_t Standard::LangIndex(std::string_view tag) {
  for (size_t i = 0; i < langs_.size(); ++i) {
    if (langs_[i].tag == tag) return i;
  }
  langs_.push_back(Lang{std::string(tag), nullptr, false});
  for (auto& level : infos_) level.resize(langs_.size());
  return langs_.size() - 1;
}

void Standard::Append(int level, size_t lang, std::string_view text, std::string_view format,
                      const StandardFormatChars* chars) {
  // The level counts from 1, and lang must come from LangIndex. A slot is filled even by a piece
  // with empty text, which is what LevelEmpty looks at.
  std::optional<StandardValues>& slot = infos_[level - 1][lang];
  if (!slot) slot.emplace();
  slot->push_back(StandardValue{text, format, chars});
}

void Standard::AppendOwned(int level, size_t lang, std::string text, std::string_view format,
                           const StandardFormatChars* chars) {
  // Moves a computed string into texts_ first, so that the piece refers to text the Standard
  // itself holds.
  Append(level, lang, texts_.emplace_back(std::move(text)), format, chars);
}

const StandardValues* Standard::Values(int level, std::string_view lang) const {
  // A level out of range, an unknown language and an unfilled slot all give null. The pointer
  // leads into infos_, so use it before appending more.
  if (level < 1 || level > 3) return nullptr;
  for (size_t i = 0; i < langs_.size(); ++i) {
    if (langs_[i].tag == lang) {
      const auto& slot = infos_[level - 1][i];
      return slot ? &*slot : nullptr;
    }
  }
  return nullptr;
}

bool Standard::HasLang(std::string_view lang) const {
  for (const Lang& l : langs_) {
    if (l.tag == lang) return l.hasLang;
  }
  return false;
}

// Looks at filled slots, not at text: one empty piece in one language is enough for false.
bool Standard::LevelEmpty(int level) const {
  for (const auto& slot : infos_[level - 1]) {
    if (slot) return false;
  }
  return true;
}

std::array<StandardBagApi, 3> Standard::InfoMap(const vcontext::Output& out) const {
  std::array<StandardBagApi, 3> bags;
  std::string prefix;
  if (!numbering.empty()) {
    // The index gets only the object's own position, padded with zeros to ten digits so that
    // sorting as text follows the number: 7 becomes 0000000007. Other outputs get the number with
    // all its levels.
    if (out.ForIndexFormat) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "%010lld", static_cast<long long>(numbering.back().Pos));
      prefix = buf;
    } else {
      prefix = numbering.String();
    }
  }
  for (int level = 0; level < 3; ++level) {
    StandardBagApi& bag = bags[level];
    bag.Text = loca::LocaValue::Empty();
    bag.Html = loca::LocaValue::Empty();
    for (size_t i = 0; i < langs_.size(); ++i) {
      const auto& slot = infos_[level][i];
      if (!slot) continue;
      RenderedStandard r;
      if (numbering.empty()) {
        r = Render(*slot);
      } else {
        // Works on a copy because the stored pieces must stay without the number. The space format
        // separates it from the text, and prefix outlives the rendering.
        StandardValues withNumber;
        withNumber.reserve(slot->size() + 1);
        withNumber.push_back(StandardValue{prefix, kSpace});
        withNumber.insert(withNumber.end(), slot->begin(), slot->end());
        r = Render(withNumber);
      }
      bag.Html.Set(langs_[i].tag, std::move(r.Html));
      bag.Text.Set(langs_[i].tag, std::move(r.Text));
    }
  }
  if (out.StandardNoDuplicates) {
    // The reference is the first output language without localized text of its own. If each output
    // language has some, nothing is dropped.
    const std::string* ref = nullptr;
    for (const baseconfig::LanguageConfig& l : out.StandardLangs) {
      if (!HasLang(l.Name())) {
        ref = &l.Name();
        break;
      }
    }
    if (ref != nullptr) {
      for (StandardBagApi& bag : bags) {
        const std::string* refText = bag.Text.Get(*ref);
        const std::string* refHtml = bag.Html.Get(*ref);
        if (refText == nullptr || refHtml == nullptr) continue;
        loca::LocaValue::Map text, html;
        for (const auto& [code, t] : bag.Text.Entries()) {
          const std::string* h = bag.Html.Get(code);
          // With en-US as reference and "Cat" in both en-US and de-DE, de-DE is dropped unless it
          // was marked as localized. Dates or numbers that read differently per language stay, as
          // their text differs.
          const bool drop =
              code != *ref && !HasLang(code) && t == *refText && h != nullptr && *h == *refHtml;
          if (drop) continue;
          text.emplace(code, t);
          if (h != nullptr) html.emplace(code, *h);
        }
        // Replaced only after the loop, because refText and refHtml lead into the old values.
        bag.Text = loca::LocaValue(std::move(text));
        bag.Html = loca::LocaValue(std::move(html));
      }
    }
  }
  return bags;
}

namespace {

// Whether a field of the mask, its nested sub-masks included and link masks
// not, supplies standard files.
bool HasUxoField(const datamodel::Mask* mask) {
  if (mask == nullptr) return false;
  for (const auto& f : mask->Fields) {
    if (f->StandardUxoOrder == 1) return true;
    if (f->SubMask && HasUxoField(f->SubMask.get())) return true;
  }
  return false;
}

}  // namespace

StandardApi Standard::ObjectToApi(const vcontext::Output& out) const {
  StandardApi api;
  // Levels without an entry stay unset, and so are left out of the delivered forms.
  std::array<StandardBagApi, 3> bags = InfoMap(out);
  for (int level = 0; level < 3; ++level) {
    if (!bags[level].Text.Entries().empty()) api.Levels[level] = std::move(bags[level]);
  }
  if (HasUxoField(out.Mask)) {
    // Set as soon as the mask has such a field, even with no records, so the JSON then shows an
    // empty uxo object instead of no key.
    api.Uxo.emplace();
    std::vector<std::string> records = Files.front().Files(out);
    if (!records.empty()) api.Uxo->emplace("1", std::move(records));
  }
  return api;
}

// ---- computing

namespace {

// The state of one crawl. It refers to locals of ComputeStandard and is used only while that runs.
struct Walk {
  const global::Context& ctx;
  Object& o;
  const baseconfig::LanguageConfigs& configs;
  const std::vector<const Object*>& path;
  int depth;
  Standard& s;
  // Localized texts may add further languages behind this index. Those have no configuration and
  // receive only localized or linked pieces, so EveryLang and EachLang stop here.
  size_t configured;  // languages 0..configured-1 come from the configurations

  // Set in Visit ahead of the switch. Linked returns before that and passes no characters.
  const StandardFormatChars* chars = nullptr;  // of the value being visited

  void EveryLang(int level, std::string_view text, std::string_view format) {
    for (size_t i = 0; i < configured; ++i) s.Append(level, i, text, format, chars);
  }
  template <class F>
  void EachLang(int level, std::string_view format, F&& textOf) {
    for (size_t i = 0; i < configured; ++i) {
      // Each language gets its own string, formatted by its configuration, which is set for
      // indexes below configured.
      s.AppendOwned(level, i, textOf(s.Langs()[i].config), format, chars);
    }
  }
  void Localized(int level, const loca::LocaValue& lv, std::string_view format) {
    for (const auto& [code, text] : lv.Entries()) {
      // An empty translation neither adds a language nor marks it as localized.
      if (text.empty()) continue;
      const size_t i = s.LangIndex(code);
      s.Append(level, i, text, format, chars);
      s.MarkLocalized(i);
    }
  }

  void Linked(const Value& v, const datamodel::Field& f) {
    const int64_t order = f.StandardOrder;
    const bool files = f.StandardUxoOrder == 1;
    // Leaves before the costly nested computation when the field wants neither a level nor files.
    if ((order < 1 || order > 3) && !files) return;
    Object& linked = *v.LinkedObject;
    if (linked.Equals(o)) return;
    // Stops circular links: if A links B and B links back to A, the second A is found in path and
    // adds nothing. Only the chain above counts, so two fields linking the same object both show
    // it.
    for (const Object* p : path) {
      if (p != nullptr && linked.Equals(*p)) return;
    }
    std::vector<const Object*> next = path;
    next.push_back(&o);
    // The link mask must be set, as ComputeStandard panics on null. next adds this object to the
    // chain for the levels below.
    Standard ls = ComputeStandard(ctx, linked, configs, f.LinkMask, std::move(next), depth + 1);
    if (order >= 1 && order <= 3) {
      for (const Standard::Lang& l : ls.Langs()) {
        // Only level 1 of the linked object is taken, and it lands on the level this field asks
        // for. It is joined to one string with its own formats, because ls and its pieces end with
        // this call; this field's format then applies to the whole.
        const StandardValues* vals = ls.Values(1, l.tag);
        if (vals == nullptr) continue;
        s.AppendOwned(static_cast<int>(order), s.LangIndex(l.tag), RenderText(*vals),
                      f.StandardFormat);
      }
    }
    if (files) {
      auto& slot = s.Files.front().Values;
      const auto& add = ls.Files.front().Values;
      slot.insert(slot.end(), add.begin(), add.end());
    }
  }

  Step Visit(Value& v) {
    const datamodel::Field* f = v.context_.Field;
    if (f == nullptr) return Step::kContinue;
    // With first-only set, a record whose ValueInt is unset or 0 goes on and a higher one is
    // skipped.
    if (v.Type == ValueType::kRecord && f->NestedStandardFirstOnly && v.ValueInt.value_or(0) > 0)
      return Step::kSkipField;
    if (v.context_.NestedDiveDepth > 0) return Step::kContinue;
    if (v.Type == ValueType::kFile && f->StandardUxoOrder == 1) {
      // The crawl hands out file values on its own stack: keep a copy.
      if (v.ValueBool.value_or(false)) s.Files.front().Values.push_back(std::make_shared<Value>(v));
      return Step::kContinue;
    }
    if (v.Type == ValueType::kLinked && v.LinkedObject != nullptr &&
        (v.LinkedObject->Record != nullptr || v.LinkedObject->context_.loaded)) {
      // Handled before the order check below, since a link may supply files without having a
      // level.
      Linked(v, *f);
      return Step::kContinue;
    }
    const int64_t order = f->StandardOrder;
    if (order < 1 || order > 3) return Step::kContinue;
    const int level = static_cast<int>(order);
    const std::string_view format = f->StandardFormat;
    chars = &FormatChars(format);
    switch (v.Type) {
      case ValueType::kText:
      case ValueType::kString:
        // A missing text is appended as an empty piece. It shows nothing, but keeps the level from
        // counting as empty.
        EveryLang(level, v.ValueText ? std::string_view(*v.ValueText) : std::string_view(), format);
        break;
      case ValueType::kTextLoca:
        Localized(level, v.ValueLoca, format);
        break;
      case ValueType::kCustom: {
        if (v.ValueCustomData == nullptr) break;
        const auto& st = v.ValueCustomData->parsedData.Standard;
        // Both parts are added: a language with a common text and a localized one gets two pieces.
        if (!st.Text.empty()) EveryLang(level, st.Text, format);
        Localized(level, st.L10nText, format);
        break;
      }
      case ValueType::kDaterange:
        EachLang(level, format,
                 [&](const baseconfig::LanguageConfig* lc) { return daterange2Text(v, lc); });
        break;
      case ValueType::kDate:
      case ValueType::kDatetime:
        EachLang(level, format,
                 [&](const baseconfig::LanguageConfig* lc) { return datetime2Text(v, lc); });
        break;
      case ValueType::kNumber:
        EachLang(level, format,
                 [&](const baseconfig::LanguageConfig* lc) { return numberToString(v, lc); });
        break;
      case ValueType::kInteger2:
        EachLang(level, format,
                 [&](const baseconfig::LanguageConfig* lc) { return integer2ToString(v, lc); });
        break;
      default:
        // Only logged, so one unsuitable field does not cost the object its display.
        global::Log(ctx).Warn().Msgf("Unsupported type for standard: %s. %s",
                                     datamodel::types::String(v.Type), o.StringShort());
    }
    return Step::kContinue;
  }
};

void Numbering(const global::Context& ctx, Object& o, const datamodel::Mask& mask, Standard& s) {
  // Path must run from the topmost ancestor to the direct parent, because each entry takes its
  // style from the one before it; the first takes it from the mask.
  std::vector<Object*> chain = o.Path();
  chain.push_back(&o);
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::string& kind = i == 0 ? mask.StandardNumbering : chain[i - 1]->ParentChildNumbering;
    enumerate::Style style = enumerate::Style::kInherit;
    if (kind == "none") {
      style = enumerate::Style::kNone;
    } else if (kind == "123") {
      style = enumerate::Style::kDecimal;
    } else if (kind == "abc") {
      style = enumerate::Style::kLetters;
    } else if (!kind.empty()) {
      // An unknown name is logged and then treated like an empty one, as inherit.
      global::Log(ctx).Error().Msgf("Unknown numbering %q.", kind);
    }
    const Object& at = *chain[i];
    if (!at.ParentChildIdx) {
      s.numbering.push_back(enumerate::Level{0, enumerate::Style::kNone});
    } else {
      // ParentChildIdx counts from 0 and the shown number from 1, so the first child gets 1. An
      // object without an index gets an entry without a number, which keeps one entry per
      // ancestor.
      s.numbering.push_back(enumerate::Level{*at.ParentChildIdx + 1, style});
    }
  }
}

}  // namespace

Standard ComputeStandard(const global::Context& ctx, Object& o,
                         const baseconfig::LanguageConfigs& langs, const datamodel::Mask* mask,
                         std::vector<const Object*> path, int depth) {
  if (mask == nullptr) throw base::Panic("Object.Standard: mask is <nil>");
  // At least one language is needed because the fallback text below is written to language 0.
  if (langs.empty()) throw base::Panic("standard: langs not set");
  Standard s;
  s.SetLangs(langs);
  // The language count is taken after SetLangs and from the Standard, where repeated names are
  // already merged.
  Walk w{ctx, o, langs, path, depth, s, s.Langs().size()};
  if (o.Record != nullptr) {
    ValueContext state;
    state.Mask = mask;
    Crawl(
        o, [&w](Value& v) { return w.Visit(v); }, state);
  }
  // An object with nothing on level 1, or with no record at all, shows its id in the first
  // language only, such as #42.
  if (s.LevelEmpty(1)) s.AppendOwned(1, 0, "#" + std::to_string(o.SystemObjectId), kComma);
  if (!mask->StandardNumbering.empty()) Numbering(ctx, o, *mask, s);
  return s;
}

StandardApi ObjectStandardApi(const global::Context& ctx, Object& o, const datamodel::Mask* mask,
                              vcontext::Output& out) {
  // ObjectToApi reads the mask from out to look for file fields, so it is set first. The caller's
  // out keeps it afterwards.
  out.Mask = mask;
  return ComputeStandard(ctx, o, out.StandardLangs, mask).ObjectToApi(out);
}

// ---- delivered forms

std::optional<StandardBagForIndex> ForIndex(const std::optional<StandardBagApi>& bag,
                                            size_t chunkBytes) {
  if (!bag) return std::nullopt;
  StandardBagForIndex out;
  for (const auto& [code, text] : bag->Text.Entries()) {
    // Languages without text are left out, but the level itself stays present, possibly with no
    // language. HTML is not passed to the index.
    if (text.empty()) continue;
    out.Text.emplace(code, base::StringByteChunks(text, chunkBytes));
  }
  return out;
}

StandardForIndex StandardApi::ForIndex(size_t chunkBytes) const {
  StandardForIndex out;
  // Qualified because the plain name would find this member function instead of the free one.
  for (int i = 0; i < 3; ++i) out.Levels[i] = object::ForIndex(Levels[i], chunkBytes);
  out.Uxo = Uxo;
  return out;
}

std::string StandardApi::String(std::span<const loca::LanguageTag> prefer) const {
  if (!Levels[0]) return "";
  return Levels[0]->Text.Best(prefer);
}

namespace {

// Builds the start of the column name that include filters are asked for: level 2 of an object
// without a holder is checked as _standard.2.text.
std::string IncludeName(const Value* holder) {
  return holder == nullptr ? std::string("_standard") : holder->FullApiName() + "._standard";
}

constexpr std::array<std::string_view, 3> kLevelText{".1.text", ".2.text", ".3.text"};

}  // namespace

void StandardApi::MarshalXML(XmlEncoder& enc, std::string_view name, const vcontext::Output& out,
                             const Value* holder) const {
  const std::string include = IncludeName(holder);
  static constexpr std::array<std::string_view, 3> kSuffix{"", "-2", "-3"};
  for (int i = 0; i < 3; ++i) {
    if (!Levels[i] || !out.IncludeColumn(include + std::string(kLevelText[i]), false)) continue;
    // Level 1 uses the plain name; the others add a suffix, as in name-2, and each language
    // becomes a child element named by its code.
    base::XmlStartElement start{base::XmlName{{}, std::string(name) + std::string(kSuffix[i])}, {}};
    enc.Start(start);
    for (const auto& [code, text] : Levels[i]->Text.Entries()) {
      enc.Element(base::XmlStartElement{base::XmlName{{}, code}, {}}, text);
    }
    enc.End(start.Name);
  }
}

void StandardApi::MarshalCSV(csvwriter::KeyValues& row, const Value* holder,
                             std::string_view prefix, const vcontext::Output& out,
                             std::string_view join) const {
  const std::string include = IncludeName(holder);
  // The prefix applies only without a holder; otherwise the holder's CSV name leads.
  const std::string base = holder == nullptr
                               ? std::string(prefix) + out.CSVName("_standard", nullptr)
                               : holder->CSVName(out) + "." + out.CSVName("_standard", nullptr);
  if (join.empty()) join = ", ";
  // Level 1 carries no number in the column name, unlike in the include check: base.en-US for
  // level 1, base.2.en-US for level 2.
  static constexpr std::array<std::string_view, 3> kInfix{".", ".2.", ".3."};
  for (int i = 0; i < 3; ++i) {
    if (!Levels[i] || !out.IncludeColumn(include + std::string(kLevelText[i]), false)) continue;
    for (const auto& [code, text] : Levels[i]->Text.Entries()) {
      row.Add(base + std::string(kInfix[i]) + code, 0, text, join);
    }
  }
}

namespace {

boost::json::object UxoJSON(const StandardUxo& uxo) {
  boost::json::object o;
  for (const auto& [slot, records] : uxo) {
    boost::json::array a;
    // Records are JSON texts and are embedded as values, not as strings. A malformed one makes the
    // parser throw.
    for (const std::string& r : records) a.push_back(boost::json::parse(r));
    o[slot] = std::move(a);
  }
  return o;
}

constexpr std::array<std::string_view, 3> kLevelKey{"1", "2", "3"};

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const StandardApi& s) {
  boost::json::object o(4);
  for (int i = 0; i < 3; ++i) {
    // An unset level has no key, so readers must not expect "1", "2" and "3" to be there.
    if (!s.Levels[i]) continue;
    boost::json::object bag(2);
    bag["text"] = boost::json::value_from(s.Levels[i]->Text);
    bag["html"] = boost::json::value_from(s.Levels[i]->Html);
    o[kLevelKey[i]] = std::move(bag);
  }
  if (s.Uxo) o["uxo"] = UxoJSON(*s.Uxo);
  jv = std::move(o);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const StandardForIndex& s) {
  boost::json::object o;
  for (int i = 0; i < 3; ++i) {
    if (!s.Levels[i]) continue;
    boost::json::object text;
    for (const auto& [code, chunks] : s.Levels[i]->Text) {
      // Each language holds an array of chunks here, where the API form has one string.
      boost::json::array a;
      for (const std::string& c : chunks) a.emplace_back(c);
      text[code] = std::move(a);
    }
    o[kLevelKey[i]] = boost::json::object{{"text", std::move(text)}};
  }
  if (s.Uxo) o["uxo"] = UxoJSON(*s.Uxo);
  jv = std::move(o);
}

}  // namespace vyro::object
