// Placeholder rewriting, literal escaping, the null rule and the debug and
// error texts.
#include <bit>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/sprintf.h"
#include "base/times.h"
#include "rowsmith/internal.h"

namespace rowsmith {

namespace internal {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double v, bool is32, bool fixed) {
  char buf[512];
  std::to_chars_result r;
  if (is32) {
    r = fixed
            ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
            : std::to_chars(buf, buf + sizeof buf, static_cast<float>(v));
  } else {
    r = fixed ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
              : std::to_chars(buf, buf + sizeof buf, v);
  }
  out.append(buf, r.ptr);
}

bool AppendNumber(std::string& out, const Value& v) {
  switch (v.Type()) {
    case ValueType::Int8:
    case ValueType::Int16:
    case ValueType::Int32:
    case ValueType::Int64:
      AppendInt(out, v.AsInt());
      return true;
    case ValueType::Uint8:
    case ValueType::Uint16:
    case ValueType::Uint32:
    case ValueType::Uint64:
      AppendUint(out, v.AsUint());
      return true;
    case ValueType::Float32:
      AppendFloat(out, v.AsFloat(), true, false);
      return true;
    case ValueType::Float64:
      AppendFloat(out, v.AsFloat(), false, false);
      return true;
    default:
      return false;
  }
}

void ThrowScanError(int col, std::string_view name, std::string_view text, const char* type) {
  throw base::Error("Scan error on column index " + std::to_string(col) + ", name " +
                    base::Quote(name) + ": converting " + base::Quote(text) + " to " + type +
                    ": invalid syntax");
}

namespace {
template <class T>
T ParseNumberColumn(int col, std::string_view name, std::string_view text, const char* type) {
  T v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    ThrowScanError(col, name, text, type);
  }
  return v;
}
}  // namespace

int64_t ParseIntColumn(int col, std::string_view name, std::string_view text) {
  return ParseNumberColumn<int64_t>(col, name, text, "int64_t");
}

double ParseFloatColumn(int col, std::string_view name, std::string_view text) {
  return ParseNumberColumn<double>(col, name, text, "double");
}

Time ParseTimeColumn(std::string_view name, std::string_view text) {
  auto t = base::ParseStoredTime(text);
  if (!t) {
    throw base::Error("NullTime.Scan: parsing time " + base::Quote(text) + " in column " +
                      base::Quote(name) + ": unknown time format");
  }
  return *t;
}

void CheckNoNul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw ErrTextHasNul();
  }
}

namespace {

// Go's %b of a float: the integer mantissa, "p" and the exponent of two.
std::string BinaryFloat(double v, bool is32) {
  std::string out;
  uint64_t mant;
  int exp;
  bool neg;
  if (is32) {
    uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    neg = bits >> 31;
    exp = int(bits >> 23) & 0xff;
    mant = bits & ((1u << 23) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= 1u << 23;
    }
    exp += -127 - 23;
  } else {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    neg = bits >> 63;
    exp = int(bits >> 52) & 0x7ff;
    mant = bits & ((uint64_t(1) << 52) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t(1) << 52;
    }
    exp += -1023 - 52;
  }
  if (neg) out += '-';
  AppendUint(out, mant);
  out += 'p';
  out += exp >= 0 ? '+' : '-';
  AppendInt(out, exp >= 0 ? exp : -exp);
  return out;
}

// The value in its default text form (Go's %v).
std::string PlainText(const Value& v) {
  if (v.IsNull()) return "<nil>";
  std::string out;
  if (AppendNumber(out, v)) return out;
  switch (v.Type()) {
    case ValueType::Bool:
      return v.AsBool() ? "true" : "false";
    case ValueType::Text:
    case ValueType::Json:
      return v.AsString();
    case ValueType::Bytes: {
      out = "[";
      for (size_t i = 0; i < v.AsString().size(); ++i) {
        if (i) out += ' ';
        AppendUint(out, static_cast<unsigned char>(v.AsString()[i]));
      }
      return out + "]";
    }
    case ValueType::Time:
      return base::FormatRfc3339(v.AsTime());
    case ValueType::List: {
      out = "[";
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        out += PlainText(item);
      }
      return out + "]";
    }
    default:
      break;
  }
  return "<nil>";
}

