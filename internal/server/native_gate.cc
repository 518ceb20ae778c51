#include "internal/server/native_gate.h"

#include <atomic>

namespace rorara::server {

const Error errNativeTransitionAdmission = Sentinel("daemon is preparing a native transition");

NativeAdmission::Leave NativeAdmission::leaveFor(std::shared_ptr<bool> flag) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, flag = std::move(flag), once] {
    if (once->exchange(true)) return;
    std::lock_guard lock(mu_);
    if (sealed_ && *flag) drain_changed_ = true;
    --active_;
    if (sealed_) changed_.notify_all();
  };
}

Result<NativeAdmission::Leave> NativeAdmission::enterFlag(bool invalidate_drain) {
  std::lock_guard lock(mu_);
  if (sealed_) return errNativeTransitionAdmission;
  ++active_;
  return leaveFor(std::make_shared<bool>(invalidate_drain));
}

Result<NativeAdmission::Leave> NativeAdmission::background(const Context& ctx) {
  return backgroundFlag(ctx, std::make_shared<bool>(true));
}

Result<NativeAdmission::Leave> NativeAdmission::backgroundFlag(const Context& ctx,
                                                               std::shared_ptr<bool> flag) {
  std::unique_lock lock(mu_);
  while (sealed_ && active_ == 0) {
    changed_.wait(lock, ctx.token(), [&] { return !(sealed_ && active_ == 0); });
    if (Error err = ctx.Err()) return err;
  }
  if (Error err = ctx.Err()) return err;
  if (sealed_) drain_changed_ = true;
  ++active_;
  return leaveFor(std::move(flag));
}

void NativeAdmission::release() {
  std::lock_guard lock(mu_);
  sealed_ = false;
  drain_changed_ = false;
  changed_.notify_all();
}

int64_t NativeAdmission::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool NativeAdmission::sealed() const {
  std::lock_guard lock(mu_);
  return sealed_;
}

}  // namespace rorara::server
