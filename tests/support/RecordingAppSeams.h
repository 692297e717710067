/*
 * Implements the platform interfaces in memory, so application code can run in a test without
 * touching the desktop. A test makes one CallLog and passes the same pointer to the fakes that
 * take it; they dereference it unchecked, so it must not be null. Public fields are set beforehand
 * to script answers and failures, and read afterwards to see what the code did. Fakes that create
 * objects (timers, buttons, tasks) keep a pointer to them, because timers and hanging tasks
 * advance only when the test drives them. Hook functions run in the middle of a call, letting a
 * test change state or re-enter the code at that moment.
 */
#pragma once

// Recording stand-ins for the application's platform seams. Every call of interest goes
// into one shared log, in order, so tests can assert sequences across seams.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AlertPanel.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/FileManager.h"
#include "platform/Locale.h"
#include "platform/LoginItemService.h"
#include "platform/RunningApplications.h"
#include "platform/StatusBar.h"
#include "platform/Task.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

namespace testsupport {

using CallLog = std::shared_ptr<std::vector<std::string>>;

// Holds no clock: the block runs only when a test calls fire(), so timing logic is tested without
// waiting.
class FakeTimer final : public platform::Timer {
  public:
    FakeTimer(double every, bool repeating, std::function<void()> action)
        : interval(every), repeats(repeating), block(std::move(action)) {}
    void invalidate() override { valid = false; }
    bool isValid() const override { return valid; }
    // Does nothing after invalidate() or with an empty block. The repeats flag is only recorded
    // and not consulted here, so the timer stays valid after firing until someone invalidates it.
    void fire() {
        if (valid && block)
            block();
    }
    double interval;
    bool repeats;
    std::function<void()> block;
    bool valid = true;
};

class FakeApplication final : public platform::Application {
  public:
    explicit FakeApplication(CallLog calls) : log(std::move(calls)) {}
    // Held weakly, so the fake does not keep the delegate alive. If the owner has dropped it,
    // run() and terminate() simply skip the callback.
    void setDelegate(std::weak_ptr<platform::ApplicationDelegate> d) override {
        delegate = std::move(d);
    }
    void disableAutomaticTermination(std::string_view reason) override {
        log->push_back("disableAutomaticTermination:" + std::string(reason));
    }
    void disableSuddenTermination() override { log->push_back("disableSuddenTermination"); }
    bool setActivationPolicy(platform::ActivationPolicy policy) override {
        // The policy is logged as the enum's integer value, so expected strings in tests depend on
        // the enum's numbering.
        log->push_back("setActivationPolicy:" + std::to_string(static_cast<int>(policy)));
        return true;
    }
    // The flag is not recorded; both values log the same entry.
    void activateIgnoringOtherApps(bool) override { log->push_back("activate"); }
    // There is no event loop: this returns as soon as the launch callback does, and the test then
    // drives timers and actions itself.
    void run() override {
        if (auto d = delegate.lock())
            d->applicationDidFinishLaunching();
    }
    // Like the platform: the delegate hears of it, then the loop would end.
    void terminate() override {
        // Logged ahead of the guard, so two calls leave two "terminate" entries although the
        // delegate is told at most once.
        log->push_back("terminate");
        if (terminating)
            return;
        // Set before the callback, so a delegate that calls terminate() again from
        // applicationWillTerminate returns early instead of recursing, and isTerminating() is
        // already true there.
        terminating = true;
        if (auto d = delegate.lock())
            d->applicationWillTerminate();
    }
    bool isTerminating() const override { return terminating; }
    std::shared_ptr<platform::Timer> scheduledTimer(double interval, bool repeats,
                                                    std::function<void()> block) override {
        // std::to_string prints a double with six decimals, so a repeating half-second timer logs
        // "scheduledTimer:0.500000:repeats".
        log->push_back("scheduledTimer:" + std::to_string(interval) + (repeats ? ":repeats" : ""));
        // Runs after the log entry but before the timer exists, so the hook sees timers without
        // the new one.
        if (onScheduleTimer)
            onScheduleTimer();
        auto timer = std::make_shared<FakeTimer>(interval, repeats, std::move(block));
        // Shared with the caller, so a test can still fire or inspect a timer that the code under
        // test has let go of.
        timers.push_back(timer);
        return timer;
    }

