// The remote TLS listener: TLS 1.3 only, the served certificate chosen per handshake, client
// certificates asked for but checked per request against the machine CA and the registry.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/peercheck/peercheck.h"
#include "internal/pki/pki.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_tls.h"
#include "internal/server/panes/pane_stream.h"
#include "internal/server/panes/pane_ws.h"
#include "internal/server/remote/pairing.h"
#include "internal/server/remote/remote.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"

namespace rorara::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kCodeLife = std::chrono::seconds(300);
constexpr auto kFailDelay = std::chrono::seconds(1);
constexpr size_t kPairBodyLimit = 16384;
constexpr std::chrono::seconds kRefusalLogEvery{10};

int AcceptAnyCert(int, X509_STORE_CTX*) { return 1; }  // checked per request instead

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

int ServerCertCallback(SSL* ssl, void* arg) {
  auto* pki = static_cast<pki::Manager*>(arg);
  Result<pki::ServerCert> cert = pki->ServerTLS();
  if (!cert.ok()) {
    Logf("kevro: remote: cannot serve a certificate: {}", cert.error());
    return 0;
  }
  return pki::ApplyServerCert(ssl, *cert) ? 1 : 0;
}

struct PairRequestBody {
  std::string code;
  std::string device_name;
  std::string csr;
  struct Enroll {
    std::string key;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("key", &Enroll::key)); }
  };
  std::optional<Enroll> enroll;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &PairRequestBody::code),
                           json::Field("device_name", &PairRequestBody::device_name),
                           json::Field("csr", &PairRequestBody::csr),
                           json::Field("enroll", &PairRequestBody::enroll));
  }
};

std::string JoinScopes(const std::vector<std::string>& s) {
  std::string out;
  for (const auto& w : s) out += (out.empty() ? "" : ",") + w;
  return out;
}

}  // namespace

struct Remote::Impl : std::enable_shared_from_this<Remote::Impl> {
  Server* server = nullptr;
  pki::Manager* pki = nullptr;
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  asio::thread_pool workers{2};
  std::vector<std::thread> threads;
  std::shared_ptr<ControlHost> host;
  std::string bound;
  int port = 0;
  std::string daemon_name;

  mutable std::mutex mu;  // guards the code and the connection table
  std::string code;
  SystemTime expires{};
  int attempts = 0;
  std::map<std::string, std::vector<std::weak_ptr<ControlSocket>>> conns;
  std::map<std::string, std::vector<std::weak_ptr<PaneConn>>> panes;  // pane streams
  RefusalLog refusals{kRefusalLogEvery};

  // redeem: one use, five misses wipe the code.
  bool Redeem(const std::string& candidate) {
    std::lock_guard lock(mu);
    if (code.empty()) return false;
    if (std::chrono::system_clock::now() > expires) {
      code.clear();
      return false;
    }
    if (SameCode(candidate, code)) {
      code.clear();
      return true;
    }
    if (++attempts > 4) code.clear();
    return false;
  }
  void FailEnrol() {
    std::lock_guard lock(mu);
    if (!code.empty() && ++attempts > 4) code.clear();
  }

