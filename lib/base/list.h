// base list: the one shape of a domain list.
//
// A list type derives from List<E>, which holds the elements and gives what
// every list does: iteration, size and emptiness, and the elements as a
// vector for the code that needs one (an API taking a vector, the JSON
// codec, the record scanner). The operations that index or change the list
// are protected; a list type publishes, with `using`, only those its callers
// use, beside the domain operations it adds:
//
//   class PoolList : public base::List<std::shared_ptr<Pool>> {
//    public:
//     using List::List;
//     using List::push_back;
//     std::vector<int64_t> Ids() const;
//   };
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace base {

template <class E>
class List {
 public:
  using value_type = E;
  using iterator = typename std::vector<E>::iterator;
  using const_iterator = typename std::vector<E>::const_iterator;
  using size_type = std::size_t;
  using reference = E&;
  using const_reference = const E&;

  List() = default;
  explicit List(std::vector<E> items) : items_(std::move(items)) {}
  List(std::initializer_list<E> items) : items_(items) {}
  template <std::input_iterator It>
  List(It first, It last) : items_(first, last) {}

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The elements, for code that takes a vector.
  const std::vector<E>& Items() const { return items_; }

 protected:
  std::vector<E>& MutableItems() { return items_; }

  E& operator[](std::size_t i) { return items_[i]; }
  const E& operator[](std::size_t i) const { return items_[i]; }
  E& at(std::size_t i) { return items_.at(i); }
  const E& at(std::size_t i) const { return items_.at(i); }
  E& front() { return items_.front(); }
  const E& front() const { return items_.front(); }
  E& back() { return items_.back(); }
  const E& back() const { return items_.back(); }

  void push_back(const E& e) { items_.push_back(e); }
  void push_back(E&& e) { items_.push_back(std::move(e)); }
  template <class... A>
  E& emplace_back(A&&... args) {
    return items_.emplace_back(std::forward<A>(args)...);
  }
  template <class... A>
  iterator insert(const_iterator pos, A&&... args) {
    return items_.insert(pos, std::forward<A>(args)...);
  }
  iterator erase(const_iterator pos) { return items_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  void pop_back() { items_.pop_back(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void resize(std::size_t n) { items_.resize(n); }
  void clear() { items_.clear(); }
  template <class Pred>
  std::size_t EraseIf(Pred pred) {
    return std::erase_if(items_, pred);
  }

  bool operator==(const List& other) const = default;

 private:
  std::vector<E> items_;
};

// Whether T is a domain list (derives from List of its elements).
template <class T>
concept DomainList = std::derived_from<T, List<typename T::value_type>>;

}  // namespace base