    CallLog log;
    std::weak_ptr<platform::ApplicationDelegate> delegate;
    bool terminating = false;
    std::function<void()> onScheduleTimer;
    std::vector<std::shared_ptr<FakeTimer>> timers;
};

class FakeStatusButton final : public platform::StatusBarButton {
  public:
    explicit FakeStatusButton(CallLog calls) : log(std::move(calls)) {}
    void setImage(std::optional<platform::SymbolImage> i) override {
        log->push_back("button.setImage");
        image = std::move(i);
        imageSet = true;
    }
    // Not logged, like the tool tip: tests can check the last value but not its order among other
    // calls.
    void setAppearsDisabled(bool d) override { appearsDisabled = d; }
    void setToolTip(const std::string& t) override { toolTip = t; }
    void highlight(bool flag) override {
        log->push_back(flag ? "button.highlight" : "button.unhighlight");
        highlighted = flag;
    }
    platform::Size bounds() const override { return {40, 22}; }
    void setAction(std::function<void()> a) override {
        log->push_back("button.setAction");
        action = std::move(a);
    }
    // Returns at once without choosing an item. The menu is kept in poppedUp, so it outlives the
    // call and the test can act on it.
    void popUpMenu(std::shared_ptr<platform::Menu> menu, std::optional<size_t> positioning,
                   platform::Point at) override {
        log->push_back("button.popUpMenu");
        poppedUp = std::move(menu);
        positioningItem = positioning;
        location = at;
    }

    CallLog log;
    std::optional<platform::SymbolImage> image;
    // Tells a setImage() call that passed no image from no call at all; image is empty in both
    // cases.
    bool imageSet = false;
    bool appearsDisabled = false;
    bool highlighted = false;
    std::string toolTip;
    std::function<void()> action;
    std::shared_ptr<platform::Menu> poppedUp;
    std::optional<size_t> positioningItem;
    platform::Point location;
};

class FakeStatusItem final : public platform::StatusItem {
  public:
    explicit FakeStatusItem(std::shared_ptr<FakeStatusButton> b) : button_(std::move(b)) {}
    std::shared_ptr<platform::StatusBarButton> button() override { return button_; }

  private:
    std::shared_ptr<FakeStatusButton> button_;
};

class FakeStatusBar final : public platform::StatusBar {
  public:
    explicit FakeStatusBar(CallLog calls) : log(std::move(calls)) {}
    std::shared_ptr<platform::StatusItem> statusItemWithLength(double length) override {
        log->push_back("statusItemWithLength:" + std::to_string(length));
        // The button writes to the same log as the bar. With withButton false and no earlier item,
        // button is null and the returned item hands out that null, which exercises the caller's
        // no-button path.
        if (withButton)
            button = std::make_shared<FakeStatusButton>(log);
        return std::make_shared<FakeStatusItem>(button);
    }
    std::optional<platform::SymbolImage> imageWithSystemSymbolName(
        const std::string& name, const std::string& description) override {
        if (!imagesAvailable)
            return std::nullopt;
        return platform::SymbolImage{name, description, false};
    }

    CallLog log;
    bool withButton = true;
    bool imagesAvailable = true;
    std::shared_ptr<FakeStatusButton> button;
};

class FakeAlertPanel final : public platform::AlertPanel {
  public:
    explicit FakeAlertPanel(CallLog calls) : log(std::move(calls)) {}
    long runModal(const platform::Alert& alert) override {
        log->push_back("alert:" + alert.messageText);
        // Recorded before the hook and the answer, so whileOpen can already inspect the open alert
        // through shown.
        shown.push_back(alert);
        if (whileOpen) {
            // Moved out and cleared before it runs, so an alert opened from inside the hook does
            // not trigger it again, and the hook may install a new one for the next alert.
            auto hook = std::move(whileOpen);
            whileOpen = nullptr;
            hook();
        }
        // Taken after the hook, so a nested alert consumes the front answer first: with two
        // queued, the inner alert gets the first and the outer the second. With none queued, an
        // alert with three buttons returns alertFirstButtonReturn + 2.
        if (!answers.empty()) {
            const long answer = answers.front();
            answers.pop_front();
            return answer;
        }
        // Unanswered: the last button, as where nothing can be shown.
        return platform::alertFirstButtonReturn + static_cast<long>(alert.buttons.size()) - 1;
    }

