// One rescore step of a body: a rescorer over the top hits of a window.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "elastic/interfaces.h"

namespace elastic {

class Rescore {
 public:
  Rescore& WindowSize(int n) {
    windowSize_ = n;
    return *this;
  }
  Rescore& Rescorer(RescorerPtr rescorer) {
    rescorer_ = std::move(rescorer);
    return *this;
  }
  // Set by the search body from its default window just before it asks
  // for this step's value; used when the step has no window of its own.
  Rescore& DefaultRescoreWindowSize(std::optional<int> n) {
    defaultRescoreWindowSize_ = n;
    return *this;
  }
  bool IsEmpty() const { return rescorer_ == nullptr; }

  // {"window_size", Name(): the rescorer's value}; the window is the own
  // one, else the default, else left out. The rescorer's error passes.
  // Only called on a step with a rescorer.
  boost::json::value Source() const;

 private:
  RescorerPtr rescorer_;
  std::optional<int> windowSize_;
  std::optional<int> defaultRescoreWindowSize_;
};

inline std::shared_ptr<Rescore> NewRescore() { return std::make_shared<Rescore>(); }

}  // namespace elastic