std::string ArgText(const Value& v) {
  if ((v.Type() == ValueType::Float32 || v.Type() == ValueType::Float64) && !v.IsNull()) {
    return BinaryFloat(v.AsFloat(), v.Type() == ValueType::Float32);
  }
  return PlainText(v);
}

std::string ArgsListing(const Args& args, bool values) {
  if (args.empty()) return " <none>";
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& a = args[i];
    out += " #";
    AppendUint(out, i);
    if (a.Type() == ValueType::Null) {
      out += " <nil>\n";
      continue;
    }
    out += ' ';
    out += a.TypeName();
    if (values) {
      out += ' ';
      out += ArgText(a);
    }
    out += '\n';
  }
  return out;
}

std::string CutStatement(std::string_view stmt) {
  if (stmt.size() > 2000) return std::string(stmt.substr(0, 2000)) + "...";
  return std::string(stmt);
}

void AppendListLiteral(std::string& out, const Value& item) {
  bool ref = item.IsRef();
  if (item.Type() == ValueType::Text) {
    out += item.IsNull() ? "null" : DB::EscValue(item.AsString());
    return;
  }
  if (item.Type() == ValueType::Int32 || item.Type() == ValueType::Int64) {
    if (item.IsNull()) {
      out += "null";
    } else {
      AppendInt(out, item.AsInt());
    }
    return;
  }
  (void)ref;
  throw base::Error("Unable to add type: " + item.TypeName() +
                    " in slice placeholder. Can only add string, *string, int, int32, int64, "
                    "*int, *int32  and *int64");
}

}  // namespace

void appendPlaceholder(const DB& db, std::string& out, size_t argIndex) {
  if (db.PlaceholderMode == PlaceholderNumbered) {
    out += '$';
    AppendUint(out, argIndex);
  } else {
    out += '?';
  }
}

Rewritten replaceArgs(const DB& db, std::string_view stmt, const Args& args) {
  const char value = static_cast<char>(db.PlaceholderValue);
  const char key = static_cast<char>(db.PlaceholderKey);
  Rewritten r;
  r.sql.reserve(stmt.size() + 16);
  r.args.reserve(args.size());
  size_t in = 0;
  for (size_t i = 0; i < stmt.size(); ++i) {
    char c = stmt[i];
    if (c != value && c != key) {
      r.sql += c;
      continue;
    }
    if (i + 1 < stmt.size() && stmt[i + 1] == c) {
      r.sql += c;
      ++i;
      continue;
    }
    if (in >= args.size()) {
      throw base::Error("replaceArgs: Expecting #" + std::to_string(in + 1) +
                        " arg. Got: " + std::to_string(args.size()) + " args.");
    }
    const Value& a = args[in++];
    if (c == key) {
      if (a.Type() != ValueType::Text || a.IsNull()) {
        throw base::Error(std::string("replaceArgs: Unable to replace ") + key + " with type " +
                          a.TypeName() + ", need *string or string.");
      }
      r.sql += DB::Esc(a.AsString());
      continue;
    }
    if (a.Type() != ValueType::List) {
      r.args.push_back(a);
      appendPlaceholder(db, r.sql, r.args.size());
      continue;
    }
    const auto& items = a.AsList();
    if (items.empty()) {
      throw base::Error("rowsmith: replaceArgs: Unable to merge empty slice: \"" +
                        std::string(stmt) + "\"");
    }
    r.sql += '(';
    if (static_cast<int>(items.size()) <= db.MaxPlaceholder) {
      const FieldInfo& f = ListItemField(a.ElemIsRef());
      for (size_t k = 0; k < items.size(); ++k) {
        if (k) r.sql += ',';
        r.args.push_back(nullValue(items[k], f));
        appendPlaceholder(db, r.sql, r.args.size());
      }
    } else {
      for (size_t k = 0; k < items.size(); ++k) {
        if (k) r.sql += ',';
        AppendListLiteral(r.sql, items[k]);
      }
    }
    r.sql += ')';
  }
  for (; in < args.size(); ++in) r.args.push_back(args[in]);
  return r;
}

