// The CLI's answer to get_context_usage as the vendor-neutral context report: totals,
// categories, item lists, MCP servers, the message split and the last request's usage, each
// bounded for display. Lenient keys of the wrong shape count as absent.
#include <algorithm>
#include <map>

#include "internal/agent/claude/context.h"
#include "internal/agent/claude/parser.h"
#include "internal/base/json.h"

namespace rorara::agent::claude {
namespace {

constexpr size_t kTextCut = 512;
constexpr size_t kMaxItems = 20;
constexpr size_t kMaxServers = 64;
constexpr int64_t kTokenCap = 1000000000;

int64_t NonNegative(int64_t v) { return std::max<int64_t>(0, v); }

// A strict key: absent or null is 0; any other shape than a number is an error.
Result<int64_t> StrictInt(const json::Value& obj, std::string_view key) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || v->IsNull()) return int64_t{0};
  if (!v->IsNumber()) return Errorf("{} is not a number", key);
  if (std::optional<int64_t> i = v->Int()) return *i;
  if (std::optional<double> d = v->Double()) return static_cast<int64_t>(std::clamp(*d, -9e18, 9e18));
  return Errorf("{} is not a number", key);
}

int64_t LenientInt(const json::Value& obj, std::string_view key) {
  Result<int64_t> v = StrictInt(obj, key);
  return v.ok() ? *v : 0;
}

std::string LenientText(const json::Value& obj, std::string_view key) {
  std::optional<json::Value> v = obj.Find(key);
  return v && v->IsString() ? std::string(v->String()) : std::string();
}

// A lenient list: a list of objects each with the text keys given; anything else is absent.
std::optional<std::vector<json::Value>> LenientList(const std::optional<json::Value>& v,
                                                    std::initializer_list<const char*> texts) {
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<json::Value> out;
  for (json::Value item : v->items()) {
    if (!item.IsObject()) return std::nullopt;
    for (const char* k : texts) {
      std::optional<json::Value> t = item.Find(k);
      if (t && !t->IsNull() && !t->IsString()) return std::nullopt;
    }
    std::optional<json::Value> tok = item.Find("tokens");
    if (tok && !tok->IsNull() && !tok->IsNumber()) return std::nullopt;
    out.push_back(item);
  }
  return out;
}

std::optional<ContextItemList> CapItems(std::vector<ContextItem> items) {
  if (items.empty()) return std::nullopt;
  std::stable_sort(items.begin(), items.end(),
                   [](const ContextItem& a, const ContextItem& b) { return a.tokens > b.tokens; });
  ContextItemList list;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i < kMaxItems) {
      items[i].name = Cut(items[i].name, kTextCut);
      items[i].detail = Cut(items[i].detail, kTextCut);
      list.items.push_back(std::move(items[i]));
    } else {
      if (!list.more) list.more = ContextItemRest{};
      ++list.more->count;
      list.more->tokens += items[i].tokens;
    }
  }
  return list;
}

