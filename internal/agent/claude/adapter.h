// The adapter of the vendor "claude": it runs the Claude Code CLI in stream-JSON mode, one
// JSON object per line each way, with a settings value built for the session and a
// filtered environment, inside a process group that dies with the session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/claude/hooks.h"
#include "internal/agent/contract.h"

namespace rorara::agent::claude {

// The longest settings JSON passed inline on the command line.
inline constexpr size_t kMaxInlineSettings = 8192;

class Adapter : public agent::Adapter,
                public CatalogProvider,
                public EffortDefaulter,
                public TranscriptLocator,
                public BoundedHistoryReader,
                public UntilHistoryReader,
                public SessionLister,
                public CoveredSessionLister,
                public Rewinder {
 public:
  std::string binary;                           // empty: resolve, else "claude" on PATH
  std::function<std::string()> resolve;         // the login-path lookup of "claude"
  std::string binary_name;                      // argv[0]; empty: the executable path
  std::vector<std::string> environ;             // empty: the daemon's own environment
  ClockFunc now;                                // the parser's clock
  DebugFunc debugf;                             // silent when empty
  std::string projects_root;                    // the CLI's transcripts
  std::chrono::nanoseconds control_timeout{0};  // <= 0: 10 s
  std::function<Result<bool>(const Context&, const std::string& binary)> probe_resume_at;
  std::chrono::nanoseconds silence_timeout{0};  // <= 0: 30 s
  // How long a line to the CLI may wait for room in its input pipe; <= 0: 10 s.
  std::chrono::nanoseconds write_timeout{0};

  std::string Vendor() override { return "claude"; }
  std::string TelemetryLevel() override { return "stream"; }
  Result<std::shared_ptr<Session>> Start(const Context& ctx, const Spec& spec) override;
  // The saved transcript of a folder's session replayed as events (transcript.cc).
  Result<std::vector<Event>> ReadHistory(const std::string& cwd,
                                         const std::string& session_id) override;
  Result<HistoryRead> ReadHistoryBounded(const std::string& cwd,
                                         const std::string& session_id) override;
  Result<HistoryRead> ReadHistoryUntil(const std::string& cwd, const std::string& session_id,
                                       int64_t until) override;
  Result<std::string> TranscriptPath(const std::string& cwd,
                                     const std::string& session_id) override;
  // Saved sessions of a folder, newest first (saved_sessions.cc); the covered form marks
  // what it could not read.
  Result<SessionList> ListSessions(const Context& ctx, const std::string& cwd,
                                   int limit) override;
  Result<SessionList> ListSessionsCovered(const Context& ctx, const std::string& cwd, int limit,
                                          SessionListingCoverage* coverage) override;
  void SessionListingCoverageSupported() override {}
  Result<RewindPlan> RewindPoint(const std::string& cwd, const std::string& session_id,
                                 const std::string& message_id) override;
  agent::Catalog Catalog() override;
  // From CLAUDE_CODE_EFFORT_LEVEL, the CLI's user settings and the documented defaults.
  std::string DefaultEffort(const std::string& model, const std::string& hint) override;

  // The executable: binary, else what resolve finds, else "claude".
  std::string Binary() const;
  // Whether the CLI takes --resume-session-at: probed once per executable (path, size and
  // time) for the whole process, a failed probe again after 300 s.
  bool ResumeAtSupported(const Context& ctx);
  // The cached answer only; false while unknown.
  bool CachedResumeAt();
  std::string ProjectsRoot() const;

 private:
  Result<HistoryRead> readHistory(const std::string& cwd, const std::string& session_id,
                                  int64_t until);
  Result<std::string> transcriptPathOf(const std::string& cwd,
                                       const std::string& session_id) const;
};


// The resume-at probe: "-p --resume-session-at kevro-probe" in a new owner-only
// "kevro-probe-" folder with stdin on /dev/null, 10 s at most; the option counts as taken
// unless the answer says "unknown option".
inline constexpr std::chrono::seconds kResumeAtProbeTimeout{10};
Result<bool> ProbeResumeSessionAt(const Context& ctx, const std::string& executable,
                                  const std::vector<std::string>& env);
// How the probe's answer is judged; an answer naming neither sets unrecognised.
bool ResumeAtAccepted(std::string_view output, Error* unrecognised);
// The probe's environment: every child's, without any key or routing variable and without
// the hidden (profile key) names.
std::vector<std::string> ProbeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& hidden);
// "PATH|SIZE|MTIME_NS" of the executable found on env's PATH; empty when it is not found.
std::string ExecutableKey(const std::string& binary, const std::vector<std::string>* env);
// Forgets every probe answer (tests).
void ForgetResumeAtProbes();

struct DefaultEffortInput {
  std::string model;
  std::string hint;      // the catalog description of the model
  std::string env;       // CLAUDE_CODE_EFFORT_LEVEL
  std::string settings;  // the CLI's user settings file
};
// An effort word, or empty when no default is known.
std::string ResolveDefaultEffort(const DefaultEffortInput& in);
// The CLI's user settings file: under CLAUDE_CONFIG_DIR when set, else ~/.claude; empty
// without a home folder.
std::string DefaultSettingsPath();
// The text of that file; empty when it is missing, unreadable or over 1 MiB.
std::string ReadEffortSettings();
// "opus-4.7" for claude-opus-4-7 or "Opus 4.7"; empty when no family word matches.
std::string ModelKey(std::string_view model);

agent::Catalog BuiltinCatalog();

std::vector<std::string> BuildArgs(const std::string& argv0, const Spec& spec);
// The flags the daemon sets on the CLI's command line itself, which a pane's extra
// arguments may not carry: the vendor's reserved table and every other flag this adapter
// writes, so that extra arguments can never route permission prompts away from the person.
const std::vector<std::string>& ReservedFlags();
// Whether an argument names a reserved flag, as "--flag", "--flag=value", or a bundle of
// single-letter flags ("-pv").
bool IsReservedArg(std::string_view arg);
// The settings JSON of a session; never empty unless it cannot be encoded.
std::string SpawnSettings(const ToolSwitches* tools, std::string_view speed,
                          const Permissions* permissions);
// Writes the settings file when the JSON is too long for the command line; a failed write
// is logged and clears spec.settings_file so the value goes inline.
void WriteSettingsFileFor(Spec& spec);
Error WriteSettingsFile(const std::string& path, std::string_view value);
// Whether a stderr line belongs in the start-failure tail: lines that only report a server
// this session denied as blocked by policy do not.
bool KeepStderrLine(std::string_view line, const std::vector<std::string>& denied);

// The child's environment filters.
std::vector<std::string> WithoutAnthropicRouting(const std::vector<std::string>& env);
std::vector<std::string> FleetEnvEntries(const Spec& spec);
std::vector<std::string> ProfileEnvEntries(const Spec& spec);
std::vector<std::string> ChildEnvironment(const Spec& spec, std::vector<std::string> base);

}  // namespace rorara::agent::claude
