// object standard display: the short title lines of an object (three
// levels, each as plain text and HTML per language) and its standard-file
// slot, computed from the mask's standard settings over a loaded object,
// with the separator table, the index form in byte chunks and the XML and
// CSV forms.
//
// Plain text of a level: a value whose format has a closing text (the
// bracket formats) is written as " " + Start + value + End (no blank before
// the first value); any other value is preceded by the Start of the value
// written before it. After a bracketed value its Start would repeat the
// bracket, so a single blank separates it from a following value without a
// closing text.
//
// Threads: the separator table is built once before first use and only read
// afterwards; every computation works on its own records.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/global/context_fwd.h"
#include "enumerate/enumerate.h"
#include "loca/loca_value.h"

namespace vyro::baseconfig {
struct LanguageConfig;
class LanguageConfigs;
}  // namespace vyro::baseconfig
namespace vyro::datamodel {
class Mask;
}
namespace vyro::vcontext {
struct Output;
}
namespace csvwriter {
class KeyValues;
}

namespace vyro::object {

struct Object;
struct Value;
class XmlEncoder;

// One row of the separator table; both empty for an unknown key.
struct StandardFormatChars {
  std::string_view Start;
  std::string_view End;
};
const StandardFormatChars& FormatChars(std::string_view key);

// One contribution to a level: its text and the separator key of its field
// (with its row, looked up once when known). The texts point into the
// object's values or the Standard that holds them.
struct StandardValue {
  std::string_view value;
  std::string_view format;  // points into the data model or a literal
  const StandardFormatChars* chars = nullptr;
};
using StandardValues = std::vector<StandardValue>;

struct RenderedStandard {
  std::string Html;
  std::string Text;
};
// One level in one language; values with empty text are skipped. RenderText
// makes the plain text alone.
RenderedStandard Render(const StandardValues& values);
std::string RenderText(const StandardValues& values);

// The file values of one slot, copied out of the walk, in slot order.
struct StandardUxoFiles {
  std::vector<std::shared_ptr<Value>> Values;
  // The file API records of the slot (JSON object texts). Stored files and
  // their versions come with the file subsystem; until then a slot lists
  // no records. This is the one place that builds them.
  std::vector<std::string> Files(const vcontext::Output& out) const;
};

// One delivered level.
struct StandardBagApi {
  loca::LocaValue Text;
  loca::LocaValue Html;
};

// The index form of a level: per language its text chunks.
struct StandardBagForIndex {
  std::map<std::string, std::vector<std::string>, std::less<>> Text;
};

// Slot number ("1") to its file records (JSON object texts).
using StandardUxo = std::map<std::string, std::vector<std::string>, std::less<>>;

struct StandardForIndex {
  std::array<std::optional<StandardBagForIndex>, 3> Levels;
  std::optional<StandardUxo> Uxo;
};

// The delivered display: levels 1 to 3 ("1", "2", "3") and "uxo", each
// absent when empty.
struct StandardApi {
  std::array<std::optional<StandardBagApi>, 3> Levels;
  std::optional<StandardUxo> Uxo;

  bool Empty() const { return !Levels[0] && !Levels[1] && !Levels[2] && !Uxo; }
  StandardForIndex ForIndex(size_t chunkBytes) const;
  // The level-1 text in the first preferred language that has one, else in
  // any; empty without level 1.
  std::string String(std::span<const loca::LanguageTag> prefer) const;
  // Level n as the element name (level 1), name + "-2", name + "-3", each
  // holding one child per language with the plain text. holder: the link
  // value that holds the object, none at the top.
  void MarshalXML(XmlEncoder& enc, std::string_view name, const vcontext::Output& out,
                  const Value* holder) const;
  // The plain texts as cells "<base>.<lang>", "<base>.2.<lang>",
  // "<base>.3.<lang>", joined by join (", " when empty).
  void MarshalCSV(csvwriter::KeyValues& row, const Value* holder, std::string_view prefix,
                  const vcontext::Output& out, std::string_view join) const;
};
std::optional<StandardBagForIndex> ForIndex(const std::optional<StandardBagApi>& bag,
                                            size_t chunkBytes);

// The JSON forms: {"1":{"text":{..},"html":{..}},...,"uxo":{"1":[..]}} and
// {"1":{"text":{"de-DE":["chunk",..]}},...}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const StandardApi& s);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const StandardForIndex& s);

// The computed display (the working record of one call). It refers to the
// texts of the object's values and to the language configurations: it must
// not outlive them nor a change of the values. Movable, not copyable (it also owns the texts it
// made).
class Standard {
 public:
  Standard() = default;
  Standard(Standard&&) = default;
  Standard& operator=(Standard&&) = default;

  // Languages in first-seen order; a localized text may add one that the
  // configurations do not name (it then has no configuration).
  struct Lang {
    std::string tag;
    const baseconfig::LanguageConfig* config = nullptr;
    bool hasLang = false;  // received a localized text
  };

  std::vector<StandardUxoFiles> Files{1};
  enumerate::Enum numbering;

  const std::vector<Lang>& Langs() const { return langs_; }
  // The values of a level (1 to 3) in a language, or none.
  const StandardValues* Values(int level, std::string_view lang) const;
  bool HasLang(std::string_view lang) const;
  // Whether the level holds any language.
  bool LevelEmpty(int level) const;

  // Levels 1 to 3, each language rendered behind the numbering (its text,
  // or with ForIndexFormat the object's position as "%010d"); with
  // StandardNoDuplicates without the languages that only repeat the
  // reference language.
  std::array<StandardBagApi, 3> InfoMap(const vcontext::Output& out) const;
  // The levels with texts; "uxo" when out.Mask (nested masks included, link
  // masks not) has a field of file order 1: slot "1" with the slot's
  // records, an empty object without records.
  StandardApi ObjectToApi(const vcontext::Output& out) const;

  // For the computation: the configured languages first, duplicates
  // dropped (the first configuration of a tag formats it).
  void SetLangs(const baseconfig::LanguageConfigs& configs);
  // The index of the tag, appended when new.
  size_t LangIndex(std::string_view tag);
  void MarkLocalized(size_t lang) { langs_[lang].hasLang = true; }
  // A text that lives as long as the object's values.
  void Append(int level, size_t lang, std::string_view text, std::string_view format,
              const StandardFormatChars* chars = nullptr);
  // A text made for the display; kept here.
  void AppendOwned(int level, size_t lang, std::string text, std::string_view format,
                   const StandardFormatChars* chars = nullptr);

 private:
  std::vector<Lang> langs_;
  std::deque<std::string> texts_;  // stable addresses, also when moved
  // infos_[level - 1][language index]; an absent entry holds no language.
  std::array<std::vector<std::optional<StandardValues>>, 3> infos_;
};

// The standard of the object through the mask. path: the objects already on
// the link path (empty at the top); depth: the link depth. A missing mask
// or an empty language list is a programming fault (base::Panic).
Standard ComputeStandard(const global::Context& ctx, Object& o,
                         const baseconfig::LanguageConfigs& langs, const datamodel::Mask* mask,
                         std::vector<const Object*> path = {}, int depth = 0);
// Sets out.Mask to the mask and computes with out.StandardLangs.
StandardApi ObjectStandardApi(const global::Context& ctx, Object& o, const datamodel::Mask* mask,
                              vcontext::Output& out);

}  // namespace vyro::object
