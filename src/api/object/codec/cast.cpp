// Values made outside the JSON form: the in-memory cast of a value whose
// column changed its type, and values from metadata XML nodes.
#include <charconv>
#include <cmath>

#include <libxml/tree.h>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping_fields.h"
#include "api/object/codec/codec.h"
#include "api/object/model/load_context.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// Both types keep their data in ValueText, so Convert has nothing to move between them.
bool IsText(ValueType t) { return t == ValueType::kText || t == ValueType::kString; }
bool IsDate(ValueType t) { return t == ValueType::kDate || t == ValueType::kDatetime; }

// The types whose values a metadata node fills.
bool IsFilledFromNode(ValueType t) {
  return IsText(t) || IsDate(t) || t == ValueType::kTextLoca || t == ValueType::kBoolean ||
         t == ValueType::kNumber || t == ValueType::kInteger2 || t == ValueType::kCustom ||
         t == ValueType::kLinked;
}

// Callers rely on a list that is not empty: Localized takes its front without a check of its own.
const baseconfig::LanguageConfigs& DatabaseLanguages(const global::Context& ctx) {
  const baseconfig::LanguageConfigs& langs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  if (langs.empty()) throw base::Panic("CastType: the base configuration has no database language");
  return langs;
}

// A localized text holding the text under the first database language.
loca::LocaValue Localized(const global::Context& ctx, std::optional<std::string> text) {
  // An absent text gives an absent localization and never asks for the languages, so it passes
  // even when none is configured.
  if (!text) return {};
  return loca::LocaValue{{DatabaseLanguages(ctx).front().Name(), std::move(*text)}};
}

// The text read as a decimal floating-point number, rounded half away from
// zero; 0 for a text that is no (finite, 64-bit) number.
int64_t RoundedNumber(const std::string& text) {
  double d = 0;
  // from_chars takes neither leading blanks nor a plus sign, and the end check refuses trailing
  // text: "12 " and "12kg" give 0, while "2.5" gives 3 and "-2.5" gives -3.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return 0;
  const double r = std::round(d);
  // Both limits are 2^63 as a double. -2^63 still fits an int64_t but 2^63 does not, hence < on
  // one side and >= on the other; a cast beyond the range would be undefined.
  if (r < -9.2233720368547758e18 || r >= 9.2233720368547758e18) return 0;
  return static_cast<int64_t>(r);
}

