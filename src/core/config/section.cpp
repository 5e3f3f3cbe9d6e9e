#include "core/config/section.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "core/config/config.h"

namespace vyro::config {

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t pos = path.find('.'); pos != std::string_view::npos; pos = path.find('.')) {
    parts.push_back(path.substr(0, pos));
    path.remove_prefix(pos + 1);
  }
  parts.push_back(path);
  return parts;
}

struct Registry {
  std::mutex mu;
  std::vector<const SectionBase*> slots;     // every section in construction order (= index)
  std::vector<const SectionBase*> sections;  // the registered ones
  size_t generation = 0;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

// ---- the record below "vyro", assembled from ConfigVyro and the sections --
//
// Every assembled record (the vyro record, a group such as "Services", a
// section with sections below it) works on the Config itself: its members
// reach from the Config to their values.

// Reaches from a Config to the value that an assembled record wraps (Vyro or
// a section's value), or to nothing for pure groups.
struct Underlying {
  const fields::RecordType* type = nullptr;
  const SectionBase* section = nullptr;  // null: Config.Vyro

  void* Get(void* config) const {
    auto* c = static_cast<Config*>(config);
    return section != nullptr ? c->Sections().Get(*section) : static_cast<void*>(&c->Vyro);
  }
  const void* Get(const void* config) const {
    const auto* c = static_cast<const Config*>(config);
    return section != nullptr ? c->Sections().Get(*section) : static_cast<const void*>(&c->Vyro);
  }
};

// A member of the wrapped record, reached through the Config.
class WrappedAccess final : public fields::FieldAccess {
 public:
  WrappedAccess(Underlying under, const fields::FieldInfo& inner) : under_(under), inner_(inner) {}
  void* Get(void* config) const override { return inner_.Get(under_.Get(config)); }
  const void* Get(const void* config) const override { return inner_.Get(under_.Get(config)); }
  void Copy(void* dst, const void* src) const override {
    inner_.Copy(under_.Get(dst), under_.Get(src));
  }
  const fields::Shape& MemberShape() const override { return inner_.GetShape(); }

 private:
  Underlying under_;
  const fields::FieldInfo& inner_;
};

// A section without sections below it: its own value and shape.
class SectionAccess final : public fields::FieldAccess {
 public:
  explicit SectionAccess(const SectionBase& section) : section_(section) {}
  void* Get(void* config) const override {
    return static_cast<Config*>(config)->Sections().Get(section_);
  }
  const void* Get(const void* config) const override {
    return static_cast<const Config*>(config)->Sections().Get(section_);
  }
  void Copy(void* dst, const void* src) const override { section_.Assign(Get(dst), Get(src)); }
  const fields::Shape& MemberShape() const override { return section_.ValueShape(); }

 private:
  const SectionBase& section_;
};

struct SectionGroup {};

// An assembled record: its value is the Config.
class GroupShape final : public fields::Shape {
 public:
  GroupShape(std::string name, std::vector<fields::FieldInfo> fields)
      : Shape(fields::ShapeKind::kRecord, fields::LeafType::kOther, typeid(SectionGroup),
              "config section " + name),
        record_(std::move(name), std::move(fields)) {}
  const fields::RecordType* Record() const override { return &record_; }
  fields::AnyValue MakeZero() const override {
    throw base::Panic("a configuration section group has no value of its own: " + TypeName());
  }

 private:
  fields::RecordType record_;
};

// A member that is an assembled record: it works on the same Config.
class GroupAccess final : public fields::FieldAccess {
 public:
  explicit GroupAccess(const GroupShape& shape) : shape_(shape) {}
  void* Get(void* config) const override { return config; }
  const void* Get(const void* config) const override { return config; }
  void Copy(void* dst, const void* src) const override {
    for (const fields::FieldInfo& f : shape_.Record()->Fields()) f.Copy(dst, src);
  }
  const fields::Shape& MemberShape() const override { return shape_; }

