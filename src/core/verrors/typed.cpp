/*
 * Holds the part of typed errors that needs no template parameter: the creation trace, the
 * parameter record, the single parent, the value writers of each kind and the message rendering.
 * An error lists its parameters as a name, a pointer to the member and two writers; Params calls
 * the JSON writer and RenderMessage the template writer, so one value can look different in each.
 * A second parent or a broken template ends in a Panic. Catalogue entries are collected in one
 * list during program start.
 */
#include "core/verrors/typed.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "tmpl/tmpl.h"

namespace vyro::verrors {

namespace {

constexpr int kMaxFrames = 64;

// Only blanks and line feeds are cut from the ends of a template.
std::string_view TrimTemplate(std::string_view text) {
  const auto first = text.find_first_not_of(" \n");
  // Without this return, substr would be called with npos and throw for a text of blanks only.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \n");
  return text.substr(first, last - first + 1);
}

}  // namespace

ErrorGen::ErrorGen() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // The first frame is this constructor.
  if (n > 1) stack_ = std::make_shared<const std::vector<void*>>(frames + 1, frames + n);
}

std::string ErrorGen::Stack() const {
  std::string out;
  if (!stack_) return out;
  // Only addresses are kept at creation; the symbol lookup waits until someone asks for the text.
  char** symbols = backtrace_symbols(stack_->data(), static_cast<int>(stack_->size()));
  if (symbols == nullptr) return out;
  for (size_t i = 0; i < stack_->size(); ++i) {
    out += symbols[i];
    out += '\n';
  }
  // The array and its strings are one allocated block, so a single free releases them, and only
  // after the loop has copied the texts.
  std::free(symbols);
  return out;
}

boost::json::object ErrorGen::Params() const {
  // Realm and status exist only in HTTPError, so the cast fails for a plain error and its record
  // is empty.
  const auto* http = dynamic_cast<const HTTPError*>(this);
  if (http == nullptr) return {};
  // Sorted by the field names as declared, then written with lower-case keys.
  std::vector<std::pair<std::string_view, boost::json::value>> fields;
  for (const detail::Param& p : ParamList()) {
    boost::json::value v;
    p.toJson(p.value, v);
    fields.emplace_back(p.name, std::move(v));
  }
  fields.emplace_back("Realm", boost::json::value(http->GetRealm()));
  fields.emplace_back("StatusCode", boost::json::value(http->GetStatusCode()));
  // Sorting comes before lower-casing because the order can differ: "URL" sorts before "Uid" as
  // capitals precede small letters, yet "uid" sorts before "url". The object keeps insertion
  // order, so this order reaches the wire.
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object record;
  record.reserve(fields.size());
  for (auto& [name, value] : fields) record.emplace(base::AsciiLower(name), std::move(value));
  return record;
}

void ErrorGen::WrapOnce(std::shared_ptr<const Error> cause, std::string_view constructor) {
  // The parent check comes first, so a second Wrap panics even when its cause is null.
  if (Unwrap() != nullptr) {
    throw Panic("Unable to wrap " + std::string(constructor) + " with already existing parent.");
  }
  if (!cause) return;
  SetParentPtr(std::move(cause));
  // A template may print the parent through Unwrap, so a text rendered earlier no longer holds.
  ResetWhat();
}

