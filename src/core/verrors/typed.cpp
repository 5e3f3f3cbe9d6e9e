#include "core/verrors/typed.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
  char** symbols = backtrace_symbols(stack_->data(), static_cast<int>(stack_->size()));
  if (symbols == nullptr) return out;
  for (size_t i = 0; i < stack_->size(); ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void ErrorGen::WrapOnce(std::shared_ptr<const Error> cause, std::string_view constructor) {
  if (Unwrap() != nullptr) {
    throw Panic("Unable to wrap " + std::string(constructor) + " with already existing parent.");
  }
  if (!cause) return;
  SetParentPtr(std::move(cause));
  ResetWhat();
}

namespace kinds {

boost::json::value Texts::ToJson(const Type& v) {
  if (!v) return nullptr;
  boost::json::array a;
  a.reserve(v->size());
  for (const auto& s : *v) a.emplace_back(s);
  return a;
}

boost::json::value Texts::ToTemplate(const Type& v) {
  if (!v) return boost::json::array();
  return ToJson(v);
}

boost::json::value Time::ToJson(Type v) {
  return boost::json::value(
      base::FormatRecordTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(v)));
}

boost::json::value Time::ToTemplate(Type v) {
  using namespace std::chrono;
  // The zero time (year 1) lies outside the range of nanosecond time points.
  if (v == Type{}) return boost::json::value("0001-01-01 00:00:00 +0000 UTC");
  const auto t = time_point_cast<nanoseconds>(v);
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(t - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = text;
  base::AppendFraction(out, hms.subseconds().count(), 9, true);
  out += " +0000 UTC";
  return boost::json::value(out);
}

boost::json::value Err::ToJson(const Type& v) {
  if (!v) return nullptr;
  return boost::json::value(v->Message());
}

boost::json::value Err::ToTemplate(const Type& v) { return ToJson(v); }

}  // namespace kinds

namespace {
std::vector<CatalogueEntry>& Entries() {
  static std::vector<CatalogueEntry> entries;
  return entries;
}
}  // namespace

const std::vector<CatalogueEntry>& Catalogue() { return Entries(); }

namespace detail {

bool ListCode(CatalogueEntry entry) {
  Entries().push_back(std::move(entry));
  return true;
}

std::shared_ptr<const tmpl::Template> Compile(const ErrorDecl& decl) {
  auto t = std::make_shared<tmpl::Template>(std::string(decl.code));
  // The real Unwrap is passed per execution; this one only lets it parse.
  t->Funcs({{"Unwrap", [](tmpl::Args) { return tmpl::Result(nullptr); }}});
  try {
    t->Parse(TrimTemplate(decl.templateText));
  } catch (const std::exception& e) {
    throw Panic("Error compiling template: " + base::Quote(e.what()));
  }
  return t;
}

std::string Render(const tmpl::Template* t, const boost::json::value& data, const Error* parent) {
  const tmpl::FuncMap extra{{"Unwrap", [parent](tmpl::Args) {
                               if (parent == nullptr) return tmpl::Result(nullptr);
                               return tmpl::Result(boost::json::value(parent->Message()));
                             }}};
  try {
    return t->Execute(data, &extra);
  } catch (const std::exception& e) {
    throw Panic("Error executing template: " + base::Quote(e.what()));
  }
}

boost::json::object ParamRecord(std::vector<Param> params, const std::string& realm,
                                int64_t status) {
  params.push_back({"Realm", boost::json::value(realm)});
  params.push_back({"StatusCode", boost::json::value(status)});
  std::sort(params.begin(), params.end(),
            [](const Param& a, const Param& b) { return a.name < b.name; });
  boost::json::object record;
  record.reserve(params.size());
  for (auto& p : params) record.emplace(base::AsciiLower(p.name), std::move(p.value));
  return record;
}

}  // namespace detail

}  // namespace vyro::verrors
