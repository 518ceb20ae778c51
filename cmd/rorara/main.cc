#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/rorara/app.h"

int main(int argc, char** argv) {
  // A client that drops its socket must never end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = rorara::cmd::run(
      args, [](std::string_view text) { (void)!::write(1, text.data(), text.size()); }, nullptr);
  std::fflush(nullptr);
  // Background threads may still hold the daemon's objects: leave without running the
  // destructors of statics under them.
  ::_exit(code);
}
