// A counter that Close waits to reach zero, on its own so that the holders of one need not
// take the pane runtime with it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace rorara::server {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace rorara::server
