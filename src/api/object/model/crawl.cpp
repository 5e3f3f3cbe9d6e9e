#include "api/object/model/crawl.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "base/sprintf.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// The callback's answer, with the sentinels it throws read as answers.
inline Step Call(const CrawlFn& cb, Value& v) {
  try {
    return cb(v);
  } catch (const base::Error& e) {
    if (base::As<CrawlStopError>(e) != nullptr) return Step::kStop;
    if (base::As<SkipFieldError>(e) != nullptr) return Step::kSkipField;
    throw;
  }
}

std::string CrawlErrorText(const datamodel::Field& x, const Value& w) {
  return base::Sprintf("Crawl Error: Field: %s Value: %s", datamodel::String(&x), w.String());
}

[[noreturn]] void ThrowCrawlError(const std::exception& e, const datamodel::Field& x,
                                  const Value& w) {
  throw base::Wrap(e, CrawlErrorText(x, w));
}

// A marker of w: its column, data model and context, a fresh type. A
// marker is reused for the next call of the same walk, so what a callback
// may have written into the stored members is cleared.
void InitMarker(Value& m, const Value& w, ValueType type, const ValueContext& ctx) {
  m.Id = 0;
  m.ObjectId = 0;
  m.ValueInt.reset();
  if (m.ValueText) m.ValueText.reset();
  m.Type = type;
  m.ColumnApiId = w.ColumnApiId;
  m.DatamodelId = w.DatamodelId;
  m.context_ = ctx;
}

enum class Mark { kGoOn, kSkip, kStop };

// Hands the callback the marker m, made by InitMarker.
Mark AtMarker(const CrawlFn& cb, Value& m, const datamodel::Field& x, const Value& w) {
  Step step;
  try {
    step = Call(cb, m);
  } catch (const std::exception& e) {
    ThrowCrawlError(e, x, w);
  }
  return step == Step::kContinue ? Mark::kGoOn : step == Step::kStop ? Mark::kStop : Mark::kSkip;
}

// The n rows or children of w, each between its RECORD and RECORD_END
// marker, then the end marker of the field: prepare(i) places item i in ctx
// (false: no such item), walk(i) walks it. A "skip field" at a marker
// leaves the rest of the field; the answer is false when the callback
// stopped the walk of the record.
template <class Prepare, class Walk>
bool Items(size_t n, const CrawlFn& cb, Value& m, const datamodel::Field& x, const Value& w,
           const ValueContext& ctx, ValueType endType, Prepare prepare, Walk walk) {
  for (size_t i = 0; i < n; ++i) {
    if (!prepare(i)) continue;
    InitMarker(m, w, ValueType::kRecord, ctx);
    m.ValueInt = static_cast<int64_t>(i);
    if (Mark a = AtMarker(cb, m, x, w); a != Mark::kGoOn) return a == Mark::kSkip;
    walk(i);
    InitMarker(m, w, ValueType::kRecordEnd, ctx);
    m.ValueInt = static_cast<int64_t>(i);
    if (Mark a = AtMarker(cb, m, x, w); a != Mark::kGoOn) return a == Mark::kSkip;
  }
  InitMarker(m, w, endType, w.context_);
  return AtMarker(cb, m, x, w) != Mark::kStop;
}

constexpr std::string_view kOff = "off";

// Where each column's first value sits in a record, so that each field of
// the mask finds its value in a step instead of a search through the
// record: a mask shows hundreds of fields over records of a hundred values.
// Small records keep their column ids side by side and are scanned, which
// costs less than hashing them; larger ones get an open-addressed table
// keyed by column API id. Built once per walk of the record.
class ValueIndex {
 public:
  explicit ValueIndex(const Record& r) : r_(r), n_(r.size()) {
    if (n_ <= kScanned) {
      for (size_t i = 0; i < n_; ++i) {
        const Value* v = r_[i].get();
        ids_[i] = v != nullptr && v->ColumnApiId ? *v->ColumnApiId : kNoId;
      }
      return;
    }
    // At most half full, and only as large as that needs.
    size_t cap = 2 * kScanned;
    shift_ = 64 - std::countr_zero(cap);
    while (cap < 2 * n_) {
      cap *= 2;
      --shift_;
    }
    heap_ = std::make_unique<Slot[]>(cap);
    slots_ = heap_.get();
    mask_ = cap - 1;
    // In record order, and only the first value of a column is kept.
    for (size_t i = 0; i < n_; ++i) {
      const Value* v = r_[i].get();
      if (v == nullptr || !v->ColumnApiId) continue;
      const int64_t id = *v->ColumnApiId;
      for (size_t h = Hash(id);; h = (h + 1) & mask_) {
        Slot& slot = slots_[h];
        if (slot.pos == 0) {
          slot = Slot{id, i + 1};
          break;
        }
        if (slot.id == id) break;
      }
    }
  }

