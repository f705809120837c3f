/*
 * Carries out two account tasks: one adopts the account id that the console names, the other has
 * the console's sign-in data looked up and sends the resulting record back. Both start with
 * ZovReadConsoleAccount, whose success also guarantees that the services pointer is not null, so
 * they use it unchecked afterwards. A failure has two parts, a response code stored in the task
 * and the returned result; ZOV_E_TASK_RESPONSE_SET accompanies a code that was stored just before.
 */
#include "ZovAccountTasks.h"

#include "XpPath.h"
#include "XpTempLog.h"
#include "ZovEventArgs.h"
#include "ZovMemoryStream.h"
#include "ZovSerializer.h"

XpResult ZovReadConsoleAccount(ZovTaskEvent& task, IZovRequestCoreServices* services, std::size_t minimumSize,
                               XpSharedPtr<ZofXmlElement>* root, XpSharedPtr<ZofXmlElement>* account) {
  if (services == nullptr) {
    task.SetResponseCode(RESPONSE_CODE_GENERAL_ERROR);
    return ZOV_E_TASK_NO_DEVICE;
  }
  std::vector<std::uint8_t> data;
  std::uint32_t consoleResponse = 0;
  const XpResult result = task.ReadConsoleData(OPERATION_CODE_GET_SETTING_INFO, &data, &consoleResponse);
  // These two console answers are passed on unchanged and take precedence over result, which is
  // examined only afterwards.
  if (consoleResponse == 0xA001 || consoleResponse == 0xA002) {
    task.SetResponseCode(consoleResponse);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&data);
  XpString text;
  // The order matters: the account is searched in the root that the parse has just filled. The
  // size must exceed the minimum, so with 4 an answer of 4 bytes is refused and one of 5 is
  // parsed.
  if (data.size() <= minimumSize || parser.ReadText(&text) != XP_S_OK || !ZovSettingInfoParse(text, root) ||
      !(*account = ZovSettingInfoFindAccount(*root, XpString(u"kvAccount")))) {
    task.SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  return XP_S_OK;
}

XpResult ZovTaskEventGetSettingInfo::Execute() {
  if (settingKind_ != 3) {
    responseCode_ = RESPONSE_CODE_PARAMETER_NOT_SUPPORTED;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpSharedPtr<ZofXmlElement> root, account;
  XpResult result = ZovReadConsoleAccount(*this, services_, 4, &root, &account);
  if (result != XP_S_OK) return result;
  const XpString accountId = account->GetAttribute(XpString(u"accountId"));
  // The id names the per-account folders: it must be one plain folder name.
  if (accountId.IsEmpty() || !XpIsPlainName(accountId)) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_ACCOUNT_INFO;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  const XpString configured = services_->GetAccountId();
  if (!configured.IsEmpty()) {
    // The same id in another letter case counts as equal: nothing is stored and no event is
    // raised.
    if (configured.CompareNoCase(accountId.GetBuffer()) == 0) return XP_S_OK;
    // A different id is refused while a hand-over owner is set; without one it replaces the
    // configured id.
    if (!services_->GetHandOverOwner().IsEmpty()) {
      responseCode_ = RESPONSE_CODE_TARQ_INVALID_KVACCOUNT_CONNECTED;
      if (IZovEventDispatcher* dispatcher = services_->GetEventDispatcher()) {
        dispatcher->DispatchEvent(ZovEventId::AccountIdNotMatched, &ZovEmptyEventArgs());
      }
      return ZOV_E_TASK_RESPONSE_SET;
    }
    // The cache is cleared before the new id is stored. If that fails, SetAccountId is not called
    // and the old id stays configured.
    result = services_->ClearCacheForDatabase(this);
  }
  if (result == XP_S_OK) result = services_->SetAccountId(accountId);
  if (result != XP_S_OK) {
    responseCode_ = result == XP_E_ACCESS_DENIED ? 0xA027 : ZovErrorToResponseCode(result);
    return result;
  }
  if (IZovEventDispatcher* dispatcher = services_->GetEventDispatcher()) {
    dispatcher->DispatchEvent(ZovEventId::AccountIdChanged, &ZovEmptyEventArgs());
  }
  return XP_S_OK;
}

XpResult ZovTaskEventSendKvAccountInfo::Execute() {
  XpSharedPtr<IZovMtpDevice> device = GetDevice();
  // A non-zero connection kind is refused before any account data is read from the console.
  if (device && device->GetConnectionKind() != 0) {
    responseCode_ = 0x2005;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpSharedPtr<ZofXmlElement> root, account;
  XpResult result = ZovReadConsoleAccount(*this, services_, 3, &root, &account);
  if (result != XP_S_OK) return result;
  if (account->GetAttribute(XpString(u"signInId")).IsEmpty() || account->GetAttribute(XpString(u"passwd")).IsEmpty()) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_ACCOUNT_INFO;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  result = RequestAccountInfo(*account);
  // Counter 40 counts successes and 41 failures of the lookup, the serializing or the sending.
  // Requests refused above count in neither.
  services_->IncrementUsageCounter(result == XP_S_OK ? 40 : 41);
  return result;
}

XpResult ZovTaskEventSendKvAccountInfo::RequestAccountInfo(const ZofXmlElement& account) {
  ZovKvAccountRecord record;
  ZovKvAccountStatus status;
  XpResult result = services_->GetKvAccountInfo(account, &record, &status, this);
  if (result != XP_S_OK) {
    // Never the password: only what the service answered.
    XpTempLog::Printf(u"Account information failed: 0x%x, status 0x%x, detail %u", result, status.responseCode,
                      status.detail);
    if (status.responseCode == 0) {
      // The command ended before the service answered: the record holds no code of its own.
      responseCode_ = ZovErrorToResponseCode(result);
    } else if (status.responseCode != RESPONSE_CODE_OK) {
      responseCode_ = status.responseCode;
    } else if (status.text != "OK") {
      responseCode_ = RESPONSE_CODE_TARQ_KV_ERROR;
      // Here the response code was OK but the text was not, so the service's detail number goes
      // along as a result parameter.
      AddResultParameter(status.detail);
    } else {
      responseCode_ = ZovErrorToResponseCode(result);
    }
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovSerializer serializer;
  if (!serializer.WriteSettingInfo(record)) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  result = SendDocument(OPERATION_CODE_SEND_SETTING_INFO, serializer.GetText());
  if (result != XP_S_OK) {
    // A failed send returns its own error, unlike the failures above, which return
    // ZOV_E_TASK_RESPONSE_SET.
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  return XP_S_OK;
}
