// The pane-origin trace of one accepted loopback connection: the socket look-up and the
// search of the daemon's descendants, with 500 processes below the benchmark process and
// the connection held by the last of them (the worst case of the search).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "internal/peercheck/peercheck.h"
#include "internal/server/panes/pane_origin.h"

namespace {

using rorara::peercheck::Endpoint;

struct Tree {
  std::vector<pid_t> kids;
  Endpoint peer, local;

  Tree() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    socklen_t n = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = ::accept(l, nullptr, nullptr);
    sockaddr_in p{};
    n = sizeof p;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&p), &n);
    peer = *Endpoint::Parse("127.0.0.1", ntohs(p.sin_port));
    local = *Endpoint::Parse("127.0.0.1", ntohs(a.sin_port));
    for (int i = 0; i < 500; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        if (i != 499) ::close(c);
        for (;;) ::pause();
      }
      kids.push_back(pid);
    }
    ::close(c);  // only the last child holds the client end now
    (void)s;
  }
  ~Tree() {
    for (pid_t p : kids) ::kill(p, SIGKILL);
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  }
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

void BM_PaneOriginTrace(benchmark::State& state) {
  Tree& tree = TheTree();
  for (auto _ : state) {
    auto sock = rorara::peercheck::LookupPeerSocket(tree.peer, tree.local);
    auto found = rorara::server::FindDescendantHolding(::getpid(), sock->inode);
    if (!found.ok() || found->pid != tree.kids.back()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PaneOriginTrace)->Unit(benchmark::kMillisecond);

void BM_SocketLookupOnly(benchmark::State& state) {
  Tree& tree = TheTree();
  for (auto _ : state)
    benchmark::DoNotOptimize(rorara::peercheck::LookupPeerSocket(tree.peer, tree.local));
}
BENCHMARK(BM_SocketLookupOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
