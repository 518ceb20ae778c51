#include "internal/procenv/procenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace rorara::procenv {
namespace {

const Env kAgentVars = {
    "AI_AGENT=1",
    "CLAUDECODE=1",
    "CLAUDE_CODE_ENTRYPOINT=cli",
    "CLAUDE_CODE_SSE_PORT=1",
    "CLAUDE_CODE_SESSION_ID=s",
    "CLAUDE_CODE_CHILD_SESSION=1",
    "CLAUDE_CODE_REMOTE=1",
    "CLAUDE_CODE_REMOTE_SESSION_ID=r",
    "CLAUDE_CODE_BRIDGE_SESSION_ID=b",
    "CLAUDE_CODE_MESSAGING_SOCKET=/s",
    "CLAUDE_CODE_MESSAGING_TOKEN=t",
    "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST=1",
    "CLAUDE_PID=1",
    "CLAUDE_JOB_DIR=/j",
    "CLAUDE_ENV_FILE=/e",
    "CLAUDE_EFFORT=high",
    "ZORVI_TOKEN=x",
    "ZORVI=1",
    "SG_AGENTIC_MODE=y",
    "KEVRO_ENV=0",
    "KEVRO_PANE_ID=p_stale",
    "KEVRO_SHIM_BIN=/stale",
};

Env With(Env env, const Env& more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

TEST(ProcEnvTest, Table) {
  struct Case {
    const char* name;
    std::function<Env()> build;
    Env want;
  };
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const Case cases[] = {
      {"every agent and owned variable goes, KEVRO_ENV=1 comes",
       [] { return Build(With({"HOME=/h"}, With(kAgentVars, {"TERM=xterm"})), {}); },
       {"HOME=/h", "TERM=xterm", "KEVRO_ENV=1"}},
      {"empty base", [] { return Build({}, {}); }, {"KEVRO_ENV=1"}},
      {"names are case-sensitive here",
       [] {
         return Build({"claudecode=1", "zorvi_a=1", "kevro_pane_id=x", "Sg_Agentic=1"}, {});
       },
       {"claudecode=1", "zorvi_a=1", "kevro_pane_id=x", "Sg_Agentic=1", "KEVRO_ENV=1"}},
      {"windows rules ignore case",
       [] {
         return Build({"kevro_pane_id=x", "CLAUDECODE=1", "ClaudeCode=1", "ZoRvI_x=1",
                       "SG_AGENTIC_Z=1", "Home=h"},
                      {}, true);
       },
       {"Home=h", "KEVRO_ENV=1"}},
      {"later extra entry wins, base entry of that name dropped (windows)",
       [] {
         return Build({"FOO=0", "BAR=b"}, {"FOO=1", "foo=2"}, true);
       },
       {"BAR=b", "KEVRO_ENV=1", "foo=2"}},
      {"later extra entry wins (here FOO and foo differ)",
       [] {
         return Build({"FOO=0", "BAR=b"}, {"FOO=1", "foo=2", "FOO=3"});
       },
       {"BAR=b", "KEVRO_ENV=1", "foo=2", "FOO=3"}},
      {"extra KEVRO_ENV replaces the mark",
       [] { return Build({}, {"KEVRO_ENV=0"}); },
       {"KEVRO_ENV=0"}},
      {"an entry without = is all name",
       [] {
         return Build({"ODD", "CLAUDECODE"}, {"ODD=1"});
       },
       {"KEVRO_ENV=1", "ODD=1"}},
      {"agent pane: pane id added, stale one dropped, PATH untouched",
       [] {
         return ForAgentPane({"PATH=/usr/bin", "KEVRO_PANE_ID=p_old", "CLAUDE_PID=3"}, "p_1",
                             {"A=1"});
       },
       {"PATH=/usr/bin", "KEVRO_ENV=1", "KEVRO_PANE_ID=p_1", "A=1"}},
      {"agent pane: extra may override the pane id",
       [] { return ForAgentPane({}, "p_1", {"KEVRO_PANE_ID=p_2"}); },
       {"KEVRO_ENV=1", "KEVRO_PANE_ID=p_2"}},
      {"agent pane without a pane id",
       [] { return ForAgentPane({"X=1"}, "", {}); },
       {"X=1", "KEVRO_ENV=1"}},
      {"terminal pane with no shim folder: daemon env, PATH untouched",
       [] { return ForTerminalPane("p_3", ""); }, Build(Environ(), {"KEVRO_PANE_ID=p_3"})},
      {"terminal pane with a shim folder", [] { return ForTerminalPane("p_3", "/shim"); },
       [&] {
         Env want = Build(Environ(), {"KEVRO_PANE_ID=p_3", "KEVRO_SHIM_BIN=/shim"});
         for (std::string& e : want) {
           if (Key(e) == "PATH") e = "PATH=/shim" + (path.empty() ? "" : ":" + path);
         }
         return want;
       }()},
      {"program dir moved to the front once",
       [] {
         return WithProgramDir({"A=1", "PATH=/a:/usr/bin:/b:/usr/bin"}, "/usr/bin/claude");
       },
       {"A=1", "PATH=/usr/bin:/a:/b"}},
      {"empty PATH entries are kept",
       [] { return WithProgramDir({"PATH=/a::/b"}, "/x/prog"); },
       {"PATH=/x:/a::/b"}},
      {"empty PATH value", [] { return WithProgramDir({"PATH="}, "/x/prog"); }, {"PATH=/x"}},
      {"PATH that is only the folder",
       [] { return WithProgramDir({"PATH=/x"}, "/x/prog"); },
       {"PATH=/x"}},
      {"no PATH: appended", [] { return WithProgramDir({"A=1"}, "/x/prog"); }, {"A=1", "PATH=/x"}},
      {"program at the root", [] { return WithProgramDir({"PATH=/a"}, "/prog"); }, {"PATH=/:/a"}},
      {"bare program name leaves PATH",
       [] { return WithProgramDir({"PATH=/a"}, "claude"); },
       {"PATH=/a"}},
      {"relative program path leaves PATH",
       [] { return WithProgramDir({"PATH=/a"}, "bin/claude"); },
       {"PATH=/a"}},
      {"lower-case path is another variable here",
       [] { return WithProgramDir({"Path=/a"}, "/x/prog"); },
       {"Path=/a", "PATH=/x"}},
      {"windows rules: Path keeps its spelling, ; separates",
       [] {
         return WithProgramDir({"Path=C:\\a;;C:\\tools;C:\\b"}, "C:\\tools\\claude.exe", true);
       },
       {"Path=C:\\tools;C:\\a;;C:\\b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.build(), c.want) << c.name;
  }
}

TEST(ProcEnvTest, Stripped) {
  for (const std::string& entry : kAgentVars) {
    std::string_view name = Key(entry);
    bool owned = name.substr(0, 6) == "KEVRO_";
    EXPECT_EQ(Stripped(name), !owned) << name;
  }
  EXPECT_FALSE(Stripped("CLAUDE_CODE_OAUTH_TOKEN"));
  EXPECT_FALSE(Stripped("ZORV"));
  EXPECT_FALSE(Stripped("claudecode"));
  EXPECT_TRUE(Stripped("claudecode", true));
  EXPECT_TRUE(Stripped("sg_agentic_x", true));
}

}  // namespace
}  // namespace rorara::procenv