    CallLog log;
    std::vector<platform::Alert> shown;
    std::deque<long> answers;
    std::function<void()> whileOpen;  // runs once while the next alert is open
};

class FakeLocale final : public platform::Locale {
  public:
    std::vector<std::string> preferredLanguages() override { return languages; }
    std::vector<std::string> languages{"en-US"};
};

class FakeRunningApplications final : public platform::RunningApplications {
  public:
    // Returns a copy, so a list fetched earlier does not show a later termination; the caller has
    // to query again. An unknown identifier gives an empty list, and each lookup is noted in
    // queried.
    std::vector<platform::RunningApplication> runningApplicationsWithBundleIdentifier(
        std::string_view id) override {
        queried.emplace_back(id);
        auto it = byIdentifier.find(std::string(id));
        return it == byIdentifier.end() ? std::vector<platform::RunningApplication>{} : it->second;
    }
    // Ends the instance (it then shows as terminated), unless it is one that stays.
    bool terminateApplication(int32_t pid) override {
        terminated.push_back(pid);
        // The request is accepted but the instance keeps running, which lets a test cover code
        // that waits for an exit that does not come.
        if (staying.count(pid))
            return true;
        // Matching entries are flagged, not removed, so later queries still list them and callers
        // must check isTerminated. A pid that matches nothing also returns true.
        for (auto& [id, apps] : byIdentifier) {
            for (auto& app : apps) {
                if (app.processIdentifier == pid)
                    app.isTerminated = true;
            }
        }
        return true;
    }
    std::map<std::string, std::vector<platform::RunningApplication>> byIdentifier;
    std::vector<std::string> queried;
    std::vector<int32_t> terminated;
    std::set<int32_t> staying;
};

class FakeLoginItem final : public platform::LoginItemService {
  public:
    explicit FakeLoginItem(CallLog calls) : log(std::move(calls)) {}
    bool isAvailable() const override { return available; }
    platform::LoginItemStatus status() override { return currentStatus; }
    bool registerAndReturnError(std::string& error) override {
        log->push_back("login.register");
        // A scripted error leaves currentStatus as it was; it stays in force for later calls until
        // the test clears it.
        if (registerError) {
            error = *registerError;
            return false;
        }
        currentStatus = platform::LoginItemStatus::enabled;
        return true;
    }
    bool unregisterAndReturnError(std::string& error) override {
        log->push_back("login.unregister");
        // Runs before the outcome is decided: the hook still sees the old status and can set
        // unregisterError to make this very call fail.
        if (onUnregister)
            onUnregister();
        if (unregisterError) {
            error = *unregisterError;
            return false;
        }
        currentStatus = platform::LoginItemStatus::notRegistered;
        return true;
    }
    CallLog log;
    bool available = true;
    platform::LoginItemStatus currentStatus = platform::LoginItemStatus::notRegistered;
    std::optional<std::string> registerError;
    std::optional<std::string> unregisterError;
    std::function<void()> onUnregister;
};

class FakeWorkspace final : public platform::Workspace {
  public:
    explicit FakeWorkspace(CallLog calls) : log(std::move(calls)) {}
    bool openURL(const std::string& url) override {
        log->push_back("openURL:" + url);
        return opens;
    }
    void activateFileViewerSelectingURLs(const std::vector<std::string>& paths) override {
        // Only the first path is logged, so two paths "/a" and "/b" give "reveal:/a". The empty
        // check is needed because front() on an empty vector is undefined.
        log->push_back("reveal:" + (paths.empty() ? std::string() : paths.front()));
    }
    CallLog log;
    bool opens = true;  // false: no program to open the URL
};

class FakeFileManager final : public platform::FileManager {
  public:
    explicit FakeFileManager(CallLog calls) : log(std::move(calls)) {}
    std::string homeDirectory() override { return home; }
    // Looks only in existing. The executables set is separate, so a path that should pass both
    // checks must be put in both.
    bool fileExistsAtPath(const std::string& path) override { return existing.count(path) > 0; }
    bool isExecutableFileAtPath(const std::string& path) override {
        return executables.count(path) > 0;
    }
    bool removeItemAtPath(const std::string& path, std::string& error) override {
        log->push_back("remove:" + path);
        // The attempt is already logged, and a failing path stays in existing. Otherwise removal
        // succeeds even for a path that was not there, and it matches the exact string, so entries
        // below a directory remain.
        if (failingRemovals.count(path)) {
            error = "Operation not permitted";
            return false;
        }
        existing.erase(path);
        return true;
    }
    bool trashItemAtPath(const std::string& path, std::optional<std::string>& resulting,
                         std::string& error) override {
        log->push_back("trash:" + path);
        if (trashError) {
            error = *trashError;
            return false;
        }
        // May be empty even on success, when a test clears trashResult. The existing set is not
        // changed by trashing.
        resulting = trashResult;
        return true;
    }
    // Only paths listed in resolved have a result; being in existing is not enough.
    std::optional<std::string> resolvedPath(const std::string& path) override {
        auto it = resolved.find(path);
        if (it == resolved.end())
            return std::nullopt;
        return it->second;
    }
    // Gives one path per base, in order: base "/etc" with id "a.b" yields "/etc/a.b". With no
    // bases, the default, the list is empty.
    std::vector<std::string> systemCleanupPaths(std::string_view id) override {
        std::vector<std::string> paths;
        for (const auto& base : systemBases)
            paths.push_back(base + "/" + std::string(id));
        return paths;
    }