  // The first value of the column, or none.
  Value* Find(int64_t id) const {
    if (slots_ == nullptr) {
      for (size_t i = 0; i < n_; ++i) {
        if (ids_[i] == id) return id != kNoId ? At(i) : nullptr;
      }
      return nullptr;
    }
    for (size_t h = Hash(id);; h = (h + 1) & mask_) {
      const Slot& slot = slots_[h];
      if (slot.pos == 0) return nullptr;
      if (slot.id == id) return At(slot.pos - 1);
    }
  }

 private:
  static constexpr size_t kScanned = 32;
  // A scanned value without column; no column has this id.
  static constexpr int64_t kNoId = INT64_MIN;
  struct Slot {
    int64_t id;
    size_t pos;  // the value's position + 1; 0: a free slot
  };

  // The index holds positions, not values, and reads the record when asked.
  Value* At(size_t i) const { return i < r_.size() ? r_[i].get() : nullptr; }

  size_t Hash(int64_t id) const {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  const Record& r_;
  size_t n_;
  int64_t ids_[kScanned];
  Slot* slots_ = nullptr;
  size_t mask_ = 0;
  int shift_ = 0;
  std::unique_ptr<Slot[]> heap_;
};

// Where each field of a mask finds its value: the fields with a column and
// their column ids side by side, worked out once per mask, so that a walk
// over a record that fills few of hundreds of fields reads one small array
// instead of every field and its column. What the walk reads of a field
// beyond that (its mode, output flags and inheritance) it reads from the
// field itself, and only for a field that has a value. Masks of a data
// model version keep their fields once they are in use; a mask whose field
// list changed since (as tests build them) is planned afresh for its walk.
struct CrawlPlan {
  struct Entry {
    int64_t apiId;
    const datamodel::Field* field;
  };
  std::vector<Entry> entries;
  const void* fields = nullptr;  // the field list the plan was made from
  size_t count = 0;

  static CrawlPlan Of(const datamodel::Mask& mask) {
    CrawlPlan p;
    p.fields = mask.Fields.data();
    p.count = mask.Fields.size();
    p.entries.reserve(mask.Fields.size());
    for (const auto& fp : mask.Fields) {
      // Splitters have no column.
      if (fp->Column != nullptr) p.entries.push_back(Entry{fp->Column->ApiId, fp.get()});
    }
    return p;
  }
  bool Fits(const datamodel::Mask& mask) const {
    return fields == mask.Fields.data() && count == mask.Fields.size();
  }
};

// Whether a field without a value of its own can take one over from the
// object's ancestors (getInheritedValue's test of the table).
bool MayInherit(const Object* o, const datamodel::Mask& mask) {
  if (o == nullptr) return false;
  const datamodel::Table* t = o->Mask() != nullptr ? o->Mask()->Table : mask.Table;
  return t != nullptr && t->AnyHierarchical();
}

}  // namespace

void FillFileValue(Value& f, const Value& w, size_t i) {
  const ValueFile& file = *w.Files[i];
  f.Type = ValueType::kFile;
  f.ColumnApiId = w.ColumnApiId;
  f.DatamodelId = w.DatamodelId;
  f.context_ = w.context_;
  f.context_.parentValue = const_cast<Value*>(&w);
  f.ValueJson =
      "{\"FrontendPrefs\":" + (file.FrontendPrefs.empty() ? "{}" : file.FrontendPrefs) + "}";
  f.ValueBool = file.Preferred;
  f.ValueText = file.Name;
  f.ValueFileId = file.Id;
  f.ValueFile = w.Files[i];
  f.ValueInt = static_cast<int64_t>(i);
}

Value* Object::getInheritedValue(const datamodel::Field& field) const {
  if (!field.HasInheritance() || field.Column == nullptr) return nullptr;
  const datamodel::Table* t = Mask() != nullptr ? Mask()->Table : nullptr;
  if (t == nullptr && field.Mask != nullptr) t = field.Mask->Table;
  if (t == nullptr || !t->AnyHierarchical()) return nullptr;
  const int64_t apiId = field.Column->ApiId;
  auto up = [&](const Object* o) -> const Object* {
    if (t->Hierarchical) return o->Parent.get();
    return o->PolyParents.empty() ? nullptr : o->PolyParents[0].get();
  };
  for (const Object* p = up(this); p != nullptr; p = up(p)) {
    if (p->Record == nullptr) continue;
    for (const auto& v : *p->Record) {
      if (v != nullptr && v->ColumnApiId == apiId) {
        v->context_.Inherited = true;
        return v.get();
      }
    }
  }
  return nullptr;
}