std::vector<ContextItem> Items(const std::vector<json::Value>& raw, const char* name,
                               const char* detail) {
  std::vector<ContextItem> out;
  for (const json::Value& v : raw) {
    ContextItem item;
    item.name = LenientText(v, name);
    item.detail = LenientText(v, detail);
    item.tokens = NonNegative(LenientInt(v, "tokens"));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<ContextUsage> normalizeContextUsage(std::string_view payload, const std::string& detail) {
  auto fail = [](const Error& err) { return Errorf("claude: get_context_usage response: {}", err); };
  auto doc = json::Document::Parse(payload.empty() ? std::string_view("null") : payload);
  if (!doc.ok()) return fail(doc.error());
  const json::Value root = doc->root();
  if (!root.IsObject()) return fail(NewError("json: cannot decode a non-object into the answer"));
  ContextUsage u;
  u.available = true;
  for (const char* k : {"detail", "model"}) {
    std::optional<json::Value> v = root.Find(k);
    if (v && !v->IsNull() && !v->IsString()) return fail(Errorf("{} is not a text", k));
  }
  u.detail = LenientText(root, "detail");
  if (u.detail.empty()) u.detail = detail;
  u.model = Cut(LenientText(root, "model"), kTextCut);
  for (auto [key, field] : {std::pair{"totalTokens", &u.total_tokens},
                            std::pair{"maxTokens", &u.max_tokens},
                            std::pair{"percentage", &u.percentage}}) {
    Result<int64_t> v = StrictInt(root, key);
    if (!v.ok()) return fail(v.error());
    *field = NonNegative(*v);
  }
  std::optional<json::Value> auto_on = root.Find("isAutoCompactEnabled");
  if (auto_on && !auto_on->IsNull() && !auto_on->IsBool()) {
    return fail(NewError("isAutoCompactEnabled is not a boolean"));
  }
  Result<int64_t> threshold = StrictInt(root, "autoCompactThreshold");
  if (!threshold.ok()) return fail(threshold.error());
  if ((auto_on && auto_on->IsBool()) || *threshold > 0) {
    u.auto_compact = ContextAutoCompact{auto_on && auto_on->IsBool() && auto_on->AsBool(),
                                        NonNegative(*threshold)};
  }
  if (std::optional<json::Value> cats = root.Find("categories"); cats && !cats->IsNull()) {
    if (!cats->IsArray()) return fail(NewError("categories is not a list"));
    for (json::Value c : cats->items()) {
      if (!c.IsObject()) return fail(NewError("a category is not an object"));
      ContextCategory cat;
      cat.name = Cut(LenientText(c, "name"), kTextCut);
      Result<int64_t> tokens = StrictInt(c, "tokens");
      if (!tokens.ok()) return fail(tokens.error());
      cat.tokens = NonNegative(*tokens);
      std::string kind = LenientText(c, "kind");
      std::optional<json::Value> deferred = c.Find("isDeferred");
      if (!kind.empty()) {
        cat.kind = Cut(kind, kTextCut);
      } else if (deferred && deferred->IsBool() && deferred->AsBool()) {
        cat.kind = "deferred";
      } else if (cat.name == "Free space") {
        cat.kind = "free";
      } else if (cat.name == "Autocompact buffer") {
        cat.kind = "buffer";
      } else {
        cat.kind = "used";
      }
      u.categories.push_back(std::move(cat));
    }
  }
  if (auto memory = LenientList(root.Find("memoryFiles"), {"path", "type"})) {
    u.memory_files = CapItems(Items(*memory, "path", "type"));
  }
  if (auto tools = LenientList(root.Find("mcpTools"), {"name", "serverName"})) {
    std::vector<ContextItem> items;
    std::map<std::string, ContextMCPServer> servers;
    for (const json::Value& t : *tools) {
      ContextItem item;
      item.name = LenientText(t, "name");
      item.detail = LenientText(t, "serverName");
      item.tokens = NonNegative(LenientInt(t, "tokens"));
      std::optional<json::Value> loaded = t.Find("isLoaded");
      if (loaded && loaded->IsBool()) item.loaded = loaded->AsBool();
      if (!item.detail.empty()) {
        std::string name = Cut(item.detail, kTextCut);
        ContextMCPServer& s = servers[name];
        s.name = name;
        ++s.tools;
        if (item.loaded.value_or(false)) ++s.loaded;
        s.tokens = std::min(kTokenCap, s.tokens + std::min(kTokenCap, item.tokens));
      }
      items.push_back(std::move(item));
    }
    u.mcp_tools = CapItems(std::move(items));
    for (auto& [name, s] : servers) u.mcp_servers.push_back(s);
    std::stable_sort(u.mcp_servers.begin(), u.mcp_servers.end(),
                     [](const ContextMCPServer& a, const ContextMCPServer& b) {
                       return a.tokens != b.tokens ? a.tokens > b.tokens : a.name < b.name;
                     });
    if (u.mcp_servers.size() > kMaxServers) u.mcp_servers.resize(kMaxServers);
  }
  if (auto agents = LenientList(root.Find("agents"), {"agentType", "source"})) {
    u.agents = CapItems(Items(*agents, "agentType", "source"));
  }
  if (std::optional<json::Value> skills = root.Find("skills"); skills && skills->IsObject()) {
    if (auto list = LenientList(skills->Find("skillFrontmatter"), {"name", "source"})) {
      u.skills = CapItems(Items(*list, "name", "source"));
    }
  }
  if (std::optional<json::Value> mb = root.Find("messageBreakdown"); mb && mb->IsObject()) {
    ContextMessages m;
    m.user = NonNegative(LenientInt(*mb, "userMessageTokens"));
    m.assistant = NonNegative(LenientInt(*mb, "assistantMessageTokens"));
    m.tool_calls = NonNegative(LenientInt(*mb, "toolCallTokens"));
    m.tool_results = NonNegative(LenientInt(*mb, "toolResultTokens"));
    m.attachments = NonNegative(LenientInt(*mb, "attachmentTokens"));
    m.other = NonNegative(LenientInt(*mb, "redirectedContextTokens")) +
              NonNegative(LenientInt(*mb, "unattributedTokens"));
    u.messages = m;
  }
  if (std::optional<json::Value> api = root.Find("apiUsage"); api && api->IsObject()) {
    ContextAPIUsage a;
    a.input = NonNegative(LenientInt(*api, "input_tokens"));
    a.output = NonNegative(LenientInt(*api, "output_tokens"));
    a.cache_write = NonNegative(LenientInt(*api, "cache_creation_input_tokens"));
    a.cache_read = NonNegative(LenientInt(*api, "cache_read_input_tokens"));
    u.api_usage = a;
  }
  return u;
}

}  // namespace rorara::agent::claude
