// Test fixtures of this folder: temporary checkouts built with the real git, and a wrapper
// `git` put first on PATH for the cases that need git to misbehave.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

namespace rorara::git::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rorara_git_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command line for fixture set-up; its exit status.
inline int Sh(const std::string& line) { return std::system(line.c_str()); }

inline void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// git in dir with the rest of a shell command line; its exit status, output dropped.
inline int GitIn(const std::string& dir, const std::string& cmd) {
  return Sh("cd " + dir + " && git " + cmd + " >/dev/null 2>&1");
}

// git's standard output in dir, trailing newlines removed.
inline std::string GitOut(const std::string& dir, const std::string& args) {
  std::string s;
  if (FILE* p = ::popen(("git -C " + dir + " " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) s.append(buf, n);
    ::pclose(p);
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Under root: a bare repository r.git whose main holds one commit of files (name, text),
// made in its clone o, and a second clone w on main tracking origin/main.
struct Clones {
  std::string r, o, w;
};
inline Clones MakeClones(const std::string& root,
                         std::initializer_list<std::pair<std::string, std::string>> files) {
  Clones c{root + "/r.git", root + "/o", root + "/w"};
  Sh("git init -q --bare -b main " + c.r + " && git clone -q " + c.r + " " + c.o + " 2>/dev/null");
  for (const auto& [name, text] : files) WriteFile(c.o + "/" + name, text);
  GitIn(c.o, "add -A && git commit -q -m first && git push -q origin main");
  Sh("git clone -q " + c.r + " " + c.w);
  return c;
}

// Git of the fixtures: no user or system configuration, a fixed identity.
inline void IsolateGit(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "t", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "t@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "t", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "t@example.invalid", 1);
}

// Puts dir first on PATH while it lives.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::string path = dir + ":" + old_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

inline bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Whether pid has ended (or is only a zombie) within limit.
inline bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace rorara::git::testing
