// The instance connection's state: its shutdown handler and the threads it
// started, replaced as a whole by each connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/shutdown/shutdown.h"

namespace vyro::apiserver {

class Instance {
 public:
  Instance();
  // The current connection's shutdown handler.
  std::shared_ptr<shutdown::Handler> Current() const;
  // Starts a new connection's handler; its threads are joined after its
  // shutdown functions ran.
  void Renew();
  // Takes the current handler and leaves a fresh, empty one in its place.
  std::shared_ptr<shutdown::Handler> Take();
  // Runs fn on a thread of the current connection.
  void Go(std::function<void()> fn);

 private:
  struct Connection {
    std::shared_ptr<shutdown::Handler> handler = std::make_shared<shutdown::Handler>();
    std::mutex mu;
    std::vector<std::thread> threads;
  };
  static std::shared_ptr<Connection> NewConnection();

  mutable std::mutex mu_;
  std::shared_ptr<Connection> current_;
};

}  // namespace vyro::apiserver