  template <class Stream>
  asio::awaitable<void> Respond(Stream& stream, int status, std::string_view type,
                                std::string body, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status));
    res.set(http::field::server, daemon_name);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, kAwait);
  }

  // The pairing endpoint's outcome: status and body.
  std::pair<int, std::string> Pair(const std::string& body, bool too_large) {
    std::pair<int, std::string> deny{403, "forbidden"};
    if (too_large) return deny;
    PairRequestBody req;
    if (json::Decode(body, req)) return deny;
    if (req.csr.empty() || (req.code.empty() && !req.enroll)) {
      if (req.code.empty()) FailEnrol();
      return deny;
    }
    if (req.enroll && !pki::ValidKeyFingerprint(req.enroll->key)) {
      if (!req.code.empty()) {
        Redeem(req.code);
      } else {
        FailEnrol();
      }
      return deny;
    }
    Result<pki::Issued> issued = Errorf("");
    if (req.code.empty()) {
      auto enrolled = pki->Enroll(req.csr, req.enroll->key);
      if (!enrolled.ok()) {
        Result<std::string> fp = pki::CSRKeyFingerprint(req.csr);
        auto [allowed, left_out] = refusals.Allow(std::chrono::system_clock::now());
        if (allowed) {
          if (left_out > 0) {
            Logf("kevro: pairing: {} more enrolment refusals in the last {} were not logged",
                 left_out, FormatDuration(kRefusalLogEvery));
          }
          Logf("kevro: pairing: enrolment refused for {}: {}",
               fp.ok() ? "key " + pki::ShortFingerprint(*fp) : "an unreadable csr",
               enrolled.error());
        }
        FailEnrol();
        return deny;
      }
      const pki::Device& d = enrolled->second;
      Logf("kevro: pairing: enrolment accepted for {} (key {}, serial {}, scopes {})",
           Quote(d.name), pki::ShortFingerprint(d.enroll_key), d.serial, JoinScopes(d.scopes));
      if (!enrolled->first.replaced.empty()) {
        Logf("kevro: pairing: the relink of peer key {} revoked its earlier certificates {}",
             pki::ShortFingerprint(d.enroll_key), JoinScopes(enrolled->first.replaced));
        for (const auto& s : enrolled->first.replaced) CloseSerial(s);
      }
      issued = enrolled->first;
    } else {
      if (!Redeem(req.code)) return deny;
      issued = pki->IssueDeviceKeyed(req.csr, req.device_name, req.enroll ? req.enroll->key : "");
      if (!issued.ok()) return deny;
    }
    json::Writer w;
    w.BeginObject();
    w.Key("ca_cert");
    w.String(issued->ca_pem);
    w.Key("device_cert");
    w.String(issued->cert_pem);
    w.EndObject();
    return {200, w.Take() + "\n"};
  }

  void CloseSerial(const std::string& serial) {
    std::vector<std::shared_ptr<ControlSocket>> open;
    std::vector<std::shared_ptr<PaneConn>> streams;
    {
      std::lock_guard lock(mu);
      if (auto it = conns.find(serial); it != conns.end()) {
        for (auto& w : it->second) {
          if (auto s = w.lock()) open.push_back(std::move(s));
        }
        conns.erase(it);
      }
      if (auto it = panes.find(serial); it != panes.end()) {
        for (auto& w : it->second) {
          if (auto s = w.lock()) streams.push_back(std::move(s));
        }
        panes.erase(it);
      }
    }
    for (auto& s : open) s->Close();
    for (auto& s : streams) s->closeConn();
  }

  // Answers a refusal the server built for a pane stream request.
  asio::awaitable<void> RespondWith(TlsStream& stream, const Response& r) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(r.status));
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.set(http::field::server, daemon_name);
    res.body() = r.body;
    res.keep_alive(false);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    co_await http::async_write(stream, res, kAwait);
  }

  // The device a request's client certificate names, when the CA signed it and the
  // registry still admits it.
  std::optional<pki::Device> Verified(SSL* ssl) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return std::nullopt;
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return std::nullopt;
    std::string der(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    Result<std::string> serial = pki->VerifyClient(der);
    if (!serial.ok() || !pki->Devices().Allowed(*serial)) return std::nullopt;
    return pki->Devices().Lookup(*serial);
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    std::string remote = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" +
                                                    std::to_string(ep.port())
                                              : ep.address().to_string() + ":" +
                                                    std::to_string(ep.port());
    TlsStream stream(beast::tcp_stream(std::move(socket)), tls);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (hec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
      http::request_parser<http::empty_body> head;
      head.header_limit(64 * 1024);
      head.body_limit(kPairBodyLimit);
      auto [rec, rn] = co_await http::async_read_header(stream, buffer, head, kAwait);
      if (rec) co_return;
      std::string path(head.get().target().substr(0, head.get().target().find('?')));
      bool keep = head.get().keep_alive();
      if (server && server->options().administrator_mode) {
        co_await Respond(stream, 403, "text/plain; charset=utf-8",
                         "administrator remote transport forbidden", false);
        co_return;
      }
      if (path == "/pair/request") {
        if (head.get().method() != http::verb::post) {
          co_await Respond(stream, 405, "text/plain; charset=utf-8", "method not allowed", keep);
          if (!keep) co_return;
          continue;
        }
        http::request_parser<http::string_body> parser(std::move(head));
        bool too_large = false;
        if (!parser.is_done()) {
          auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAwait);
          if (bec == http::error::body_limit) {
            too_large = true;
            keep = false;
          } else if (bec) {
            co_return;
          }
        }
        std::string body = parser.get().body();
        // An enrolment is changing work: it waits for no native transition, it is refused.
        struct Leave {
          std::function<void()> fn;
          void operator()() {
            if (fn) std::exchange(fn, nullptr)();
          }
          explicit operator bool() const { return static_cast<bool>(fn); }
          ~Leave() { (*this)(); }
        } leave;
        if (server) {
          auto entered = server->nativeEnterMode(true);
          if (!entered.ok()) {
            json::Writer w;
            w.BeginObject();
            w.Key("error");
            w.String(entered.error().text());
            w.EndObject();
            co_await Respond(stream, 409, "application/json", w.Take() + "\n", keep);
            if (!keep) co_return;
            continue;
          }
          leave.fn = std::move(entered).value();
        }
        std::pair<int, std::string> out;
        // Signing and the registry's file writes run off the I/O thread.
        co_await asio::co_spawn(
            workers,
            [&]() -> asio::awaitable<void> {
              out = Pair(body, too_large);
              co_return;
            },
            asio::use_awaitable);
        if (out.first != 200) {
          // Every refusal looks the same and costs the caller a second.
          asio::steady_timer delay(stream.get_executor(), kFailDelay);
          co_await delay.async_wait(kAwait);
          co_await Respond(stream, out.first, "text/plain; charset=utf-8", out.second, keep);
        } else {
          co_await Respond(stream, 200, "application/json", out.second, keep);
        }
        if (leave) leave();
        if (!keep) co_return;
        continue;
      }
      std::optional<pki::Device> device = Verified(stream.native_handle());
      if (!device) {
        co_await Respond(stream, 403, "text/plain; charset=utf-8", "forbidden", false);
        co_return;
      }
      if (path == "/ws/control" && beast::websocket::is_upgrade(head.get())) {
        ControlAdmission admission;
        admission.scopes = ScopeSet::Of(device->scopes);
        admission.scopes.serial = device->serial;
        admission.identity = device->serial;
        admission.remote_addr = remote;
        admission.tls = true;
        beast::get_lowest_layer(stream).expires_never();
        std::shared_ptr<ControlSocket> sock =
            ServeControlTLS(host, std::move(stream), head.release(), std::move(admission));
        std::lock_guard lock(mu);
        auto& list = conns[device->serial];
        std::erase_if(list, [](const std::weak_ptr<ControlSocket>& w) { return w.expired(); });
        list.push_back(sock);
        co_return;
      }
      if (path.starts_with("/ws/panes/") && beast::websocket::is_upgrade(head.get()) && server) {
        ScopeSet scopes = ScopeSet::Of(device->scopes);
        scopes.serial = device->serial;
        std::optional<state::Pane> pane;
        std::string origin(head.get()[http::field::origin]);
        if (auto refused = server->paneStreamRefusal(path, origin, scopes, pane)) {
          co_await RespondWith(stream, *refused);
          co_return;
        }
        std::string target(head.get().target());
        std::string query = target.find('?') == std::string::npos
                                ? ""
                                : target.substr(target.find('?') + 1);
        beast::get_lowest_layer(stream).expires_never();
        auto held = std::make_shared<const UpgradeHead>(head.release());
        std::shared_ptr<PaneConn> conn =
            server->servePaneSocket(PaneWs(std::move(stream)), std::move(held), *pane, query,
                                    std::move(scopes));
        std::lock_guard lock(mu);
        auto& list = panes[device->serial];
        std::erase_if(list, [](const std::weak_ptr<PaneConn>& w) { return w.expired(); });
        list.push_back(conn);
        co_return;
      }
      co_await Respond(stream, 404, "text/plain; charset=utf-8", "404 page not found", false);
      co_return;
    }
  }

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto strand = asio::make_strand(ioc);
      tcp::socket socket(strand);
      auto [ec] = co_await acceptor.async_accept(socket, kAwait);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(strand, Session(std::move(socket)),
                     [](std::exception_ptr e) { LogConnectionEnd("remote", e); });
    }
  }
};

