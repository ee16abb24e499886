#include "common/login.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/failure.h"
#include "common/library_lines.h"
#include "vorn_if.h"
#include "vorn_protocol/paths.h"

namespace vornctl {
namespace {

using Clock = std::chrono::steady_clock;

struct Account {
    const char* name;
    Level level;
};

// The accounts that the library knows.
constexpr std::array kAccounts{Account{"patrol", Level::view}, Account{"crew", Level::operator_},
                               Account{"chief", Level::expert}};

const Account* find_account(const std::string& name) {
    const auto found = std::find_if(kAccounts.begin(), kAccounts.end(),
                                    [&](const Account& account) { return name == account.name; });
    return found == kAccounts.end() ? nullptr : &*found;
}

const Account& default_account(Level needed) {
    return *std::find_if(kAccounts.begin(), kAccounts.end(),
                         [&](const Account& account) { return account.level == needed; });
}

std::string strip_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::string password_from_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        fail_with_errno("reading the password file " + path, errno,
                        "give a readable file with the password on its first line");
    }
    std::string line;
    std::getline(file, line);
    return strip_line_end(line);
}

// The terminal's settings while the prompt hides the password, so that an
// interrupt puts echo back before the process ends.
int prompt_terminal = -1;
termios prompt_saved{};

void restore_echo_and_end(int signal_number) {
    tcsetattr(prompt_terminal, TCSANOW, &prompt_saved);
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

std::string password_from_terminal(const std::string& account) {
    const int terminal = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (terminal < 0) {
        fail("logging in as " + account, "no password given and no terminal to ask on",
             "give --password-file FILE or set VORN_PASSWORD");
    }
    // Echo goes off before the prompt shows, so that nothing typed after it
    // is echoed; typed-ahead input is kept, not flushed.
    termios saved{};
    const bool can_hide = tcgetattr(terminal, &saved) == 0;
    constexpr std::array kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    if (can_hide) {
        prompt_terminal = terminal;
        prompt_saved = saved;
        for (const int ending : kEndingSignals) {
            std::signal(ending, restore_echo_and_end);
        }
        termios hidden = saved;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(terminal, TCSANOW, &hidden);
    }
    const std::string prompt = "Password for " + account + ": ";
    [[maybe_unused]] const ssize_t shown = write(terminal, prompt.data(), prompt.size());
    std::string password;
    char c;
    while (read(terminal, &c, 1) == 1 && c != '\n') {
        password.push_back(c);
    }
    if (can_hide) {
        tcsetattr(terminal, TCSANOW, &saved);
        for (const int ending : kEndingSignals) {
            std::signal(ending, SIG_DFL);
        }
    }
    [[maybe_unused]] const ssize_t newline = write(terminal, "\n", 1);
    close(terminal);
    return strip_line_end(password);
}

std::string obtain_password(const LoginOptions& options, const std::string& account) {
    if (!options.password_file.empty()) {
        return password_from_file(options.password_file);
    }
    if (const char* from_environment = std::getenv("VORN_PASSWORD")) {
        return from_environment;
    }
    return password_from_terminal(account);
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "?" : name;
}

}  // namespace

std::optional<LockHolder> lock_holder() {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fd_Lock < 0 || fcntl(fd_Lock, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK ||
        probe.l_pid <= 0) {
        return std::nullopt;
    }
    return LockHolder{probe.l_pid, process_name(probe.l_pid)};
}

std::string describe_holder(const std::optional<LockHolder>& holder) {
    if (!holder) {
        return "another process";
    }
    return "process " + std::to_string(holder->pid) + " (" + holder->name + ")";
}

namespace {

std::string milliseconds(Clock::duration elapsed) {
    std::ostringstream text;
    text.precision(3);
    text << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
    return text.str();
}

// Why a holder does not let go of the lock, as far as this process can tell.
std::string why_holder_stays(const std::optional<LockHolder>& holder) {
    if (holder && kill(holder->pid, 0) != 0 && errno == EPERM) {
        return "it runs under another account, which this one may not signal";
    }
    return "it does not give control up on SIGUSR1 (the signal is blocked or ignored there, "
           "or it holds the lock without the library)";
}

// Ends the process when control has not come within the timeout: the
// library's wait has no end of its own.
class TakeoverWatchdog {
public:
    TakeoverWatchdog(const LockLineCapture& capture, const std::string& account,
                     std::chrono::duration<double> timeout)
        : thread_([this, &capture, account, timeout] { watch(capture, account, timeout); }) {}

    ~TakeoverWatchdog() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        woken_.notify_all();
        thread_.join();
    }

private:
    void watch(const LockLineCapture& capture, const std::string& account,
               std::chrono::duration<double> timeout) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (woken_.wait_for(hold, timeout, [this] { return done_; })) {
            return;
        }
        const std::optional<LockHolder> holder = lock_holder();
        const LockLines lines = capture.so_far();
        std::ostringstream why;
        why << describe_holder(holder) << " kept control through " << lines.signals_sent
            << " signals in " << timeout.count() << " s: " << why_holder_stays(holder);
        capture.report_on_stderr(Failure("logging in as " + account + ": gave up", why.str(),
                                         "end that process, or raise --takeover-timeout")
                                     .what());
        _exit(kExitFailure);
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

const char* level_name(int level) {
    switch (level) {
    case LEVEL_VIEW:
        return "view";
    case LEVEL_OPERATOR:
        return "operator";
    case LEVEL_EXPERT:
        return "expert";
    default:
        return "unknown";
    }
}

void log_in(const LoginOptions& options, Level needed, const std::string& command) {
    const std::string account =
        options.account.empty() ? default_account(needed).name : options.account;
    const Account* known = find_account(account);
    const std::string what = "logging in as " + account;
    if (known == nullptr) {
        fail(what, "unknown account",
             "the accounts are patrol (view), crew (operator) and chief (expert)");
    }
    if (known->level < needed) {
        fail(what,
             std::string("the account gives the ") + level_name(static_cast<int>(known->level)) +
                 " level and '" + command + "' needs " + level_name(static_cast<int>(needed)),
             std::string("use --account ") + default_account(needed).name);
    }
    const std::string password =
        known->level == Level::view ? "" : obtain_password(options, account);
    if (fd_Lock < 0) {
        report_on_stderr(std::string("warning: the lock file ") + vorn::kLockFile +
                         " did not open: this login cannot take control from other processes");
    }

    const std::optional<LockHolder> holder = lock_holder();
    const Clock::time_point start = Clock::now();
    int level;
    LockLines lines;
    {
        LockLineCapture capture;
        {
            TakeoverWatchdog watchdog(capture, account, options.takeover_timeout);
            level = getLock(account.c_str(), password.c_str());
        }
        lines = capture.stop();
    }
    const Clock::duration took = Clock::now() - start;

    if (level == LEVEL_VIEW && known->level > Level::view) {
        if (lines.got_lock || lines.signals_sent > 0) {
            fail(what, "another process took control while this one waited for it",
                 "try again when that process is done");
        }
        fail(what, "wrong password", "check the password file or VORN_PASSWORD");
    }
    if (lines.signals_sent > 0) {
        report_on_stderr("took control from " + describe_holder(holder) + " in " +
                         milliseconds(took) + " (" + std::to_string(lines.signals_sent) +
                         (lines.signals_sent == 1 ? " signal)" : " signals)"));
    }
}

}  // namespace vornctl
