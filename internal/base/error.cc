#include "internal/base/error.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

namespace rorara {
namespace error_detail {

struct Node {
  std::string text;
  std::vector<Error> causes;
  std::shared_ptr<const void> payload;
  const std::type_info* type = nullptr;
};

}  // namespace error_detail

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error MakeError(std::string text, std::vector<Error> causes, std::shared_ptr<const void> payload,
                const std::type_info* type) {
  Error err;
  auto node = std::make_shared<error_detail::Node>();
  node->text = std::move(text);
  node->causes = std::move(causes);
  node->payload = std::move(payload);
  node->type = type;
  err.node_ = std::move(node);
  return err;
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

Error Error::Unwrap() const {
  if (node_ && node_->causes.size() == 1) return node_->causes.front();
  return {};
}

const void* Error::payload(const std::type_info& type) const {
  if (node_ && node_->type && *node_->type == type) return node_->payload.get();
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Innermost(Error err) {
  while (Error inner = err.Unwrap()) err = std::move(inner);
  return err;
}

Error Coded(std::string code, std::string message, std::string data_json, Error cause) {
  std::string text = message;
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Typed(CodedError{std::move(code), std::move(message), std::move(data_json)},
               std::move(text), std::move(causes));
}

Error Errno(int errnum) {
  // The system's own text, lower-cased at the start as the rest of our messages are.
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Typed(SysError{errnum}, std::move(text));
}

Error PathErrno(std::string_view op, std::string_view path, int errnum) {
  Error sys = Errno(errnum);
  std::string text = fmt::format("{} {}: {}", op, path, sys.text());
  return MakeError(std::move(text), {std::move(sys)});
}

int ErrnoOf(const Error& err) {
  const SysError* sys = As<SysError>(err);
  return sys ? sys->errnum : 0;
}

}  // namespace rorara

fmt::format_context::iterator fmt::formatter<rorara::Error>::format(const rorara::Error& err,
                                                                   format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(err ? std::string_view(err.text()) : "<nil>",
                                                  ctx);
}
