/*
 * Runs the progress dialog's logic between the view on the UI thread and the MainProcess job on
 * its worker. OnInitDialog fills the view and starts the job, the timer copies the job's position
 * to the view, and OnDestroy stops the timer and joins the worker. An error prompt goes the other
 * way: the worker posts it and sleeps until the UI thread answers or the dialog closes.
 */
#include "ProgressDlg.h"

#include "DownloaderStrings.h"

ProgressDlg::ProgressDlg(UpdateInfo* info, IDownloaderLauncher* launcher, IKeepAwake* keepAwake)
    : m_info(info), m_launcher(launcher), m_keepAwake(keepAwake), m_caption(DownloaderLoadString(IDS_CAPTION)) {}

ProgressDlg::~ProgressDlg() {
  {
    std::lock_guard<std::mutex> guard(m_promptLock);
    // Set before the job is destroyed, so that a worker waiting for an answer wakes up and can
    // finish.
    m_promptsClosed = true;
  }
  m_promptAnswered.notify_all();
  m_job.reset();
}

void ProgressDlg::OnInitDialog(IProgressView* view) {
  // Must come before the job starts, because the worker posts its prompts and its final message
  // through the view.
  m_view = view;
  m_view->SetIcon(kDialogIcon);
  m_shownPosition = 0;
  m_shownRange = 0;
  m_view->SetProgress(0, 0);
  m_view->SetTitle(m_caption);
  m_view->SetCancelText(DownloaderLoadString(IDS_BUTTON_CANCEL));
  m_view->SetStatusText(DownloaderLoadString(IDS_STATUS));
  m_view->Centre();
  m_job = std::make_unique<MainProcess>(this, &m_dialogLock, m_info, m_launcher);
  m_job->Start();
  m_view->StartTimer(kProgressTimerPeriodMs);
  m_timerRunning = true;
  m_awake = m_keepAwake && m_keepAwake->Acquire();
}

void ProgressDlg::OnTimer(int id) {
  if (id != kProgressTimerId || !m_job) return;
  const std::int32_t position = m_job->GetPosition();
  const std::int32_t range = m_job->GetRange();
  if (position == m_shownPosition && range == m_shownRange) return;
  m_shownPosition = position;
  m_shownRange = range;
  m_view->SetProgress(range, position);
}

bool ProgressDlg::AskCancel() {
  return DownloaderMessageBox(m_view ? m_view->GetWindow() : nullptr, DownloaderLoadString(IDS_CANCEL_QUESTION),
                              m_caption, kStyleQuestion) == IDYES;
}

void ProgressDlg::OnCancel() {
  if (!m_job) return;
  // The job was given the same lock. It stays held while the question is open, so a job step that
  // takes it waits for the answer.
  SingleLock lock(m_dialogLock);
  if (m_job->IsInstallerAccepted()) return;
  if (AskCancel()) {
    m_job->RequestCancel();
    m_view->EndDialog(2);
  }
}

void ProgressDlg::OnFinished() {
  if (m_view) m_view->EndDialog(1);
}

bool ProgressDlg::OnQueryEndSession() {
  if (!m_job) return true;
  SingleLock lock(m_dialogLock);
  if (m_job->IsInstallerAccepted()) return true;
  return AskCancel();
}

void ProgressDlg::OnEndSession(bool ending) {
  if (ending && m_job) m_job->RequestCancel();
}

std::uintptr_t ProgressDlg::OnPowerBroadcast(std::uint32_t event, std::uintptr_t data) {
  // Only a suspend query with bit 0 of data clear is refused.
  if (event == PBT_APMQUERYSUSPEND && (data & 1) == 0) return BROADCAST_QUERY_DENY;
  return 1;
}

int ProgressDlg::OnErrorPrompt(HRESULT code) {
  return DownloaderPromptError(code, m_view ? m_view->GetWindow() : nullptr);
}

void ProgressDlg::OnDestroy() {
  if (m_awake) m_keepAwake->Release();
  m_awake = false;
  if (m_timerRunning && m_view) m_view->StopTimer();
  m_timerRunning = false;
  // A prompt still on its way is answered "give up", so the worker can always be joined.
  {
    std::lock_guard<std::mutex> guard(m_promptLock);
    m_promptsClosed = true;
  }
  m_promptAnswered.notify_all();
  if (m_job) m_job->WaitForWorker();
}

int ProgressDlg::RequestErrorPrompt(HRESULT code) {
  std::unique_lock<std::mutex> guard(m_promptLock);
  // 0 is also the answer when no prompt can be shown.
  if (m_promptsClosed || !m_view) return 0;
  m_promptPending = true;
  m_promptCode = code;
  // Released before posting, because ServePrompt takes the same lock.
  guard.unlock();
  m_view->PostToUiThread([this] { ServePrompt(); });
  guard.lock();
  m_promptAnswered.wait(guard, [this] { return !m_promptPending || m_promptsClosed; });
  // Still pending means the dialog closed before an answer was stored.
  if (m_promptPending) {
    m_promptPending = false;
    return 0;
  }
  return m_promptAnswer;
}

void ProgressDlg::ServePrompt() {
  HRESULT code = 0;
  {
    std::lock_guard<std::mutex> guard(m_promptLock);
    if (!m_promptPending || m_promptsClosed) return;
    code = m_promptCode;
  }
  // Asked without the lock, so that closing the dialog is not held up by an open box. The state is
  // therefore checked again before the answer is stored.
  const int answer = OnErrorPrompt(code);
  {
    std::lock_guard<std::mutex> guard(m_promptLock);
    if (m_promptPending && !m_promptsClosed) {
      m_promptAnswer = answer;
      m_promptPending = false;
    }
  }
  m_promptAnswered.notify_all();
}

void ProgressDlg::PostFinished() {
  if (m_view) m_view->PostToUiThread([this] { OnFinished(); });
}
