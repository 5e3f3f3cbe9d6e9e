/*
 * Searches, edits, compares and prints lists of 64-bit ids. Diff, AddUnique and Remove scan small
 * inputs directly and put larger ones through IdSet, a hash set in one array that never grows, so
 * its size must be settled before the first Insert. Both ways give the same values in the same
 * order. Int64Intersect uses such sets at every size, while Int64Unique keeps a standard set
 * beside its vector of ids.
 */
#include "base/intarr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace base {

namespace {

// Below this product of list sizes a nested scan beats building a set.
constexpr std::size_t kScanLimit = 256;

// An open-addressing set of ids sized once for the values it will hold. One
// array of keys, with the smallest id as the mark of a free slot (that id
// itself is kept in a flag).
class IdSet {
 public:
  // The capacity is a power of two at least twice `expected`, so for 100 values it is 256. At
  // least half the slots then stay free, which is what ends the probe loops in Insert and
  // Contains; inserting more distinct values than expected would break that.
  explicit IdSet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    mask_ = cap - 1;
    // Slot keeps the top log2(cap) bits of the product: for 256 slots the shift is 56, which
    // leaves an index from 0 to 255.
    shift_ = 64 - static_cast<int>(std::countr_zero(cap));
    keys_ = std::make_unique_for_overwrite<int64_t[]>(cap);
    // The array comes uninitialized, so each slot must be marked free before the first probe.
    std::fill_n(keys_.get(), cap, kFree);
  }
  IdSet(std::span<const int64_t> values) : IdSet(values.size()) {
    for (int64_t v : values) Insert(v);
  }

  // Returns whether the value was new.
  bool Insert(int64_t v) {
    // The free mark can't be stored as a key, since its slot would still read as empty. The flag's
    // old value tells whether this id was new.
    if (v == kFree) return !std::exchange(hasFree_, true);
    std::size_t i = Slot(v);
    for (; keys_[i] != kFree; i = (i + 1) & mask_) {
      if (keys_[i] == v) return false;
    }
    keys_[i] = v;
    return true;
  }

  bool Contains(int64_t v) const {
    if (v == kFree) return hasFree_;
    // Follows the same probe path as Insert. Keys are never removed, so the first free slot proves
    // the value absent.
    for (std::size_t i = Slot(v); keys_[i] != kFree; i = (i + 1) & mask_) {
      if (keys_[i] == v) return true;
    }
    return false;
  }

 private:
  static constexpr int64_t kFree = std::numeric_limits<int64_t>::min();

  std::size_t Slot(int64_t v) const {
    return static_cast<std::size_t>((static_cast<uint64_t>(v) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::size_t mask_;
  int shift_;
  bool hasFree_ = false;
  std::unique_ptr<int64_t[]> keys_;
};

bool ScanContains(std::span<const int64_t> list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Calls fn(v, inOther) for each value of `list`, whether `other` holds it.
template <class Fn>
void ForEachMember(std::span<const int64_t> list, std::span<const int64_t> other, Fn fn) {
  // With 10 values against 20 the product is 200 and each value is scanned for; with 20 against 20
  // it is 400 and a set is built.
  if (list.size() * other.size() <= kScanLimit) {
    for (int64_t v : list) fn(v, ScanContains(other, v));
    return;
  }
  IdSet set(other);
  for (int64_t v : list) fn(v, set.Contains(v));
}

void AppendList(std::string& out, const IntArr& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", list[i]);
  }
  out += ']';
}

}  // namespace

std::vector<std::string> IntArr::StringArr() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (int64_t v : *this) out.push_back(std::to_string(v));
  return out;
}

std::string IntArr::Join(std::string_view sep) const {
  if (empty()) return "<empty>";
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += sep;
    fmt::format_to(std::back_inserter(out), "{}", (*this)[i]);
  }
  return out;
}

int64_t IntArr::Sum() const {
  uint64_t sum = 0;  // wraps like the 64-bit integers it adds
  for (int64_t v : *this) sum += static_cast<uint64_t>(v);
  return static_cast<int64_t>(sum);
}

int64_t IntArr::Min() const { return empty() ? 0 : *std::min_element(begin(), end()); }

int64_t IntArr::Max() const { return empty() ? 0 : *std::max_element(begin(), end()); }

