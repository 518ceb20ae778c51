// A paired device's connection to the remote listener: a TLS 1.3 handshake with its client
// certificate, then hello and ping over wss, per second; beside it the bare handshake on
// the same listener and `openssl s_server -tls1_3 -Verify 1` taking the same handshakes on
// loopback with the same certificates (the floor).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/pki/pki.h"
#include "internal/server/remote/remote.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace rorara;

std::string PEMOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A device key and its certificate request, as a phone makes them.
std::pair<std::string, std::string> DeviceKeyAndCSR() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key);
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_REQ_sign(req, key, EVP_sha256());
  std::string key_pem = PEMOf([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string csr_pem = PEMOf([&](BIO* b) { return PEM_write_bio_X509_REQ(b, req); });
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return {key_pem, csr_pem};
}

// The daemon's server with its remote listener on a loopback port, and one paired device.
class Rig {
 public:
  Rig() {
    dir_ = std::filesystem::temp_directory_path() /
           ("remote-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    store_ = state::Store::FromState(state::DefaultState(dir_.string()), "", dir_.string());
    server_ = server::Server::New(store_.get(), server::Options{});
    pki_ = std::move(pki::Manager::Open((dir_ / "pki").string())).value();
    auto [key, csr] = DeviceKeyAndCSR();
    key_pem_ = key;
    auto issued = pki_->IssueDeviceKeyed(csr, "bench", "");
    cert_pem_ = issued->cert_pem;
    remote_ = std::move(server::Remote::Listen(server_.get(), pki_.get(), "127.0.0.1:0")).value();
    server_->setRemote(remote_);
    remote_->Start();
    (void)pki_->ServerTLS();  // the served certificate exists before the first handshake
  }
  ~Rig() {
    remote_->Close();
    server_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return remote_->port(); }
  const std::filesystem::path& dir() const { return dir_; }

  // The device's TLS settings: TLS 1.3, its certificate, the machine CA as the only root.
  std::unique_ptr<ssl::context> ClientTLS() const {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    ctx->use_certificate(asio::buffer(cert_pem_), ssl::context::pem);
    ctx->use_private_key(asio::buffer(key_pem_), ssl::context::pem);
    ctx->add_certificate_authority(asio::buffer(pki_->CAPEM()));
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }
  void WriteClientFiles() const {
    std::ofstream(dir_ / "device.crt") << cert_pem_;
    std::ofstream(dir_ / "device.key") << key_pem_;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<pki::Manager> pki_;
  std::shared_ptr<server::Remote> remote_;
  std::string key_pem_, cert_pem_;
};

bool Handshake(asio::io_context& ioc, ssl::context& ctx, int port,
               beast::ssl_stream<beast::tcp_stream>& out) {
  beast::error_code ec;
  beast::get_lowest_layer(out).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  if (ec) return false;
  beast::get_lowest_layer(out).socket().set_option(tcp::no_delay(true), ec);
  out.handshake(ssl::stream_base::client, ec);
  return !ec;
}

std::string Answer(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) {
  for (;;) {
    beast::flat_buffer b;
    ws.read(b);
    std::string f = beast::buffers_to_string(b.data());
    if (f.find("\"type\":\"event\"") == std::string::npos) return f;
  }
}

void BM_DaemonHandshakeHelloPing(benchmark::State& st) {
  Rig rig;
  auto ctx = rig.ClientTLS();
  asio::io_context ioc;
  for (auto _ : st) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, *ctx);
    if (!Handshake(ioc, *ctx, rig.port(), ws.next_layer())) {
      st.SkipWithError("handshake failed");
      break;
    }
    ws.handshake("127.0.0.1", "/ws/control");
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"id":1,"type":"hello","protocols":[2]})")));
    std::string hello = Answer(ws);
    ws.write(asio::buffer(std::string(R"({"id":2,"type":"ping"})")));
    std::string pong = Answer(ws);
    if (hello.find("\"scopes\"") == std::string::npos || pong.find("\"id\":2") == std::string::npos) {
      st.SkipWithError(("unexpected answer: " + hello + " " + pong).c_str());
      break;
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DaemonHandshakeHelloPing)->UseRealTime()->MinTime(3);

// The handshake alone on the daemon's listener.
void BM_DaemonHandshake(benchmark::State& st) {
  Rig rig;
  auto ctx = rig.ClientTLS();
  asio::io_context ioc;
  for (auto _ : st) {
    beast::ssl_stream<beast::tcp_stream> s(ioc, *ctx);
    if (!Handshake(ioc, *ctx, rig.port(), s)) {
      st.SkipWithError("handshake failed");
      break;
    }
    beast::error_code ec;
    s.shutdown(ec);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DaemonHandshake)->UseRealTime()->MinTime(3);

// The floor: openssl s_server with the daemon's own served certificate and CA, asking for
// and verifying the same client certificate.
void BM_OpenSSLServerHandshake(benchmark::State& st) {
  Rig rig;
  rig.WriteClientFiles();
  int port = 0;
  {
    asio::io_context tmp;
    tcp::acceptor a(tmp, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  std::string pki = (rig.dir() / "pki").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execlp("openssl", "openssl", "s_server", "-tls1_3", "-Verify", "1", "-accept",
             accept.c_str(), "-cert", (pki + "/server.crt").c_str(), "-key",
             (pki + "/server.key").c_str(), "-CAfile", (pki + "/ca.crt").c_str(), "-quiet",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto ctx = rig.ClientTLS();
  asio::io_context ioc;
  // s_server is listening once a handshake goes through.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    beast::ssl_stream<beast::tcp_stream> s(ioc, *ctx);
    up = Handshake(ioc, *ctx, port, s);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) st.SkipWithError("openssl s_server did not start");
  for (auto _ : st) {
    if (!up) break;
    beast::ssl_stream<beast::tcp_stream> s(ioc, *ctx);
    if (!Handshake(ioc, *ctx, port, s)) {
      st.SkipWithError("handshake failed");
      break;
    }
    beast::error_code ec;
    s.shutdown(ec);
  }
  st.SetItemsProcessed(st.iterations());
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_OpenSSLServerHandshake)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