namespace {

// The walk of r; with rowOf set, r is row rowOf of a nested value and every
// value of it takes its place (depth, index, parent value, record) first,
// also the values that no field of the mask shows.
// marker is the one marker value of the whole walk: a marker is in use only
// during its callback, so every level shares it.
void CrawlRecord(Record* r, const CrawlFn& cb, const ValueContext& s, Value* rowOf, Value& m) {
  if (r == nullptr) return;
  if (s.Mask == nullptr) throw base::Error("Record.Crawl: mask cannot be <nil>");
  // A reverse-nested child does not show the link back to its parent.
  const Value* around = s.parentObjectValue();
  const datamodel::Column* backLink =
      around != nullptr && around->Type == ValueType::kReverseNested && around->Column() != nullptr
          ? around->Column()->OtherColumn
          : nullptr;
  if (rowOf != nullptr) {
    for (const auto& vp : *r) {
      if (vp == nullptr) continue;
      vp->context_.NestedDepth = s.NestedDepth;
      vp->context_.NestedIdx = s.NestedIdx;
      vp->context_.parentValue = rowOf;
      vp->context_.record = r;
    }
  }
  const ValueIndex index(*r);

  const CrawlPlan* plan =
      &s.Mask->CrawlCache.Get<CrawlPlan>([&] { return CrawlPlan::Of(*s.Mask); });
  CrawlPlan fresh;
  if (!plan->Fits(*s.Mask)) {
    fresh = CrawlPlan::Of(*s.Mask);
    plan = &fresh;
  }
  const bool mayInherit = MayInherit(s.Object, *s.Mask);
  for (const CrawlPlan::Entry& e : plan->entries) {
    Value* w = index.Find(e.apiId);
    const bool own = w != nullptr;
    if (!own && !mayInherit) continue;
    const datamodel::Field& x = *e.field;
    if (std::string_view(x.EditMode) == kOff && !x.OutputDetail && !x.OutputText && !x.OutputTable)
      continue;
    if (!own) w = s.Object->getInheritedValue(x);
    if (w == nullptr) continue;
    // An own value of an inheriting field is marked as not inherited: a
    // descendant's walk may have marked it when it took the value over.
    if (own && x.HasInheritance()) w->context_.Inherited = false;
    if (backLink != nullptr && backLink == x.Column) continue;

    ValueContext& wc = w->context_;
    wc.record = r;
    wc.parentValue = s.parentValue;
    wc.Mask = s.Mask;
    wc.Field = &x;
    wc.NestedDepth = s.NestedDepth;
    wc.NestedDiveDepth = s.NestedDiveDepth;
    wc.NestedIdx = s.NestedIdx;

    Step step;
    try {
      step = Call(cb, *w);
    } catch (const std::exception& e) {
      ThrowCrawlError(e, x, *w);
    }
    if (step == Step::kStop) return;
    if (step == Step::kSkipField) continue;

    switch (w->Type) {
      case ValueType::kFiles:
        for (size_t i = 0; i < w->Files.size(); ++i) {
          if (w->Files[i] == nullptr) continue;
          Value f;
          FillFileValue(f, *w, i);
          try {
            step = Call(cb, f);
          } catch (const std::exception& e) {
            ThrowCrawlError(e, x, *w);
          }
          if (step == Step::kStop) return;
          // Files have no rest to skip: the answer is a failure, made
          // without the sentinel so that no enclosing walk reads it as one.
          if (step == Step::kSkipField) {
            throw base::Error(CrawlErrorText(x, *w) + ": " + ErrSkipField().Message());
          }
        }
        break;
      case ValueType::kNested: {
        ValueContext rs = wc;
        rs.Mask = x.SubMask.get();
        rs.parentValue = w;
        rs.NestedDepth += 1;
        const bool goOn = Items(
            w->Nested.size(), cb, m, x, *w, rs, ValueType::kNestedEnd,
            [&](size_t i) {
              rs.NestedIdx = static_cast<int32_t>(i);
              return true;
            },
            [&](size_t i) {
              if (w->Nested[i] == nullptr) return;
              try {
                CrawlRecord(w->Nested[i].get(), cb, rs, w, m);
              } catch (const std::exception& e) {
                throw base::Wrap(e, "Callback Error");
              }
            });
        if (!goOn) return;
        break;
      }
      case ValueType::kReverseNested: {
        ValueContext cs = wc;
        cs.parentValue = w;
        if (x.Dive) {
          cs.Mask = s.Mask;
          cs.NestedDiveDepth += 1;
        } else {
          cs.Mask = x.SubMask.get();
        }
        const bool goOn = Items(
            w->ReverseNested.size(), cb, m, x, *w, cs, ValueType::kReverseNestedEnd,
            [&](size_t i) {
              const Object* child = w->ReverseNested[i].get();
              if (child == nullptr) return false;
              cs.NestedIdx = static_cast<int32_t>(i);
              cs.Object = child->context_.reverseParent;
              return true;
            },
            [&](size_t i) {
              Object* child = w->ReverseNested[i].get();
              if (child->Record == nullptr) return;
              try {
                ValueContext own = cs;
                own.Object = child;
                CrawlRecord(child->Record.get(), cb, own, nullptr, m);
              } catch (const std::exception& e) {
                ThrowCrawlError(e, x, *w);
              }
            });
        if (!goOn) return;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

void Crawl(Record* r, const CrawlFn& cb, const ValueContext& s) {
  Value marker;
  CrawlRecord(r, cb, s, nullptr, marker);
}

void Crawl(Object& o, const CrawlFn& cb, const ValueContext& state) {
  ValueContext s = state;
  s.Object = &o;
  Crawl(o.Record.get(), cb, s);
}

}  // namespace vyro::object