Remote::~Remote() { Close(); }

Result<std::shared_ptr<Remote>> Remote::Listen(Server* server, pki::Manager* pki,
                                               const std::string& addr) {
  std::shared_ptr<Remote> r(new Remote());
  r->impl_ = std::make_shared<Impl>();
  Impl& im = *r->impl_;
  im.server = server;
  im.pki = pki;
  im.daemon_name = server ? server->options().daemon_name : "rorara";
  im.host = std::make_shared<ServerControlHost>(server);
  SSL_CTX* ctx = im.tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCert);
  SSL_CTX_set_cert_cb(ctx, ServerCertCallback, pki);
  SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("kevro"), 5);

  auto split = peercheck::SplitHostPort(addr);
  if (!split.ok()) return Errorf("remote listen address {}: {}", addr, split.error());
  std::string host = split->first.empty() ? "0.0.0.0" : split->first;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Errorf("remote listen address {}: {}", addr, ec.message());
  int port = std::atoi(split->second.c_str());
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}: {}", addr, ec.message());
  auto local = im.acceptor.local_endpoint(ec);
  im.port = local.port();
  im.bound = (local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                      : local.address().to_string()) +
             ":" + std::to_string(im.port);
  return r;
}

void Remote::Start() {
  auto im = impl_;
  asio::co_spawn(im->ioc, im->AcceptLoop(), asio::detached);
  for (int i = 0; i < 2; ++i) {
    im->threads.emplace_back([im] {
      for (;;) {
        try {
          im->ioc.run();
          return;
        } catch (const std::exception& e) {
          Logf("kevro: remote: a connection's handler failed: {}", e.what());
        }
      }
    });
  }
}

