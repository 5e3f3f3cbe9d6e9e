/*
 * Supplies the fallbacks that Shape operations reach when a type's kind does not support them,
 * plus table lookup, public-member copying and type-name demangling; each fallback goes through
 * WrongKind and throws base::Panic.
 */
#include "fields/fields.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/error.h"

namespace fields {

namespace {
// Being noreturn, it lets the non-void fallbacks below end without a return value.
[[noreturn]] void WrongKind(const Shape& shape, const char* op) {
  throw base::Panic(std::string(op) + " on a value of type " + shape.TypeName());
}
}  // namespace

void* Shape::Deref(void*, bool) const { WrongKind(*this, "Deref"); }
const void* Shape::Deref(const void*) const { WrongKind(*this, "Deref"); }
void* Shape::MapFind(void*, std::string_view) const { WrongKind(*this, "MapFind"); }
const void* Shape::MapFind(const void*, std::string_view) const { WrongKind(*this, "MapFind"); }
void Shape::MapStore(void*, std::string, void*) const { WrongKind(*this, "MapStore"); }
void Shape::MapForEach(const void*,
                       const std::function<void(const std::string&, const void*)>&) const {
  WrongKind(*this, "MapForEach");
}
std::size_t Shape::ListSize(const void*) const { WrongKind(*this, "ListSize"); }
void* Shape::ListAt(void*, std::size_t) const { WrongKind(*this, "ListAt"); }
const void* Shape::ListAt(const void*, std::size_t) const { WrongKind(*this, "ListAt"); }
void* Shape::ListAppend(void*) const { WrongKind(*this, "ListAppend"); }

// Compares case-sensitively in table order, so "Name" and "name" are distinct members.
const FieldInfo* RecordType::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.Name() == name) return &f;
  }
  return nullptr;
}

// Private members of dst keep their values.
void RecordType::CopyPublic(void* dst, const void* src) const {
  for (const auto& f : fields_) {
    if (f.IsPublic()) f.Copy(dst, src);
  }
}

namespace detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string name(out);
  // The demangler allocates with malloc, so the text is copied into name first and then freed
  // here.
  std::free(out);
  return name;
}

}  // namespace detail

}  // namespace fields
