// 1,000 objects rendered in the object JSON form ("long" and "index"),
// flat and as leaves 5 levels deep in a hierarchy (4 ancestors shared as a
// tree shares them, each in "_path"), against building the same JSON trees
// by hand from the same objects with the project's JSON library and
// writing them. Both sides compute the standard display, the change log
// and the nested sort keys with the same functions (work the rendering
// shares with any writer); the baseline builds each ancestor's path entry
// once, as ours does. The texts are checked to be equal first. "of bare"
// is the baseline's time over ours (the limit of 3x the time is >= 0.33);
// allocations per object are counted for one run of each. A fifth figure
// leaves the objects' own standard display out, since that shared work is
// a large part of the time. The keys that only the search index reads (the
// read filter, pool markers, full text, terms and link digest of an index
// document, and the facet terms of its linked objects) are left out of the
// "index" form on both sides: the index document benchmark measures them
// against the plain rendering. Each book has an owner and a creator among
// 20 plain users with names, whose display records a load reads once for
// the list (the objects share them, as a load's objects do): "_owner" and
// "_create_user" show the users' names; one rendered owner is printed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/standard.h"
#include "api/object/model/changelog.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/object/model/who_names.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "json/json.h"
#include "paired.h"

// Counting replacements of the global allocation functions; GCC cannot
// see that the inlined malloc and free pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace object_render_bench {
std::atomic<long> gAllocs{0};
}  // namespace object_render_bench

