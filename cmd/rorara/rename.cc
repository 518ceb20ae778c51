#include "cmd/rorara/rename.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "cmd/rorara/app.h"
#include "cmd/rorara/flags.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/peercheck/peercheck.h"

namespace rorara::cmd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t kReplyLimit = 1 << 20;

Error UsageErr(const Error& err) { return Typed(UsageError{}, err.text(), {err}); }

struct RenameArgs {
  std::string addr;
  std::string pane_id;
  std::string value;
};

Result<RenameArgs> parseRename(const std::string& set_name, const std::string& word,
                               const std::vector<std::string>& args) {
  FlagSet fs(set_name, FlagSet::Mode::kContinue, [](const std::string& t) { LogLine(t); });
  std::string* addr = fs.String("addr", statuslineAddr(), "local daemon address");
  std::string* pane =
      fs.String("pane", "", "the pane to rename (default: the pane this process runs in)");
  if (Error err = fs.Parse(args)) return UsageErr(err);
  RenameArgs out;
  out.addr = *addr;
  out.pane_id = *pane;
  if (out.pane_id.empty()) {
    if (const char* env = std::getenv("KEVRO_PANE_ID")) out.pane_id = env;
  }
  if (out.pane_id.empty()) {
    return NewError("no pane to rename: run this inside an Kevro pane, or name one with --pane");
  }
  const std::vector<std::string>& rest = fs.Args();
  if (rest.size() > 1) return NewError(fmt::format("one {} only: quote it if it has spaces", word));
  if (!rest.empty()) out.value = rest[0];
  return out;
}

Error renameDaemon(const std::string& addr, const std::string& path, const std::string& pane_id,
                   const std::string& title, const std::string& name) {
  json::Writer w;
  w.BeginObject();
  w.Key("pane_id");
  w.String(pane_id);
  if (!title.empty()) {
    w.Key("title");
    w.String(title);
  }
  if (!name.empty()) {
    w.Key("name");
    w.String(name);
  }
  w.EndObject();
  Error err = callDaemon("POST", addr, path, w.Take());
  if (err && As<Unreachable>(err)) {
    return NewError(
        fmt::format("no kevro daemon at {}: start kevrod, or point --addr at it", addr));
  }
  return err;
}

}  // namespace

std::string statuslineAddr() {
  if (const char* a = std::getenv("KEVRO_ADDR"); a && *a) return a;
  return "127.0.0.1:9700";
}

Error callDaemon(const std::string& method, const std::string& addr, const std::string& path,
                 const std::string& body, std::string* out, const CallOptions& opts) {
  auto unreachable = [&](const std::string& why, bool refused = false) {
    Error cause = NewError(why);
    return Typed(Unreachable{refused}, fmt::format("no daemon at {}: {}", addr, why), {cause});
  };
  auto split = peercheck::SplitHostPort(addr);
  if (!split.ok()) return unreachable(split.error().text());
  try {
    asio::io_context ioc;
    asio::ip::tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    beast::error_code ec;
    auto results = resolver.resolve(split->first, split->second, ec);
    if (ec) return unreachable(ec.message());
    stream.expires_after(opts.limit);
    stream.connect(results, ec);
    if (ec) return unreachable(ec.message(), ec == asio::error::connection_refused);
    http::request<http::string_body> req(beast::http::string_to_verb(method), path, 11);
    req.set(http::field::host, addr);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req, ec);
    if (ec) return unreachable(ec.message());
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kReplyLimit);
    http::read(stream, buffer, parser, ec);
    if (ec && ec != http::error::body_limit) return Errorf("read daemon reply: {}", ec.message());
    auto& resp = parser.get();
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    int status = resp.result_int();
    if (status == 200 || (opts.any_success && status >= 200 && status < 300)) {
      if (out) *out = std::move(resp.body());
      return {};
    }
    std::string text;
    if (auto doc = json::Document::Parse(resp.body()); doc.ok() && doc->root().IsObject()) {
      if (auto e = doc->root().Find("error"); e && e->IsString()) text = std::string(e->String());
    }
    if (text.empty()) {
      std::string_view b = resp.body();
      while (!b.empty() && std::isspace(static_cast<unsigned char>(b.front()))) b.remove_prefix(1);
      while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back()))) b.remove_suffix(1);
      text = std::string(b);
    }
    return NewError(fmt::format("daemon replied {}: {}", status, text));
  } catch (const std::exception& e) {
    return unreachable(e.what());
  }
}

Error runRenameSubcommand(const std::string& noun, const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "rename") {
    return NewError(
        fmt::format("usage: kevrod {} rename \"<name>\" [--pane <id>] [-addr <host:port>]", noun));
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (noun == "pane") {
    ASSIGN_OR_RETURN(RenameArgs a, parseRename("rorara pane rename", "title", rest));
    return renameDaemon(a.addr, "/local/pane/rename", a.pane_id, a.value, "");
  }
  ASSIGN_OR_RETURN(RenameArgs a, parseRename("rorara tab rename", "name", rest));
  if (a.value.empty()) return NewError("a tab name is required: kevrod tab rename \"<name>\"");
  return renameDaemon(a.addr, "/local/tab/rename", a.pane_id, "", a.value);
}

}  // namespace rorara::cmd
