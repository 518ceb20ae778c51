// The names of the model and of the records that the light headers of this folder only name
// in declarations (parameters, results, pointers), with the header that defines each. A file
// that creates, copies or reads one of them includes that header.
#pragma once

namespace rorara::state {

// model.h
struct State;
struct StateSnapshot;
struct Workspace;
struct Tab;
struct PaneCapacity;
// git_info.h
struct GitInfo;
// pane.h
struct Pane;
// pane_spec.h
struct PaneSpec;
struct AwaitLink;
// coordination/session_receipts.h
struct FoundReceipt;
// model.h
struct SessionReceipt;
// agent.h
struct AgentInfo;
struct TurnTokens;
struct PendingPluginCall;
struct AgentPoolOut;
struct AgentCapacityRecovery;
// provider_profile.h
struct ProviderProfile;
// settings.h
struct Settings;
struct PluginSettings;
struct SettledRetention;
struct BabysitSettings;
struct ClaudeToolSettings;
struct AccountLimits;
struct AccountCheck;
struct VendorCatalog;
struct CatalogEntry;
struct CommandInfo;
struct CatalogAuth;
// records.h
struct FleetCapApproval;
struct FleetCapShared;
struct FleetOutsideSetting;
// statefile.h
struct LegacyStatusline;
// loaded_state.h
struct LoadedState;

}  // namespace rorara::state
