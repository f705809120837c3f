/*
 * Records what the dialogs do to their windows, so that tests can check it without a toolkit. A
 * dialog calls the view interface, FakeView and its subclasses store the call in public fields,
 * and the test reads those fields or presets answers such as confirmAnswer. Texts are kept as
 * UTF-8 for easy comparison. FakeUiQueue holds work posted for the user-interface thread until the
 * test calls RunAll.
 */
#pragma once

// Fakes of the dialogs' windows and of the user-interface queue for the toolkit-free tests.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CPropPageWLAN.h"
#include "DlgEventRecieve.h"
#include "DlgProgress.h"
#include "TrayTestDoubles.h"
#include "ZovDialogView.h"

// The interface is a parameter, so one recorder serves several view types. Base must declare these
// functions as virtual, or `override` stops the build.
template <typename Base>
class FakeView : public Base {
 public:
  void SetCaption(const XpString& text) override { caption = Utf8(text); }
  void SetControlText(std::int32_t control, const XpString& text) override { texts[control] = Utf8(text); }
  // Just the disabled ids are stored, so a control that was never touched counts as enabled.
  void EnableControl(std::int32_t control, bool enabled) override {
    if (enabled) disabled.erase(control);
    else disabled.insert(control);
  }
  void EnableWindow(bool enabled) override { windowEnabled = enabled; }
  // Nothing ever fires; the map shows which timers are running, and setting an id again replaces
  // its interval.
  void SetTimer(std::uint32_t id, std::uint32_t milliseconds) override { timers[id] = milliseconds; }
  void KillTimer(std::uint32_t id) override { timers.erase(id); }
  ZovWindow GetWindow() override { return &window; }

  std::string caption;
  std::map<std::int32_t, std::string> texts;
  std::set<std::int32_t> disabled;
  std::map<std::uint32_t, std::uint32_t> timers;
  bool windowEnabled = true;
  int window = 0;
};

using FakeDialogView = FakeView<IZovDialogView>;

class FakeProgressView : public FakeView<IZovProgressView> {
 public:
  void SetProgressPosition(std::int32_t value) override { position = value; }
  void ShowCentred() override { visible = true; }
  void Hide() override { visible = false; }
  // Starts at -1 so that a test can tell a position of 0 from none set.
  std::int32_t position = -1;
  bool visible = false;
};

class FakeHistoryView : public FakeView<IZovHistoryView> {
 public:
  void AddLine(const XpString& line) override { lines.push_back(Utf8(line)); }
  std::int32_t GetLineCount() override { return static_cast<std::int32_t>(lines.size()); }
  void SetTopIndex(std::int32_t index) override { top = index; }
  std::vector<std::string> lines;
  std::int32_t top = -1;
};

class FakeNetworkPageView : public FakeView<IZovNetworkPageView> {
 public:
  struct Row {
    std::string label;
    std::string mac;
    XpString id;
    bool selected = false;
  };
  void SetCheck(bool value) override { checked = value; }
  void SetColumns(const XpString& first, std::int32_t firstWidth, const XpString& second,
                  std::int32_t secondWidth) override {
    // Text and width are joined, so a column "Name" of width 120 is stored as "Name 120".
    columns = {Utf8(first) + " " + std::to_string(firstWidth), Utf8(second) + " " + std::to_string(secondWidth)};
  }
  void DeleteAllRows() override { rows.clear(); }
  bool AddRow(const XpString& label, const XpString& mac, const XpString& deviceId) override {
    rows.push_back({Utf8(label), Utf8(mac), deviceId});
    return true;
  }
  std::int32_t GetRowCount() override { return static_cast<std::int32_t>(rows.size()); }
  XpString GetRowDeviceId(std::int32_t row) override { return rows[row].id; }
  bool IsRowSelected(std::int32_t row) override { return rows[row].selected; }
  // Later rows move up: after deleting row 0, the old row 1 is row 0. Code that deletes while
  // looping has to allow for that, and the index must be below GetRowCount().
  void DeleteRow(std::int32_t row) override { rows.erase(rows.begin() + row); }
  // Answers at once with confirmAnswer and notes the device id, so a test can see who was asked
  // about.
  int RunUnregisterConfirm(const ZovMtpDeviceInfo& device) override {
    confirmed.push_back(Utf8(device.id));
    return confirmAnswer;
  }
  ZovWindow GetSheetWindow() override { return &sheet; }

  std::vector<std::string> Labels() const {
    std::vector<std::string> labels;
    for (const Row& row : rows) labels.push_back(row.label);
    return labels;
  }

  bool checked = false;
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<std::string> confirmed;
  int confirmAnswer = IDOK;
  int sheet = 0;
};

// Jobs posted from any thread; the test runs them on its own thread.
class FakeUiQueue : public IZovUiQueue {
 public:
  void Post(std::function<void()> job) override {
    std::lock_guard<std::mutex> hold(lock);
    jobs.push_back(std::move(job));
  }
  // Runs jobs in posting order until the queue is empty and returns how many ran. Jobs posted by a
  // running job are included: one job that posts another gives 2.
  std::size_t RunAll() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (jobs.empty()) return ran;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Called with the lock released, because a job may call Post, which takes the same
      // non-recursive mutex.
      job();
      ++ran;
    }
  }
  std::size_t Pending() {
    std::lock_guard<std::mutex> hold(lock);
    return jobs.size();
  }
  std::mutex lock;
  std::deque<std::function<void()>> jobs;
};
