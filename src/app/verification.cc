// Comparing the verification code before any file moves: the flow waits, the front end asks
// the user and answers with ConfirmVerificationCode.
#include "app/app.h"

namespace drovelin {

// The returned callback blocks its caller until an answer arrives or ctx ends. It keeps ctx alive
// but holds only a bare pointer to the App, which must outlive it.
std::function<Error(const std::string&)> App::verifier(const ContextPtr& ctx) {
  return [this, ctx](const std::string& code) -> Error {
    auto answer = std::make_shared<Channel<bool>>(1);
    {
      std::lock_guard lock(mu_);
      pending_verification_ = answer;
    }
    logLine("Waiting until you confirm that the other device shows the same verification code...",
            2);
    // The channel is registered before this event, so even an immediate answer finds it.
    emit("verificationRequest", {{"code", code}});
    std::optional<bool> same = answer->Recv(ctx);
    {
      std::lock_guard lock(mu_);
      // A later verification may have put its own channel here; only ours may be cleared.
      if (pending_verification_ == answer) pending_verification_.reset();
    }
    if (!same) return ctx->Err();
    if (!*same) {
      logLine("Verification code rejected: the connection was closed", 2);
      return Errorf("verification code not confirmed");
    }
    logLine("Verification code confirmed", 0);
    return {};
  };
}

Error App::ConfirmVerificationCode(bool same) {
  std::shared_ptr<Channel<bool>> pending;
  {
    std::lock_guard lock(mu_);
    // Taking the channel out under the lock lets one question accept one answer: a second call
    // gets the error below.
    pending = std::move(pending_verification_);
    pending_verification_.reset();
  }
  if (!pending) return Errorf("no verification code is waiting for confirmation");
  pending->TrySend(same);
  return {};
}

}  // namespace drovelin
