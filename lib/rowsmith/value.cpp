/*
 * Builds list values, classifies and names what a Value holds, and picks database failures out of
 * caught exceptions. A Value's type tag decides which part of its storage the predicates read,
 * while the null and reference flags are separate from that tag. The zero test also steers writes:
 * Save inserts a record whose key is zero and updates it otherwise, and bulk inserts use it to
 * drop columns.
 */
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
      return "record::RawJson";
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
  // Must run before the move below, which empties items. An empty list keeps the element type
  // Null, so its name reads "std::vector<nullptr>".
  if (!items.empty()) v.elem_ = Elem(items.front());
  v.list_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

// Any value without a list yields one shared empty vector, so the reference is always valid to
// iterate; otherwise it lives as long as the list's storage.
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
  // Comes before the reference test because an unset optional has both flags set: an empty
  // optional is zero, while an optional holding 0 is not.
  if (IsNull()) return true;
  if (ref_) return false;  // a set optional is a present reference
  if (IsInteger()) return u_.i == 0;
  switch (type_) {
    case ValueType::Bool:
    case ValueType::Time:
      return u_.i == 0;
    case ValueType::Float32:
    case ValueType::Float64:
      // Negative zero counts as zero, NaN does not.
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
  // Only one level of nesting is kept, so a vector of int vectors is named
  // "std::vector<std::vector>".
  if (type_ == ValueType::List) return "std::vector<" + Named(elem_.type_, elem_.ref_) + ">";
  return Named(type_, ref_);
}

bool IsEmptyResult(const std::exception& e) {
  // The pointer form of the cast gives null for foreign exceptions instead of throwing.
  auto* err = dynamic_cast<const base::Error*>(&e);
  return err != nullptr && base::As<ErrEmptyResultError>(*err) != nullptr;
}

bool IsAffectedRowsDiffer(const std::exception& e) {
  auto* err = dynamic_cast<const base::Error*>(&e);
  return err != nullptr && base::As<ErrAffectedRowsDifferError>(*err) != nullptr;
}

// An empty result means no driver error was found, or that the driver's own state was empty.
std::string SqlStateOf(const std::exception& e) {
  auto* err = dynamic_cast<const base::Error*>(&e);
  if (err == nullptr) return {};
  auto* d = base::As<DriverError>(*err);
  return d ? d->SqlState() : std::string();
}

}  // namespace rowsmith