int64_t IntArr::AvgInt64() const {
  if (empty()) return 0;
  double avg = static_cast<double>(Sum()) / static_cast<double>(size());
  // Dividing as doubles keeps the fraction that integer division would drop: -5 over 2 is -2.5,
  // which rounds to -3.
  return static_cast<int64_t>(std::round(avg));
}

bool IntArr::Contains(int64_t v) const { return std::find(begin(), end(), v) != end(); }

int64_t IntArr::IndexOf(int64_t v) const {
  auto it = std::find(begin(), end(), v);
  return it == end() ? -1 : static_cast<int64_t>(it - begin());
}

void IntArr::Add(std::span<const int64_t> values) {
  // `values` may view this list itself; copy before growing.
  if (!values.empty() && values.data() >= Items().data() &&
      values.data() < Items().data() + size()) {
    std::vector<int64_t> copy(values.begin(), values.end());
    insert(end(), copy.begin(), copy.end());
    return;
  }
  insert(end(), values.begin(), values.end());
}

void IntArr::AddUnique(std::span<const int64_t> values) {
  // `values` may view this list, and push_back or reserve could move the elements it points to.
  std::vector<int64_t> copy(values.begin(), values.end());
  if ((size() + copy.size()) * copy.size() <= kScanLimit) {
    for (int64_t v : copy) {
      if (!Contains(v)) push_back(v);
    }
    return;
  }
  // Sized for the case that no value repeats, as this set takes both the held and the added ones.
  IdSet seen(size() + copy.size());
  for (int64_t v : *this) seen.Insert(v);
  reserve(size() + copy.size());
  for (int64_t v : copy) {
    if (seen.Insert(v)) push_back(v);
  }
}

void IntArr::Remove(std::span<const int64_t> values) {
  if (values.empty() || empty()) return;
  if (values.size() <= 16) {
    // erase_if shifts elements while the predicate still reads the values, so a view of this list
    // would change midway. The set below is already a copy of its own.
    std::vector<int64_t> copy(values.begin(), values.end());
    std::erase_if(MutableItems(), [&](int64_t v) { return ScanContains(copy, v); });
    return;
  }
  IdSet set(values);
  std::erase_if(MutableItems(), [&](int64_t v) { return set.Contains(v); });
}

IntDiffMap IntArr::Diff(std::span<const int64_t> other) const {
  IntDiffMap d;
  // The roles are swapped here: walking `other` against this list finds the new values, and the
  // second walk splits this list into same and removed.
  ForEachMember(other, *this, [&](int64_t v, bool inThis) {
    if (!inThis) d.New.push_back(v);
  });
  ForEachMember(*this, other,
                [&](int64_t v, bool inOther) { (inOther ? d.Same : d.Removed).push_back(v); });
  return d;
}

IntArr& IntArr::Sort() {
  std::sort(begin(), end());
  return *this;
}

std::string IntDiffMap::String() const {
  std::string out = "New: ";
  AppendList(out, New);
  out += " Same: ";
  AppendList(out, Same);
  out += " Removed: ";
  AppendList(out, Removed);
  return out;
}

Int64IntersectResult Int64Intersect(std::span<const int64_t> a, std::span<const int64_t> b) {
  Int64IntersectResult r;
  IdSet inB(b);
  // Shared by both loops. It drops duplicates, and since it holds all of a by the second loop,
  // what is still new there is only in b. For a = {1, 2, 2, 3} and b = {3, 4}, Both gets 3 once
  // and OnlyB gets 4.
  IdSet seen(a.size() + b.size());
  for (int64_t v : a) {
    if (seen.Insert(v)) (inB.Contains(v) ? r.Both : r.OnlyA).push_back(v);
  }
  for (int64_t v : b) {
    if (seen.Insert(v)) r.OnlyB.push_back(v);
  }
  return r;
}

void Int64Unique::Add(std::span<const int64_t> values) {
  for (int64_t v : values) {
    // Ids and set_ must hold the same values; an id is appended only when the set accepts it.
    if (set_.insert(v).second) Ids.push_back(v);
  }
}

std::string Int64Unique::MarshalJSON() const {
  std::string out = "[";
  for (std::size_t i = 0; i < Ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(Ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace base