namespace kinds {

JsonParam::JsonParam(boost::json::value v)
    : value_(std::make_shared<const boost::json::value>(std::move(v))) {}

// An unset value yields a reference to a static null, so the result never dangles for lack of a
// value.
const boost::json::value& JsonParam::Get() const {
  static const boost::json::value null;
  return value_ ? *value_ : null;
}

void Text::ToJson(const Type& v, boost::json::value& out) { out = v; }
void Text::ToTemplate(const Type& v, boost::json::value& out) { out = v; }

void Int::ToJson(const Type& v, boost::json::value& out) { out = v; }
void Int::ToTemplate(const Type& v, boost::json::value& out) { out = v; }

void Json::ToJson(const Type& v, boost::json::value& out) { out = v.Get(); }
void Json::ToTemplate(const Type& v, boost::json::value& out) { out = v.Get(); }
Json::Type Json::Sample() { return boost::json::value("sample"); }

void Texts::ToJson(const Type& v, boost::json::value& out) {
  // Unset and empty differ: a list never set becomes null, one set to {} becomes [].
  if (!v) {
    out = nullptr;
    return;
  }
  boost::json::array a;
  a.reserve(v->size());
  for (const auto& s : *v) a.emplace_back(s);
  out = std::move(a);
}

void Texts::ToTemplate(const Type& v, boost::json::value& out) {
  if (!v) {
    // An empty array instead of null lets the message show "[]" for an unset list.
    out = boost::json::array();
    return;
  }
  ToJson(v, out);
}

void Time::ToJson(const Type& v, boost::json::value& out) {
  out = base::FormatRecordTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(v));
}

void Time::ToTemplate(const Type& v, boost::json::value& out) {
  using namespace std::chrono;
  // The zero time (year 1) lies outside the range of nanosecond time points.
  if (v == Type{}) {
    out = "0001-01-01 00:00:00 +0000 UTC";
    return;
  }
  const auto t = time_point_cast<nanoseconds>(v);
  // floor rounds down before 1970 too, so the time of day is never negative: one second before the
  // epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string shown = text;
  base::AppendFraction(shown, hms.subseconds().count(), 9, true);
  shown += " +0000 UTC";
  out = std::move(shown);
}

void Err::ToJson(const Type& v, boost::json::value& out) {
  if (!v) {
    out = nullptr;
    return;
  }
  out = v->Message();
}

void Err::ToTemplate(const Type& v, boost::json::value& out) { ToJson(v, out); }

}  // namespace kinds

namespace {
std::vector<CatalogueEntry>& Entries() {
  // Built on first use, because ListCode runs from initialisers in other source files, possibly
  // before a namespace-scope vector here would exist.
  static std::vector<CatalogueEntry> entries;
  return entries;
}
}  // namespace

const std::vector<CatalogueEntry>& Catalogue() { return Entries(); }

namespace detail {

bool ListCode(CatalogueEntry entry) {
  Entries().push_back(std::move(entry));
  // The result exists so that the call can initialise a namespace-scope bool, which is what
  // triggers the listing.
  return true;
}

std::shared_ptr<const tmpl::Template> Compile(const ErrorDecl& decl) {
  auto t = std::make_shared<tmpl::Template>(std::string(decl.code));
  // The real Unwrap is passed per execution; this one only lets it parse.
  t->Funcs({{"Unwrap", [](tmpl::Args) { return tmpl::Result(nullptr); }}});
  try {
    t->Parse(TrimTemplate(decl.templateText));
  } catch (const std::exception& e) {
    // The caller keeps the result in a function-local static; a throw leaves that uninitialised,
    // so the next message compiles again.
    throw Panic("Error compiling template: " + base::Quote(e.what()));
  }
  return t;
}

std::string RenderMessage(const tmpl::Template* t, const std::vector<Param>& params,
                          const std::string& realm, int64_t status, const Error* parent) {
  boost::json::object data;
  // Keys keep their declared spelling, as in "{{ .Displayname }}", unlike the lower-case keys of
  // Params.
  for (const Param& p : params) p.toTemplate(p.value, data[p.name]);
  data["Realm"] = realm;
  data["StatusCode"] = status;
  // The parent is bound for this execution only, so the compiled template shared by all errors of
  // a class holds no state of one error. Its message is rendered only if the template calls
  // Unwrap.
  const tmpl::FuncMap extra{{"Unwrap", [parent](tmpl::Args) {
                               if (parent == nullptr) return tmpl::Result(nullptr);
                               return tmpl::Result(boost::json::value(parent->Message()));
                             }}};
  try {
    return t->Execute(boost::json::value(std::move(data)), &extra);
  } catch (const std::exception& e) {
    throw Panic("Error executing template: " + base::Quote(e.what()));
  }
}

}  // namespace detail

}  // namespace vyro::verrors
