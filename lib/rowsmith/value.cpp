#include "rowsmith/value.h"

#include <charconv>
#include <cstdio>

#include "base/error.h"
#include "rowsmith/errors.h"

namespace rowsmith {

namespace {
const char* BaseName(ValueType t) {
  switch (t) {
    case ValueType::Null:
      return "nullptr";
    case ValueType::Bool:
      return "bool";
    case ValueType::Int8:
      return "int8_t";
    case ValueType::Int16:
      return "int16_t";
    case ValueType::Int32:
      return "int32_t";
    case ValueType::Int64:
      return "int64_t";
    case ValueType::Uint8:
      return "uint8_t";
    case ValueType::Uint16:
      return "uint16_t";
    case ValueType::Uint32:
      return "uint32_t";
    case ValueType::Uint64:
      return "uint64_t";
    case ValueType::Float32:
      return "float";
    case ValueType::Float64:
      return "double";
    case ValueType::Text:
      return "std::string";
    case ValueType::Bytes:
      return "rowsmith::Bytes";
    case ValueType::Json:
      return "rowsmith::RawJson";
    case ValueType::Time:
      return "rowsmith::Time";
    case ValueType::List:
      return "std::vector";
  }
  return "?";
}

std::string Named(ValueType t, bool ref) {
  std::string n = BaseName(t);
  return ref ? "std::optional<" + n + ">" : n;
}
}  // namespace

Value Value::List(std::vector<Value> items) {
  Value v;
  v.type_ = ValueType::List;
  if (!items.empty()) v.elem_ = Elem(items.front());
  v.list_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

const std::vector<Value>& Value::AsList() const {
  static const std::vector<Value> empty;
  return list_ ? *list_ : empty;
}

bool Value::IsInteger() const {
  switch (type_) {
    case ValueType::Int8:
    case ValueType::Int16:
    case ValueType::Int32:
    case ValueType::Int64:
    case ValueType::Uint8:
    case ValueType::Uint16:
    case ValueType::Uint32:
    case ValueType::Uint64:
      return true;
    default:
      return false;
  }
}

bool Value::IsSigned() const {
  return type_ == ValueType::Int8 || type_ == ValueType::Int16 || type_ == ValueType::Int32 ||
         type_ == ValueType::Int64;
}

bool Value::IsZero() const {
  if (IsNull()) return true;
  if (ref_) return false;  // a set optional is a present reference
  if (IsInteger()) return u_.i == 0;
  switch (type_) {
    case ValueType::Bool:
    case ValueType::Time:
      return u_.i == 0;
    case ValueType::Float32:
    case ValueType::Float64:
      return u_.f == 0;
    case ValueType::Text:
    case ValueType::Bytes:
    case ValueType::Json:
      return s_.empty();
    default:
      return false;
  }
}

std::string Value::TypeName() const {
  if (type_ == ValueType::List) return "std::vector<" + Named(elem_.type_, elem_.ref_) + ">";
  return Named(type_, ref_);
}

std::string FormatTime(Time t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  int64_t ns = duration_cast<nanoseconds>(rest).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()), int(m.count()),
                        int(s.count()));
  std::string out(buf, n);
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::optional<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  size_t p = 10;
  int64_t ns = 0;
  int64_t offset = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    if (!Digits(s, p + 1, 2, h) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !Digits(s, p + 4, 2, mi) || p + 6 >= s.size() || s[p + 6] != ':' ||
        !Digits(s, p + 7, 2, se)) {
      return std::nullopt;
    }
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
    p += 9;
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      size_t start = p;
      int64_t scale = 100000000;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        if (scale > 0) ns += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return std::nullopt;
    }
    if (p < s.size()) {
      char c = s[p];
      if ((c == 'Z' || c == 'z') && p + 1 == s.size()) {
        p = s.size();
      } else if (c == '+' || c == '-') {
        int oh = 0, om = 0, os = 0;
        if (!Digits(s, p + 1, 2, oh)) return std::nullopt;
        p += 3;
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size()) {
          if (!Digits(s, p, 2, om)) return std::nullopt;
          p += 2;
          if (p < s.size() && s[p] == ':') {
            if (!Digits(s, p + 1, 2, os)) return std::nullopt;
            p += 3;
          }
        }
        if (p != s.size()) return std::nullopt;
        offset = (oh * 3600 + om * 60 + os) * (c == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
  }
  Time t = Time(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(se) +
           nanoseconds(ns) - seconds(offset);
  return t;
}

bool IsEmptyResult(const std::exception& e) {
  auto* err = dynamic_cast<const base::Error*>(&e);
  return err != nullptr && base::As<ErrEmptyResultError>(*err) != nullptr;
}

bool IsAffectedRowsDiffer(const std::exception& e) {
  auto* err = dynamic_cast<const base::Error*>(&e);
  return err != nullptr && base::As<ErrAffectedRowsDifferError>(*err) != nullptr;
}

std::string SqlStateOf(const std::exception& e) {
  auto* err = dynamic_cast<const base::Error*>(&e);
  if (err == nullptr) return {};
  auto* d = base::As<DriverError>(*err);
  return d ? d->SqlState() : std::string();
}

}  // namespace rowsmith
