/*
 * Builds sort keys for the rows of nested values and puts the rows in the order of those keys. The
 * keys are plain texts, so one byte comparison serves numbers, dates, links and texts alike. The
 * list form of SortNested skips objects whose table has no nested sort and hands the others to the
 * single-object form, which crawls the values, asks SortBy for the keys of each row and sorts with
 * NestedLess. SortBy and NestedLess share the order of the sort entries: key i belongs to entry i.
 */
#include "api/object/codec/nested_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>

#include "api/object/codec/render_standard.h"
#include "api/object/model/crawl.h"
#include "api/pool/pool.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "iso8601/iso8601.h"

namespace vyro::object {

namespace {

using datamodel::types::ValueType;

// Numbers sort as texts once shifted above zero and written to a fixed width.
constexpr int64_t kSortOffset = 4611686018427387903;

// The shift puts negative numbers below positive ones in text order: -1 gives
// 0004611686018427387902 and 0 gives 0004611686018427387903. This holds for n from
// -4611686018427387903 up to 4611686018427387904, where the sum is neither negative nor too large
// for int64_t.
std::string Padded(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%022lld", static_cast<long long>(n + kSortOffset));
  return buf;
}

std::string Folded(std::string_view text, int pad) {
  std::string out = base::FoldStr(text);
  return pad > 0 ? base::PadStr(out, pad) : out;
}

// t may be null: a date value without a time passes nullptr on to iso8601::Sort.
std::string TimeKey(const iso8601::Time* t) { return iso8601::Sort(t, true).String(); }

// The number of a range in the search index: the start of from, the end of
// to, or their rounded middle.
int64_t FromTo(const DateRange& r) {
  // Doubles keep the sum of two far instants from overflowing. llround rounds halves away from
  // zero: 0 and 5 give 3.
  if (r.From && r.To) {
    return std::llround(
        (static_cast<double>(r.From->From.Unix) + static_cast<double>(r.To->To.Unix)) / 2.0);
  }
  // At least one end must be set, or the empty To would be read. SortBy handles a range with
  // neither end before it calls this.
  return r.From ? r.From->From.Unix : r.To->To.Unix;
}

// Falls back to the row's own values when the entry carries no column; null when no value of the
// row has that column id.
const datamodel::Column* SortColumn(const datamodel::NestedSort& s, const Record& row) {
  if (s.Column != nullptr) return s.Column;
  for (const auto& v : row) {
    const datamodel::Field* f = v != nullptr ? v->context_.Field : nullptr;
    if (f != nullptr && f->Column != nullptr && f->Column->ApiId == s.ApiId) return f->Column;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> SortBy(const global::Context& ctx, const Record& row,
                                const datamodel::NestedSorts& sorts, int pad,
                                const user::PrefLang& langs) {
  std::vector<std::string> keys(sorts.size());
  for (size_t i = 0; i < sorts.size(); ++i) {
    const datamodel::Column* c = SortColumn(sorts[i], row);
    // A row without the boolean value sorts like false instead of as an empty key, which would go
    // last.
    if (c != nullptr && c->Type == "boolean") keys[i] = "0";
  }
  for (const auto& vp : row) {
    if (vp == nullptr || !vp->ColumnApiId) continue;
    const Value& v = *vp;
    // One value may fill several keys, as two entries can name the same column with different
    // subfields.
    for (size_t i = 0; i < sorts.size(); ++i) {
      const datamodel::NestedSort& s = sorts[i];
      if (s.ApiId != *v.ColumnApiId) continue;
      std::string& key = keys[i];
      switch (v.Type) {
        case ValueType::kText:
        case ValueType::kString:
          key = Folded(v.ValueText.value_or(""), pad);
          break;
        case ValueType::kLinked: {
          Object* l = v.LinkedObject.get();
          // The key stays empty, so a row without a linked object goes last ascending.
          if (l == nullptr) break;
          const datamodel::Table* target =
              v.context_.Field != nullptr && v.context_.Field->Column != nullptr
                  ? v.context_.Field->Column->OtherTable
                  : nullptr;
          if (target != nullptr && s.SubField == target->Name + "._pool.pool.name") {
            if (l->Pool != nullptr) key = Folded(l->Pool->Name.Best(langs.Frontend), pad);
          } else if (s.SubField == "_standard.1.text" && l->Mask() != nullptr &&
                     !langs.Data.empty()) {
            std::vector<loca::LanguageTag> tags;
            tags.reserve(langs.Data.size());
            for (const auto& d : langs.Data) tags.push_back(d.Language);
            key = Folded(RenderStandard(ctx, l, langs.Data, 1).Best(tags), pad);
          }
          break;
        }
        case ValueType::kDaterange: {
          const DateRange* r = v.ValueDateRange.get();
          if (r == nullptr || (!r->From && !r->To)) {
            // A range with no end gets 22 zeros, the width of Padded, so it sorts ahead of a range
            // from 1970, whose key starts with 0004611.
            key = std::string(22, '0');
          } else if (s.SubField == "to") {
            // An open end falls back to the other one, which the test above has shown to exist.
            key = TimeKey(r->To ? &*r->To : &*r->From);
          } else if (s.SubField == "from") {
            key = TimeKey(r->From ? &*r->From : &*r->To);
          } else {
            key = Padded(FromTo(*r));
          }
          break;
        }
        case ValueType::kDate:
        case ValueType::kDatetime:
          key = TimeKey(v.ValueTime ? &*v.ValueTime : nullptr);
          break;
        case ValueType::kBoolean:
          key = v.ValueBool.value_or(false) ? "1" : "0";
          break;
        case ValueType::kNumber:
        case ValueType::kInteger2:
          if (v.ValueInt) key = Padded(*v.ValueInt);
          break;
        default:
          throw base::Error("Unsupported value type for nested_sort: " +
                            base::Quote(datamodel::types::String(v.Type)));
      }
    }
  }
  return keys;
}

bool NestedLess(const std::vector<std::string>& a, const std::vector<std::string>& b,
                const datamodel::NestedSorts& sorts) {
  for (size_t i = 0; i < sorts.size() && i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool before = !a[i].empty() && (b[i].empty() || a[i] < b[i]);
    // Equal keys were skipped above, so negating gives a true reverse order and no row comes
    // before itself.
    return sorts[i].Order == "desc" ? !before : before;
  }
  return false;
}

void SortNested(const global::Context& ctx, Object& o, const user::PrefLang& langs) {
  const datamodel::Mask* mask = o.Mask();
  if (mask == nullptr || mask->Table == nullptr || !mask->Table->HasNestedSort) return;
  ValueContext state;
  state.Mask = mask;
  Crawl(
      o,
      [&ctx, &langs](Value& v) {
        const datamodel::Field* f = v.context_.Field;
        if (v.Type != ValueType::kNested || v.Nested.empty() || f == nullptr ||
            f->NestedSort.empty()) {
          return Step::kContinue;
        }
        // Keys are built once per row ahead of the sort, since a linked key may render an object.
        std::vector<std::vector<std::string>> keys;
        keys.reserve(v.Nested.size());
        for (const auto& row : v.Nested) {
          keys.push_back(SortBy(ctx, *row, f->NestedSort, -1, langs));
        }
        // Row numbers are sorted instead of rows, so keys[i] keeps belonging to v.Nested[i] during
        // the sort.
        std::vector<size_t> order(v.Nested.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
          return NestedLess(keys[a], keys[b], f->NestedSort);
        });
        std::vector<std::shared_ptr<Record>> rows;
        rows.reserve(order.size());
        for (size_t i : order) rows.push_back(v.Nested[i]);
        v.Nested = std::move(rows);
        return Step::kContinue;
      },
      state);
}

void SortNested(const global::Context& ctx, ObjectList& list) {
  // The languages are looked up once an object needs them.
  std::optional<user::PrefLang> langs;
  for (const auto& o : list) {
    const datamodel::Mask* m = o->Mask();
    if (m == nullptr || m->Table == nullptr || !m->Table->HasNestedSort) continue;
    if (!langs) langs = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
    try {
      SortNested(ctx, *o, *langs);
    } catch (const base::Panic&) {
      // Ahead of the general handler, so that a Panic passes on without the added message.
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "ObjectList.Load sort nested failed");
    }
  }
}

}  // namespace vyro::object