    CallLog log;
    std::string home = "/home/me";
    std::set<std::string> existing;
    std::set<std::string> executables;
    std::set<std::string> failingRemovals;
    std::optional<std::string> trashError;  // set: the move fails with this description
    std::optional<std::string> trashResult = std::string("/home/me/.local/share/Trash/files/Q.app");
    std::vector<std::string> systemBases;
    std::map<std::string, std::string> resolved;
};

class FakeBundle final : public platform::Bundle {
  public:
    std::optional<std::string> bundleIdentifier() override { return identifier; }
    std::string bundlePath() override { return path; }
    // Empty by default, so a test that needs a bundle identifier must set it.
    std::optional<std::string> identifier;
    std::string path = "/home/me/Applications/Q.app";
};

class FakeUserDefaults final : public platform::UserDefaults {
  public:
    explicit FakeUserDefaults(CallLog calls) : log(std::move(calls)) {}
    void removePersistentDomainForName(std::string_view name) override {
        log->push_back("defaults.removePersistentDomain:" + std::string(name));
    }
    bool synchronize() override {
        log->push_back("defaults.synchronize");
        return true;
    }
    CallLog log;
};

class FakeTask final : public platform::Task {
  public:
    FakeTask(CallLog calls, bool hanging, bool failsToLaunch)
        : log(std::move(calls)), hangs(hanging), launchFails(failsToLaunch) {}
    void setExecutablePath(std::string p) override { path = std::move(p); }
    void setArguments(std::vector<std::string> a) override { arguments = std::move(a); }
    void setStandardOutputToNullDevice() override { nullOutput = true; }
    void setStandardErrorToNullDevice() override { nullError = true; }
    void setTerminationHandler(std::function<void()> h) override { handler = std::move(h); }
    // The log line is built here, so path, arguments and redirections must be set first. Path
    // "/bin/x" with arguments "-a" and "b" logs "task:/bin/x -a b >null"; the suffix appears only
    // when both output and error are discarded.
    bool launchAndReturnError(std::string& error) override {
        std::string line = "task:" + path;
        for (const auto& a : arguments)
            line += " " + a;
        log->push_back(line + (nullOutput && nullError ? " >null" : ""));
        // A failed launch leaves running false and does not call the termination handler, so the
        // caller learns of it only from the return value and error.
        if (launchFails) {
            error = "No such file or directory";
            return false;
        }
        running = true;
        // A task that does not hang ends inside the launch call, so its handler runs before launch
        // returns and must be installed beforehand. A hanging one runs until finish() or
        // terminate().
        if (!hangs)
            finish();
        return true;
    }
    bool isRunning() override { return running; }
    void terminate() override {
        log->push_back("task.terminate");
        finish();
    }
    void finish() {
        // Cleared before the handler runs, so the handler sees isRunning() as false.
        running = false;
        if (handler)
            handler();
    }
    CallLog log;
    bool hangs;
    bool launchFails;
    std::string path;
    std::vector<std::string> arguments;
    bool nullOutput = false;
    bool nullError = false;
    bool running = false;
    std::function<void()> handler;
};

class FakeTaskFactory final : public platform::TaskFactory {
  public:
    explicit FakeTaskFactory(CallLog calls) : log(std::move(calls)) {}
    std::shared_ptr<platform::Task> makeTask() override {
        // The flags are copied into the task now; changing them on the factory afterwards affects
        // only tasks made later.
        auto task = std::make_shared<FakeTask>(log, hangs, launchFails);
        tasks.push_back(task);
        return task;
    }
    std::string registrationToolPath() override { return toolPath; }
    CallLog log;
    std::string toolPath = "/opt/tools/qvd-lsregister";
    bool hangs = false;
    bool launchFails = false;
    // Keeps the tasks in creation order, so a test can reach a hanging one and call finish() when
    // it wants it to end.
    std::vector<std::shared_ptr<FakeTask>> tasks;
};

}  // namespace testsupport