void* operator new(std::size_t n) {
  object_render_bench::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace object_render_bench {

using namespace vyro;
using namespace vyro::datamodel::testing;
using object::Object;
using object::Record;
using object::Value;
namespace json_ = boost::json;

constexpr int kObjects = 1000;
constexpr int kPersons = 50;
constexpr int kUsers = 20;

struct Fixture {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask* mask = nullptr;
  datamodel::Mask* personMask = nullptr;
  datamodel::Field *title, *label, *count, *flag, *chapters, *name, *author, *personName;
  std::vector<std::shared_ptr<Object>> persons, ancestors;
  object::ObjectList objects;
  // The users the books name, as a load reads them.
  std::shared_ptr<object::WhoNames> names = std::make_shared<object::WhoNames>();
  bool deep;

  static datamodel::Field& Search(datamodel::Field& f) {
    f.SearchFulltext = true;
    return f;
  }

  explicit Fixture(bool deep) : deep(deep) {
    dm->Id = 1;
    datamodel::Table& t = AddTable(*dm, "book", 1);
    datamodel::Table& p = AddTable(*dm, "person", 2);
    t.Hierarchical = deep;
    AddColumn(t, "title", "text", 11);
    AddColumn(t, "label", "text_l10n", 12);
    AddColumn(t, "count", "number", 13);
    AddColumn(t, "flag", "boolean", 14);
    datamodel::Table& ch = AddNested(t, "chapters", 15, 3);
    AddColumn(ch, "name", "text", 31);
    AddLink(t, "author", p, 16);
    AddColumn(p, "name", "text", 21);
    mask = &AddMask(t, "book", 101, true);
    title = &Search(AddField(*mask, *t.ColumnByApiId(11)));
    title->StandardOrder = 1;
    label = &Search(AddField(*mask, *t.ColumnByApiId(12)));
    count = &Search(AddField(*mask, *t.ColumnByApiId(13)));
    flag = &Search(AddField(*mask, *t.ColumnByApiId(14)));
    chapters = &Search(AddField(*mask, *t.ColumnByApiId(15)));
    name = &Search(AddField(AddSubMask(*chapters), *ch.ColumnByApiId(31)));
    author = &Search(AddField(*mask, *t.ColumnByApiId(16)));
    personMask = &AddMask(p, "person", 201, true);
    personName = &AddField(*personMask, *p.ColumnByApiId(21));
    personName->StandardOrder = 1;
    author->LinkMask = personMask;
    mask->OwnerOutputMode = "show";
    dm->Enrich(global::Context());
    mask->ParentMask = mask;
    for (int i = 0; i < kUsers; ++i) {
      auto u = std::make_shared<user::User>();
      u->Id = 500 + i;
      u->Version = 1 + i % 3;
      u->Type = "ambrel";
      u->FirstName = "Anna" + std::to_string(i);
      u->LastName = "Berger";
      names->Users[u->Id] = u;
    }

    for (int i = 0; i < kPersons; ++i) {
      auto o = Base(personMask, 100000 + i);
      o->Record->push_back(Text(*personName, "Person " + std::to_string(i)));
      persons.push_back(o);
    }
    // 1 root, 4, 16, 64 ancestors; every leaf under one of the 64.
    std::vector<std::shared_ptr<Object>> level;
    if (deep) {
      std::vector<std::shared_ptr<Object>> above;
      int sid = 200000;
      for (int depth = 0, width = 1; depth < 4; ++depth, width *= 4) {
        level.clear();
        for (int i = 0; i < width; ++i) {
          auto o = Book(sid++, i);
          if (!above.empty()) o->Parent = above[i / 4];
          o->HasChildren = true;
          level.push_back(o);
          ancestors.push_back(o);
        }
        above = level;
      }
    }
    for (int i = 0; i < kObjects; ++i) {
      auto o = Book(1 + i, i);
      if (deep) o->Parent = level[i % level.size()];
      objects.push_back(o);
    }
  }

  std::shared_ptr<Object> Base(const datamodel::Mask* m, int64_t sid) const {
    auto o = std::make_shared<Object>();
    o->Id = sid;
    o->SystemObjectId = sid;
    o->ObjectId = sid;
    o->Version = 1;
    o->LatestVersion = true;
    o->Uuid = "uuid-" + std::to_string(sid);
    o->GlobalObjectId = std::to_string(sid) + "@b";
    o->CreatedAt = object::Time(std::chrono::seconds(1700000000 + sid));
    o->context_.datamodel = dm;
    o->SetMask(m);
    o->Record = std::make_shared<Record>();
    return o;
  }

  static std::shared_ptr<Value> Text(const datamodel::Field& f, std::string s) {
    auto v = object::NewValue(f.Mask, f);
    v->ValueText = std::move(s);
    return v;
  }

  std::shared_ptr<Object> Book(int64_t sid, int i) const {
    auto o = Base(mask, sid);
    o->Owner = acl::Who::NewWhoFromId(500 + sid % kUsers, std::nullopt);
    o->CreateUser = acl::Who::NewWhoFromId(500 + (sid + 7) % kUsers, std::nullopt);
    o->PrincipalNames = names;
    o->Record->push_back(Text(*title, "The title of book " + std::to_string(sid)));
    auto l = object::NewValue(mask, *label);
    l->ValueLoca.Set("de-DE", "Buch " + std::to_string(sid));
    l->ValueLoca.Set("en-US", "Book " + std::to_string(sid));
    auto c = object::NewValue(mask, *count);
    c->ValueInt = sid * 7;
    auto f = object::NewValue(mask, *flag);
    f->ValueBool = sid % 2 == 0;
    auto n = object::NewValue(mask, *chapters);
    for (int r = 0; r < 3; ++r) {
      auto row = std::make_shared<Record>();
      row->push_back(Text(*name, "Chapter " + std::to_string(3 - r)));
      n->Nested.push_back(row);
    }
    n->context_.Field = chapters;
    auto a = object::NewValue(mask, *author);
    a->LinkedObject = persons[i % persons.size()];
    o->Record->push_back(l);
    o->Record->push_back(c);
    o->Record->push_back(f);
    o->Record->push_back(n);
    o->Record->push_back(a);
    return o;
  }
};

const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig de;
    de.Language = loca::LanguageTag::Make("de-DE");
    bc->DatabaseLanguages.push_back(de);
    bc->FrontendLanguages = {de.Language};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

// ---- the baseline: the same trees built by hand

json_::value Loca(const loca::LocaValue& l) { return json_::value_from(l); }

json_::value StandardOf(Object& o, const datamodel::Mask* m, const vcontext::Output& out) {
  vcontext::Output so = out;
  const object::StandardApi s = object::ObjectStandardApi(Ctx(), o, m, so);
  return out.ForIndexFormat ? json_::value_from(s.ForIndex(8000)) : json_::value_from(s);
}

json_::value Chunks(const std::string& s, bool index) {
  if (!index) return json_::value(s);
  return json_::array{json_::value(s)};
}

// The system keys every rendering of these objects has.
json_::object System(Object& o, const datamodel::Mask* m, std::string_view format, bool index,
                     const json_::value& standard) {
  json_::object top;
  top["_objecttype"] = m->Table->Name;
  top["_objecttype_display_name"] = Loca(m->Table->CompileNameLocalized());
  top["_mask"] = m->Name;
  top["_mask_display_name"] = Loca(m->CompileNameLocalized());
  top["_format"] = format;
  top["_uuid"] = o.Uuid;
  top["_system_object_id"] = o.SystemObjectId;
  if (index) {
    top["_global_object_id"] = json_::array{
        json_::value(o.GlobalObjectId), json_::value(std::to_string(o.SystemObjectId) + "@local")};
  } else {
    top["_global_object_id"] = o.GlobalObjectId;
  }
  top["_last_modified"] = object::ChangelogTimeAPI(o.CreatedAt);
  top["_latest_version"] = true;
  top["_system_tags"] = json_::array();
  top["_comment"] = o.Comment;
  top["_created"] = object::ChangelogTimeAPI(o.CreatedAt);
  if (!standard.is_null()) top["_standard"] = standard;
  json_::object level;
  level["_id"] = o.ObjectId;
  level["_version"] = o.Version;
  if (o.Mask()->Table->Hierarchical) {
    top["_system_object_id_parent"] =
        o.Parent ? json_::value(o.Parent->SystemObjectId) : json_::value(nullptr);
    top["_has_children"] = o.HasChildren;
    level["_id_parent"] = o.Parent ? json_::value(o.Parent->ObjectId) : json_::value(nullptr);
    level["_parent_child_idx"] = nullptr;
  }
  top[m->Table->Name] = std::move(level);
  return top;
}

// The principal record of a user the books name, written by hand.
json_::value UserJson(const Fixture& f, const acl::Who* who) {
  const user::User& u = *f.names->Users.at(*who->UserId);
  json_::object o;
  o["_id"] = u.Id;
  o["_version"] = u.Version;
  o["type"] = u.Type;
  o["_generated_displayname"] = u.FirstName + " " + u.LastName;
  o["picture"] = nullptr;
  return json_::object{{"_basetype", "user"}, {"user", std::move(o)}};
}

struct Direct {
  const Fixture& f;
  vcontext::Output out;
  bool index;
  std::map<const Object*, json_::object> entries;  // path entries, once per run

  json_::object Linked(Object& p) {
    const json_::value standard = StandardOf(p, f.personMask, Linkedout());
    return System(p, f.personMask, index ? "index_standard" : "standard", index, standard);
  }
  vcontext::Output Linkedout() const {
    vcontext::Output o = *out.LinkedObjectOutput;
    o.StandardLangs = out.StandardLangs;
    o.PrefLang = out.PrefLang;
    return o;
  }
  json_::object Entry(Object& o) {
    return System(o, f.mask, "standard", index, StandardOf(o, f.mask, out));
  }

  json_::object Book(Object& o) {
    json_::object top =
        System(o, f.mask, out.Format, index, out.Standard ? StandardOf(o, f.mask, out) : nullptr);
    if (index) {
      top["_changelog"] = json_::value_from(object::ChangelogIndex(o));
    }
    if (out.Owner) {
      top["_owner"] = UserJson(f, o.Owner.get());
      top["_create_user"] = UserJson(f, o.CreateUser.get());
    }
    json_::object& level = top["book"].as_object();
    const Record& r = *o.Record;
    level["title"] = Chunks(*r[0]->ValueText, index);
    if (index) {
      json_::object l;
      for (const auto& [lang, text] : r[1]->ValueLoca.Entries())
        l[lang] = json_::array{json_::value(text)};
      level["label"] = std::move(l);
    } else {
      level["label"] = Loca(r[1]->ValueLoca);
    }
    level["count"] = *r[2]->ValueInt;
    level["flag"] = *r[3]->ValueBool;
    json_::array rows;
    for (const auto& row : r[4]->Nested) {
      json_::object ro;
      ro["name"] = Chunks(*(*row)[0]->ValueText, index);
      rows.push_back(std::move(ro));
    }
    const std::string chapters = f.chapters->Column->ApiName;
    level[chapters] = std::move(rows);
    if (index) level[chapters + ":sort"] = json_::value_from(object::NestedSortValue(*r[4], out));
    level["author"] = Linked(*r[5]->LinkedObject);
    if (o.Mask()->Table->Hierarchical) {
      std::vector<Object*> chain;
      for (Object* p = &o; p != nullptr; p = p->Parent.get()) chain.push_back(p);
      json_::array path;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (*it == &o) {
          path.push_back(Entry(o));
          continue;
        }
        auto found = entries.find(*it);
        if (found == entries.end()) found = entries.emplace(*it, Entry(**it)).first;
        path.push_back(found->second);
      }
      top["_level"] = static_cast<int64_t>(chain.size()) - 1;
      top["_path"] = std::move(path);
    }
    return top;
  }

  std::string Run() {
    entries.clear();
    json_::array list;
    list.reserve(f.objects.size());
    for (const auto& o : f.objects) {
      json_::value doc = Book(*o);
      json::SortKeys(doc);
      list.push_back(std::move(doc));
    }
    json::WriteOptions w;
    w.EscapeHtml = false;
    return json::Write(list, w);
  }
};

vcontext::Output Options(bool index, bool standard = true) {
  vcontext::Output out = index ? vcontext::OutputIndex(Ctx()) : vcontext::OutputLong(Ctx());
  out.ForIndexTopLevel = false;
  for (auto* linked : {&out.LinkedObjectOutput, &out.LinkedObjectOutputDeep}) {
    if (*linked == nullptr) continue;
    auto plain = std::make_shared<vcontext::Output>(**linked);
    plain->IndexFacets = false;
    *linked = plain;
  }
  out.Standard = standard;
  out.StandardLangs = Ctx().Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  out.PrefLang.Data = out.StandardLangs;
  return out;
}

size_t sink = 0;

bool AddFigure(vyro::bench::Paired& paired, const char* label, const Fixture& f, bool index,
               bool standard = true) {
  const vcontext::Output out = Options(index, standard);
  auto direct = std::make_shared<Direct>(Direct{f, out, index, {}});
  const std::string ours = object::MarshalJSON(Ctx(), f.objects, out);
  const std::string base = direct->Run();
  if (ours != base) {
    size_t at = 0;
    while (at < ours.size() && at < base.size() && ours[at] == base[at]) ++at;
    const size_t from = at > 200 ? at - 200 : 0;
    std::fprintf(stderr, "%s: texts differ at %zu:\nours: %s\nbare: %s\n", label, at,
                 ours.substr(from, 400).c_str(), base.substr(from, 400).c_str());
    return false;
  }
  const long a0 = gAllocs.load();
  sink += object::MarshalJSON(Ctx(), f.objects, out).size();
  const long a1 = gAllocs.load();
  sink += direct->Run().size();
  const long a2 = gAllocs.load();
  const json_::value first = json::ParseStrict(ours).as_array().at(0);
  const json_::value* owner = first.as_object().if_contains("_owner");
  std::printf("%s: the first owner %s\n", label,
              owner != nullptr ? json::Write(*owner).c_str() : "(none)");
  std::printf("%s: %zu bytes; allocations per object: ours %.0f, bare %.0f\n", label, ours.size(),
              static_cast<double>(a1 - a0) / kObjects, static_cast<double>(a2 - a1) / kObjects);
  paired.Add(
      label, kObjects / 1000.0, "ko", 1.0 / 3.0,
      [&f, out] { sink += object::MarshalJSON(Ctx(), f.objects, out).size(); },
      [direct] { sink += direct->Run().size(); });
  return true;
}

}  // namespace object_render_bench

int main(int argc, char** argv) {
  using namespace object_render_bench;
  benchmark::Initialize(&argc, argv);
  static const Fixture flat(false), deep(true);
  vyro::bench::Paired paired;
  if (!AddFigure(paired, "long, flat", flat, false) ||
      !AddFigure(paired, "long, 5 levels", deep, false) ||
      !AddFigure(paired, "index, flat", flat, true) ||
      !AddFigure(paired, "index, 5 levels", deep, true) ||
      // Without the object's own standard display, the part of the work
      // that is this rendering's own weighs more.
      !AddFigure(paired, "long, flat, no own standard", flat, false, false)) {
    return 1;
  }
  paired.Run();
  std::printf("us/ko is microseconds per 1000 objects: objects/s = 1e9 / (us/ko)\n");
  return 0;
}