std::string argsToString(const Args& args) { return ArgsListing(args, true); }

std::string sqlDebug(const DB& db, std::string_view stmt, const Args& args) {
  return db.String() + " SQL:\n " + CutStatement(stmt) + " \nARGS:\n" + argsToString(args) + "\n";
}

StatementError sqlError(const DB& db, const std::exception& cause, std::string_view stmt,
                        const Args& args) {
  return StatementError("Database Error: " + db.String() + " SQL:\n " + CutStatement(stmt) +
                            " \nARGS:\n" + ArgsListing(args, false) + "\n",
                        base::Capture(cause));
}

void logLine(const DB& db, std::string_view line, bool table) {
  if (db.DebugLog) {
    db.DebugLog(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ostream& out = table ? std::cout : std::cerr;
  out << line << (line.ends_with('\n') ? "" : "\n") << std::flush;
}

Value nullValue(const Value& v, const FieldInfo& f) {
  if (!v.IsZero()) return v;
  if (f.AllowNull()) return Value();
  if (f.ptr && f.notNull) {
    throw base::Panic("Unable to store <nil> pointer in \"notnull\" field: " + f.name);
  }
  return v;
}

const FieldInfo& ListItemField(bool ref) {
  static const FieldInfo plain = [] {
    FieldInfo f;
    f.name = f.dbName = "item";
    return f;
  }();
  static const FieldInfo reference = [] {
    FieldInfo f;
    f.name = f.dbName = "item";
    f.ptr = true;
    return f;
  }();
  return ref ? reference : plain;
}

Value fieldValue(const FieldInfo& f, const void* rec) {
  if (!f.isJson) return f.access->Get(rec);
  try {
    return f.access->Get(rec);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to marshal as data as json.");
  }
}

ColumnValues valuesFromStruct(const StructInfo& info, const void* rec) {
  ColumnValues out;
  out.reserve(info.Fields().size());
  for (const auto& f : info.Fields()) {
    if (f.readOnly) continue;
    Value v = fieldValue(f, rec);
    if (f.omitEmpty && v.IsZero()) continue;
    out.emplace_back(&f, std::move(v));
  }
  return out;
}

}  // namespace internal

std::string DB::Esc(std::string_view ident) {
  internal::CheckNoNul(ident);
  std::string out;
  out.reserve(ident.size() + 2);
  out += '"';
  for (char c : ident) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string DB::EscValue(std::string_view text) {
  internal::CheckNoNul(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string DB::EscValueForInsert(const Value& v, const FieldInfo& f) const {
  Value nv = internal::nullValue(v, f);
  if (nv.IsNull()) return "NULL";
  std::string out;
  // Integers of every width, unsigned ones too, are written as signed 64-bit.
  if (nv.IsInteger()) {
    internal::AppendInt(out, nv.AsInt());
    return out;
  }
  switch (nv.Type()) {
    case ValueType::Text:
    case ValueType::Bytes:
    case ValueType::Json:
      return EscValue(nv.AsString());
    case ValueType::Float32:
      internal::AppendFloat(out, nv.AsFloat(), true, true);
      return out;
    case ValueType::Float64:
      internal::AppendFloat(out, nv.AsFloat(), false, true);
      return out;
    case ValueType::Bool:
      return nv.AsBool() ? "TRUE" : "FALSE";
    case ValueType::Time:
      return EscValue(base::FormatRfc3339(nv.AsTime()));
    default:
      break;
  }
  throw base::Panic("EscValueForInsert failed: " + nv.TypeName() +
                    ", underlying type: " + (nv.Type() == ValueType::List ? "slice" : "invalid"));
}

}  // namespace rowsmith