void Remote::Close() {
  if (!impl_) return;
  auto im = impl_;
  asio::post(im->ioc, [im] {
    beast::error_code ec;
    im->acceptor.close(ec);
  });
  std::vector<std::string> serials;
  {
    std::lock_guard lock(im->mu);
    for (auto& [s, l] : im->conns) serials.push_back(s);
    for (auto& [s, l] : im->panes) serials.push_back(s);
  }
  for (const auto& s : serials) im->CloseSerial(s);
  im->ioc.stop();
  for (auto& t : im->threads) {
    if (t.joinable()) t.join();
  }
  im->threads.clear();
  im->workers.join();
}

std::string Remote::addr() const { return impl_->bound; }
int Remote::port() const { return impl_->port; }
pki::Manager& Remote::pki() { return *impl_->pki; }

std::set<std::string> Remote::serials() const {
  std::set<std::string> out;
  std::lock_guard lock(impl_->mu);
  auto live = [&](const auto& table) {
    for (const auto& [serial, list] : table) {
      for (const auto& w : list) {
        if (!w.expired()) {
          out.insert(serial);
          break;
        }
      }
    }
  };
  live(impl_->conns);
  live(impl_->panes);
  return out;
}

void Remote::closeSerial(const std::string& serial) { impl_->CloseSerial(serial); }

Result<PairPayload> Remote::mint(const std::string& host, const std::string& machine_name) {
  // A bad host is refused before a code is minted, so it leaves the current code alone.
  std::string h(TrimSpace(host));
  if (!h.empty()) {
    if (Error err = ValidatePairHost(h)) return err;
  }
  Result<std::string> code = RandomPairCode();
  if (!code.ok()) return Coded("internal", "cannot mint a pairing code", {}, code.error());
  PairPayload p;
  {
    std::lock_guard lock(impl_->mu);
    impl_->code = *code;
    impl_->expires = std::chrono::system_clock::now() + kCodeLife;
    impl_->attempts = 0;
    p.expires_at = impl_->expires;
  }
  p.code = *code;
  p.addresses = DiscoverPairAddresses();
  if (!h.empty()) {
    p.host = h;
  } else {
    p.host = p.addresses.empty() ? "localhost" : p.addresses.front().host;
  }
  p.port = impl_->port;
  p.ca_fingerprint = impl_->pki->CAFingerprint();
  p.words = pki::FingerprintWords(p.ca_fingerprint);
  p.uri = PairURI(p.host, p.port, p.code, p.ca_fingerprint,
                  std::chrono::duration_cast<std::chrono::seconds>(
                      p.expires_at.time_since_epoch()).count(),
                  machine_name);
  Result<std::vector<std::string>> rows = PairQR(p.uri);
  if (!rows.ok()) return rows.error();
  p.qr_rows = std::move(rows).value();
  p.qr_size = static_cast<int>(p.qr_rows.size());
  return p;
}

std::string Remote::PayloadJSON(const PairPayload& p) {
  json::Writer w;
  w.BeginObject();
  w.Key("addresses");
  w.BeginArray();
  for (const auto& a : p.addresses) {
    w.BeginObject();
    w.Key("host");
    w.String(a.host);
    w.Key("kind");
    w.String(a.kind);
    w.EndObject();
  }
  w.EndArray();
  w.Key("ca_fingerprint");
  w.String(p.ca_fingerprint);
  w.Key("code");
  w.String(p.code);
  w.Key("expires_at");
  w.String(FormatRFC3339(p.expires_at));
  w.Key("host");
  w.String(p.host);
  w.Key("port");
  w.Int(p.port);
  w.Key("qr");
  w.BeginObject();
  w.Key("rows");
  w.BeginArray();
  for (const auto& r : p.qr_rows) w.String(r);
  w.EndArray();
  w.Key("size");
  w.Int(p.qr_size);
  w.EndObject();
  w.Key("uri");
  w.String(p.uri);
  w.Key("words");
  w.BeginArray();
  for (const auto& s : p.words) w.String(s);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace rorara::server