 private:
  const GroupShape& shape_;
};

struct Node {
  std::string name;  // one step
  std::string key;
  const SectionBase* section = nullptr;
  std::vector<std::unique_ptr<Node>> children;
};

// Built shapes are kept for the life of the process: field tables and
// shapes handed out earlier refer to them.
std::deque<std::unique_ptr<GroupShape>>& Built() {
  static std::deque<std::unique_ptr<GroupShape>> built;
  return built;
}

fields::FieldInfo BuildField(const Node& node, const std::string& path);

// The shape of a node with children: the wrapped record's members, then the
// children's.
const GroupShape& BuildGroup(const Node& node, Underlying under, const std::string& path) {
  std::vector<fields::FieldInfo> fields;
  if (under.type != nullptr) {
    for (const fields::FieldInfo& f : under.type->Fields()) {
      fields.emplace_back(f.Name(), f.Key(), f.IsPublic(),
                          std::make_shared<WrappedAccess>(under, f));
    }
  }
  for (const auto& child : node.children) {
    if (under.type != nullptr && under.type->Find(child->name) != nullptr) {
      throw base::Panic("configuration section " + path + child->name +
                        " is a member of the record above it");
    }
    fields.push_back(BuildField(*child, path));
  }
  Built().push_back(std::make_unique<GroupShape>(path.empty() ? "Vyro" : path, std::move(fields)));
  return *Built().back();
}

fields::FieldInfo BuildField(const Node& node, const std::string& path) {
  const std::string here = path + node.name;
  if (node.children.empty()) {
    return fields::FieldInfo(node.name, node.key, true,
                             std::make_shared<SectionAccess>(*node.section));
  }
  Underlying under;
  if (node.section != nullptr) {
    under.section = node.section;
    under.type = node.section->ValueShape().Record();
    if (under.type == nullptr) {
      throw base::Panic("configuration section " + here + " holds sections but is no record");
    }
  }
  const GroupShape& shape = BuildGroup(node, under, here + ".");
  return fields::FieldInfo(node.name, node.key, true, std::make_shared<GroupAccess>(shape));
}

const GroupShape& BuildVyro(const std::vector<const SectionBase*>& sections) {
  Node root;
  for (const SectionBase* s : sections) {
    const auto names = SplitPath(s->Name());
    const auto keys = SplitPath(s->Key());
    Node* at = &root;
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = std::find_if(at->children.begin(), at->children.end(),
                             [&](const auto& n) { return n->name == names[i]; });
      if (it == at->children.end()) {
        at->children.push_back(std::make_unique<Node>());
        at->children.back()->name = std::string(names[i]);
        at->children.back()->key = std::string(keys[i]);
        it = at->children.end() - 1;
      } else if ((*it)->key != keys[i]) {
        throw base::Panic("configuration section " + s->Name() + ": key " + std::string(keys[i]) +
                          " differs from " + (*it)->key + " of another section");
      }
      at = it->get();
    }
    at->section = s;
  }
  return BuildGroup(root, Underlying{&fields::TableOf<ConfigVyro>(), nullptr}, "");
}

}  // namespace

boost::json::value SectionBase::ToJson(const void* value) const { return encode_(value); }

SectionBase::SectionBase(std::string_view name, std::string_view key, const fields::Shape& shape,
                         Encoder encode)
    : encode_(encode), name_(name), key_(key), shape_(shape) {
  if (name.empty() || SplitPath(name).size() != SplitPath(key).size()) {
    throw base::Panic("configuration section " + name_ + ": the path and the keys " + key_ +
                      " differ in their steps");
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (const SectionBase* s : r.slots) {
    if (s->Name() == name_) throw base::Panic("configuration section " + name_ + " declared twice");
  }
  index_ = r.slots.size();
  r.slots.push_back(this);
}

void RegisterSections(std::initializer_list<const SectionBase*> sections) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (const SectionBase* s : sections) {
    if (std::find(r.sections.begin(), r.sections.end(), s) != r.sections.end()) continue;
    r.sections.push_back(s);
    ++r.generation;
  }
}

std::vector<const SectionBase*> RegisteredSections() {
  Registry& r = TheRegistry();
  std::vector<const SectionBase*> out;
  {
    std::lock_guard lock(r.mu);
    out = r.sections;
  }
  std::sort(out.begin(), out.end(),
            [](const SectionBase* a, const SectionBase* b) { return a->Name() < b->Name(); });
  return out;
}

const fields::Shape& VyroShape() {
  static std::mutex mu;
  static const GroupShape* current = nullptr;
  static size_t builtFor = 0;
  std::lock_guard lock(mu);
  const size_t generation = [] {
    Registry& r = TheRegistry();
    std::lock_guard registryLock(r.mu);
    return r.generation;
  }();
  if (current == nullptr || builtFor != generation) {
    current = &BuildVyro(RegisteredSections());
    builtFor = generation;
  }
  return *current;
}

// ---- values -------------------------------------------------------------------

SectionValues::SectionValues(const SectionValues& other) { *this = other; }

SectionValues& SectionValues::operator=(const SectionValues& other) {
  if (this == &other) return *this;
  const Registry& r = TheRegistry();
  std::vector<std::shared_ptr<void>> copy(other.values_.size());
  for (size_t i = 0; i < other.values_.size(); ++i) {
    if (other.values_[i]) copy[i] = r.slots[i]->Clone(other.values_[i].get());
  }
  values_ = std::move(copy);
  return *this;
}

void* SectionValues::Get(const SectionBase& section) {
  if (values_.size() <= section.Index()) values_.resize(section.Index() + 1);
  auto& v = values_[section.Index()];
  if (!v) v = section.New();
  return v.get();
}

const void* SectionValues::Get(const SectionBase& section) const {
  if (section.Index() < values_.size() && values_[section.Index()]) {
    return values_[section.Index()].get();
  }
  return section.Zero();
}

void* SectionValues::Find(const SectionBase& section) {
  return section.Index() < values_.size() ? values_[section.Index()].get() : nullptr;
}

}  // namespace vyro::config
