// machine: this machine's identity (the id in machine-id, the display name in machine.json,
// machine.rename) and its machine tasks workspace. It calls the store and the control core.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

inline constexpr size_t kMaxMachineName = 64;

// The machine id beside the state file ("m_" and 32 lowercase hex digits), made and written
// once; without a state path an id for this run only.
std::string OpenMachineID(const std::string& state_path);

// The host name, trimmed and cut to 64 characters, or "rorara" when it is empty or unusable.
std::string DefaultMachineNameFor(std::string_view host_name);
std::string DefaultMachineName();

// The trimmed name, or a bad_request refusal: empty, over 64 characters, or holding a
// control character (C0, DEL, C1, a format character, a line or paragraph separator or a
// byte that is not UTF-8).
Result<std::string> ValidateMachineName(std::string_view raw);

// The display name: machine.json beside the state file, else the default.
class MachineNameStore {
 public:
  explicit MachineNameStore(const std::string& state_path);
  std::pair<std::string, bool> get() const;  // the name and whether it is the default
  // The name changes in memory at once; the file write's error is returned.
  Error set(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::string path_;  // empty without a state file
  std::string name_;
  bool is_default_ = true;
};

struct MachineIdentity {
  explicit MachineIdentity(const std::string& state_path)
      : id(OpenMachineID(state_path)), names(state_path) {}
  const std::string id;
  MachineNameStore names;
};

HandlerResult MachineRenameHandler(ControlHost& host, ControlRequest& req);
// workspace.create with the system flag: the machine tasks workspace, made on first use.
HandlerResult SystemWorkspaceCreateHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
