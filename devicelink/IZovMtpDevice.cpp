/*
 * Answers the engine's abort, suspend and pause queries during transfers from the task callback
 * and the application services; a null pointer counts as no.
 */
#include "IZovMtpDevice.h"

#include "MtpContainer.h"

XpResult MtpFuncCallback::OnProgress(MtpDevice*, std::uint64_t, std::uint64_t) {
  return callback_ && callback_->IsAborted() ? MTP_E_ABORTED : XP_S_OK;
}

bool MtpFuncCallback::IsCancelled() { return callback_ && callback_->IsAborted(); }

bool MtpFuncCallback::IsSuspended() { return services_ && services_->IsSuspending(); }

bool MtpFuncCallback::IsPaused() { return callback_ && callback_->IsPaused(); }