// The partial date of the instant's wall-clock day or second, as a new
// span of that precision.
std::optional<iso8601::Time> AtWidth(const iso8601::Time& t, iso8601::Width w) {
  try {
    // Going through text lets the parser set the span anew; a text it refuses ends as an absent
    // date, not as an error.
    return iso8601::Parse(iso8601::FormatInstant(t.From, w));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// Time and text are two forms of one date: setValueText runs after the time is stored so that the
// text follows it, also when the time is absent.
void SetDate(Value& v, std::optional<iso8601::Time> t) {
  v.ValueTime = std::move(t);
  setValueText(v);
}

void ClearDate(Value& v) {
  v.ValueTime.reset();
  v.ValueText.reset();
}

// ValueJson holds the marshalled form of the range, as the step from a date to a range writes it,
// so the two are cleared together.
void ClearRange(Value& v) {
  v.ValueDateRange.reset();
  v.ValueJson.clear();
}

// CastType falls back to this when Convert returns false, as from a boolean to a number. The
// caller gets no error: the line in the debug log is the only sign.
void Empty(Value& v, ValueType from, ValueType to, const global::Context& ctx) {
  v.ValueInt.reset();
  v.ValueBool.reset();
  v.ValueCustomData.reset();
  v.ValueTime.reset();
  v.ValueDateRange.reset();
  v.ValueLoca = loca::LocaValue();
  global::Log(ctx).Debug().Msgf("Unsupported type change from %q to %q, setting value to zero",
                                datamodel::types::String(from), datamodel::types::String(to));
}

// Converts the data; false for a pair without a conversion.
bool Convert(Value& v, ValueType from, ValueType to, const global::Context& ctx) {
  if (IsText(from)) {
    if (IsText(to)) return true;
    if (to == ValueType::kTextLoca) {
      v.ValueLoca = Localized(ctx, std::move(v.ValueText));
      // Moving from an optional leaves it engaged with a moved-from string; the reset is what
      // makes the text absent.
      v.ValueText.reset();
      return true;
    }
    if (to == ValueType::kNumber) {
      // A present text always yields a number, so "abc" becomes 0, while an absent text sets
      // nothing.
      if (v.ValueText) v.ValueInt = RoundedNumber(*v.ValueText);
      return true;
    }
    return false;
  }
  if (from == ValueType::kTextLoca && IsText(to)) {
    if (!v.ValueLoca.IsAbsent()) {
      const baseconfig::Languages tags = DatabaseLanguages(ctx).Tags();
      // One text survives, the one Best picks for the database languages; the reset below drops
      // the rest.
      v.ValueText = v.ValueLoca.Best(std::span<const loca::LanguageTag>(tags.begin(), tags.end()));
    }
    v.ValueLoca = loca::LocaValue();
    return true;
  }
  if (from == ValueType::kDaterange) {
    // The copied pointer keeps the range alive: ClearRange resets the value's own pointer before r
    // is read for a date.
    const std::shared_ptr<DateRange> r = v.ValueDateRange;
    if (IsText(to) || to == ValueType::kTextLoca) {
      std::optional<std::string> text;
      if (r != nullptr) text = String(*r);
      ClearRange(v);
      if (IsText(to)) {
        v.ValueText = std::move(text);
      } else {
        v.ValueLoca = Localized(ctx, std::move(text));
      }
      return true;
    }
    if (IsDate(to)) {
      ClearRange(v);
      std::optional<iso8601::Time> t;
      // A range open at its start gives its end instead, and one with neither gives an absent
      // date.
      if (r != nullptr) t = r->From ? r->From : r->To;
      if (t && to == ValueType::kDate) t = AtWidth(*t, iso8601::Width::Day);
      SetDate(v, std::move(t));
      return true;
    }
    return false;
  }
  if (IsDate(from)) {
    if (IsText(to)) {
      v.ValueText = v.ValueTime ? std::optional(v.ValueTime->FromString()) : std::nullopt;
      return true;
    }
    if (to == ValueType::kTextLoca) {
      v.ValueLoca =
          Localized(ctx, v.ValueTime ? std::optional(v.ValueTime->FromString()) : std::nullopt);
      ClearDate(v);
      return true;
    }
    if (to == ValueType::kDaterange) {
      // Cleared first, so that without a time no earlier range or JSON is left behind.
      ClearRange(v);
      if (v.ValueTime) {
        v.ValueDateRange = std::make_shared<DateRange>(DateRange{v.ValueTime, v.ValueTime, {}});
        // The codec is called directly because v.Type is still the date type here, for which
        // MarshalAPIValue would pick the date codec. It reads the range, so that is set first.
        v.ValueJson = DaterangeMarshalAPI(v, vcontext::Output{});
      }
      ClearDate(v);
      return true;
    }
    if (from == ValueType::kDate && to == ValueType::kDatetime) {
      // The datetime is made from the start of the date's span; an absent date stays absent.
      if (v.ValueTime) SetDate(v, AtWidth(*v.ValueTime, iso8601::Width::Second));
      return true;
    }
    if (from == ValueType::kDatetime && to == ValueType::kDate) {
      if (v.ValueTime) SetDate(v, AtWidth(*v.ValueTime, iso8601::Width::Day));
      return true;
    }
    return false;
  }
  if (from == ValueType::kNumber || from == ValueType::kInteger2) {
    if (IsText(to) || to == ValueType::kTextLoca) {
      std::optional<std::string> text;
      if (v.ValueInt) {
        // integer2ToString reads the number from v, so ValueInt is reset only after the text is
        // made.
        text =
            from == ValueType::kNumber ? std::to_string(*v.ValueInt) : integer2ToString(v, nullptr);
      }
      v.ValueInt.reset();
      if (IsText(to)) {
        v.ValueText = std::move(text);
      } else {
        v.ValueLoca = Localized(ctx, std::move(text));
      }
      return true;
    }
    if (from == ValueType::kNumber && to == ValueType::kInteger2) {
      int64_t h = 0;
      // kInteger2 counts hundredths: 12 becomes 1200. On overflow ValueInt is still unchanged, and
      // false sends the value to Empty.
      if (v.ValueInt && __builtin_mul_overflow(*v.ValueInt, int64_t{100}, &h)) return false;
      if (v.ValueInt) v.ValueInt = h;
      return true;
    }
    // The hundredths become the number.
    return from == ValueType::kInteger2 && to == ValueType::kNumber;
  }
  return false;
}

}  // namespace

void CastType(Value& v, const global::Context& ctx) {
  const datamodel::Column* c = v.Column();
  if (c == nullptr) return;
  ValueType to;
  try {
    to = datamodel::types::ValueGetType(c->Type);
  } catch (const base::Error&) {
    return;  // a column type without a value type: the value stays as stored
  }
  if (to == v.Type) return;
  const ValueType from = v.Type;
  if (!Convert(v, from, to, ctx)) Empty(v, from, to, ctx);
  // The type is switched last, as the conversion needs the old one, and also after Empty, so that
  // later codec choices follow the column.
  v.Type = to;
}

std::shared_ptr<Value> NewValueFromNode(const global::Context& ctx, const _xmlNode* node,
                                        const LoadContext& lc) {
  if (lc.mappingField == nullptr || lc.mappingField->Column == nullptr || lc.Mask == nullptr)
    throw base::Panic("NewValueFromNode: mapping field and mask are required");
  const datamodel::MappingField& mf = *lc.mappingField;
  // For a mapping to a linked object, the value belongs to the column of that object, and the mask
  // is searched for it instead of the mapped column.
  const datamodel::Column* column =
      mf.LinkedObjectColumn != nullptr ? mf.LinkedObjectColumn : mf.Column;
  const datamodel::Field* field = lc.Mask->FieldByColumnApiIdDeep(column->ApiId);
  if (field == nullptr || field->Column == nullptr) {
    throw base::Error(base::Sprintf("NewValueFromNode: Column %s not found in mask %s.",
                                    mf.Column->FullApiName(), lc.Mask->String()));
  }
  const auto& log = global::Log(ctx);
  // The level is asked first because dumping the node is work that pays only when the trace is
  // written.
  if (node != nullptr && log.Enabled(logging::Level::kTrace)) {
    xmlBuffer* buf = xmlBufferCreate();
    xmlNodeDump(buf, node->doc, const_cast<xmlNode*>(node), 0, 0);
    log.Trace().Msgf("NewValueFromNode: %s %s %s", lc.Mask->Name, field->Column->FullApiName(),
                     std::string(reinterpret_cast<const char*>(xmlBufferContent(buf))));
    xmlBufferFree(buf);
  }
  auto v = std::make_shared<Value>();
  v->DatamodelId = lc.Mask->DatamodelId;
  v->ColumnApiId = field->Column->ApiId;
  // Field and mask are in place before SetValueFromNode hands the value to its codec.
  v->context_.Field = field;
  v->context_.Mask = lc.Mask;
  try {
    v->Type = datamodel::types::ValueGetType(field->Column->Type);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "Value.GetType failed");
  }
  // Files, nested and range values stop here with an error that names the column, before
  // SetValueFromNode would refuse them by type alone.
  if (!IsFilledFromNode(v->Type)) {
    throw base::Error(base::Sprintf("NewValueFromNode: Unsupported Type \"%s\", Column: \"%s\".",
                                    field->Column->Type, field->Column->String()));
  }
  bool set = false;
  try {
    set = SetValueFromNode(*v, ctx, lc, node);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "NewValueFromNode");
  }
  // Null means that the node gave no value, which is no error; callers have to expect it.
  if (!set) return nullptr;
  return v;
}

}  // namespace vyro::object
