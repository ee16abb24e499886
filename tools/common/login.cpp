/*
 * Logs the process in through the library's getLock. It chooses the account for the needed level
 * and refuses one whose level is too low. The password comes from a file, VORN_PASSWORD, or a
 * hidden prompt on /dev/tty. getLock runs while a LockLineCapture tallies the library's lines and
 * a TakeoverWatchdog ends the process if the call outlasts the takeover timeout. The tallied lines
 * then tell a wrong password apart from a lost race, and a takeover is reported with the holder
 * seen before the call. lock_holder probes the lock descriptor from unit_globals with F_GETLK.
 */
#include "common/login.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/failure.h"
#include "common/unit_library.h"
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
    // The pointer leads into a static constexpr array, so it stays valid for the whole process.
    return found == kAccounts.end() ? nullptr : &*found;
}

const Account& default_account(Level needed) {
    return *std::find_if(kAccounts.begin(), kAccounts.end(),
                         [&](const Account& account) { return account.level == needed; });
}

std::string strip_line_end(std::string text) {
    // Removes any run of trailing CR and LF: "pw\r\n\n" becomes "pw".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The longest password file read: a password is a line, not a document.
constexpr off_t kLongestPasswordFile = 4096;

std::string mode_text(mode_t mode) {
    char text[8];
    // Keeps the permission bits together with setuid, setgid and sticky: a regular file of mode
    // 0100640 gives "0640".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What keeps the opened file from being a password file: it must be a
// regular file of this user that no other account may read or change, and
// short.  Empty when it is one.
std::string password_file_problem(const struct stat& status) {
    // The special types are named first so that the message says which kind was opened.
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ||
        S_ISSOCK(status.st_mode)) {
        return "it is a FIFO, socket or device, not a regular file";
    }
    if (!S_ISREG(status.st_mode)) {
        return "it is not a regular file";
    }
    if (status.st_uid != geteuid()) {
        return "it belongs to another user (uid " + std::to_string(status.st_uid) +
               "), not to this one (uid " + std::to_string(geteuid()) + ")";
    }
    // Any group or other bit rejects the file, execute included: 0600 passes, while 0640 and 0601
    // fail.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return "it is open to other users (mode " + mode_text(status.st_mode) + ")";
    }
    if (status.st_size > kLongestPasswordFile) {
        return "it is longer than " + std::to_string(kLongestPasswordFile) + " bytes";
    }
    return {};
}

// The password: the first line of the file, without its line end (LF or
// CRLF).  The file is opened first and what was opened is checked, so that
// it cannot be swapped in between; a FIFO cannot block the open.
std::string password_from_file(const std::string& path) {
    const std::string what = "reading the password file " + path;
    const std::string hint = "give a regular file of your own with the password on its first "
                             "line, closed to others (chmod 600 " + path + ")";
    // O_NOFOLLOW makes the open fail when the final component is a symbolic link. O_NONBLOCK keeps
    // a FIFO from waiting for a writer, and the FIFO is then rejected by the fstat check.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail_with_errno(what, errno, hint);
    }
    struct stat status {};
    std::string problem = fstat(fd, &status) != 0 ? std::strerror(errno) : password_file_problem(status);
    std::string content;
    char chunk[512];
    // Stops at the first newline, at end of file, on an error, or once more than 4096 bytes are
    // held. This bounds memory to 4096 + 512 bytes even if the file grows after fstat.
    while (problem.empty() && content.find('\n') == std::string::npos &&
           content.size() <= static_cast<std::size_t>(kLongestPasswordFile)) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            problem = std::strerror(errno);
        } else if (got == 0) {
            break;
        } else {
            content.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (!problem.empty()) {
        fail(what, problem, hint);
    }
    // Without a newline the whole content is the password; "secret\r\nrest" gives "secret", and an
    // empty file gives an empty password.
    std::string line = content.substr(0, content.find('\n'));
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

// The terminal's settings while the prompt hides the password, so that an
// interrupt puts echo back before the process ends.
int prompt_terminal = -1;
termios prompt_saved{};

// Puts echo back, restores the signal's default action and raises the signal again, so the process
// still ends with that signal's own status.
void restore_echo_and_end(int signal_number) {
    tcsetattr(prompt_terminal, TCSANOW, &prompt_saved);
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

std::string password_from_terminal(const std::string& account) {
    // /dev/tty reaches the controlling terminal even when standard input and output are
    // redirected.
    const int terminal = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (terminal < 0) {
        fail("logging in as " + account, "no password given and no terminal to ask on",
             "give --password-file FILE or set VORN_PASSWORD");
    }
    // Echo goes off before the prompt shows, so that nothing typed after it
    // is echoed; typed-ahead input is kept, not flushed.
    termios saved{};
    // When tcgetattr fails, no handlers are installed and the prompt runs with echo as it is.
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
    // Reads one byte at a time up to newline, end of file or an error; end of file at once gives
    // an empty password.
    while (read(terminal, &c, 1) == 1 && c != '\n') {
        password.push_back(c);
    }
    if (can_hide) {
        // The handlers go back to SIG_DFL, not to whatever was installed before the prompt.
        tcsetattr(terminal, TCSANOW, &saved);
        for (const int ending : kEndingSignals) {
            std::signal(ending, SIG_DFL);
        }
    }
    // Ends the prompt line, since the Enter key was not echoed.
    [[maybe_unused]] const ssize_t newline = write(terminal, "\n", 1);
    close(terminal);
    return strip_line_end(password);
}

std::string obtain_password(const LoginOptions& options, const std::string& account) {
    // The password file comes first, then VORN_PASSWORD; a set but empty variable is used as an
    // empty password rather than falling back to the prompt.
    if (!options.password_file.empty()) {
        return password_from_file(options.password_file);
    }
    if (const char* from_environment = std::getenv("VORN_PASSWORD")) {
        return from_environment;
    }
    return password_from_terminal(account);
}

std::string process_name(pid_t pid) {
    // Returns "?" when comm cannot be read, for instance when the process has already ended.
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
    const int lock_file = *unit_globals().fd_Lock;
    // The zeroed l_start and l_len probe the whole file. A lock held by this process does not
    // conflict, so F_GETLK reports F_UNLCK and no holder is returned. An l_pid of zero or below
    // gives no process to name.
    if (lock_file < 0 || fcntl(lock_file, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK ||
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
    // Three significant digits: 12.3456 ms prints "12.3 ms" and 1234.5 ms prints "1.23e+03 ms".
    text.precision(3);
    text << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
    return text.str();
}

// Why a holder does not let go of the lock, as far as this process can tell.
std::string why_holder_stays(const std::optional<LockHolder>& holder) {
    // Signal 0 only checks permission: EPERM means the process exists but cannot be signalled, and
    // every other outcome gives the second reason.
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

    // Blocks until the watcher returns. In log_in this happens right after getLock returns and
    // before capture.stop().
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
        // The predicate covers spurious wakeups; true means the destructor ran before the timeout.
        if (woken_.wait_for(hold, timeout, [this] { return done_; })) {
            return;
        }
        // The holder is probed again at the timeout, so it may differ from the one seen before the
        // call.
        const std::optional<LockHolder> holder = lock_holder();
        const LockLines lines = capture.so_far();
        std::ostringstream why;
        why << describe_holder(holder) << " kept control through " << lines.signals_sent
            << " signals in " << timeout.count() << " s: " << why_holder_stays(holder);
        // Descriptor 2 still leads into the pipe, so the capture writes to the standard error
        // saved before it began.
        capture.report_on_stderr(Failure("logging in as " + account + ": gave up", why.str(),
                                         "end that process, or raise --takeover-timeout")
                                     .what());
        // _exit ends the process while the main thread is still inside getLock; no destructors or
        // atexit handlers run, so std::cout is not flushed.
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
    // For example, needed operator_ with no --account gives "crew".
    const std::string account =
        options.account.empty() ? default_account(needed).name : options.account;
    const Account* known = find_account(account);
    const std::string what = "logging in as " + account;
    if (known == nullptr) {
        fail(what, "unknown account",
             "the accounts are patrol (view), crew (operator) and chief (expert)");
    }
    // Compares the enumerators' values, view 0 to expert 2. For example, patrol for an operator
    // command fails and suggests --account crew.
    if (known->level < needed) {
        fail(what,
             std::string("the account gives the ") + level_name(static_cast<int>(known->level)) +
                 " level and '" + command + "' needs " + level_name(static_cast<int>(needed)),
             std::string("use --account ") + default_account(needed).name);
    }
    // A view-level account logs in with an empty password and never prompts.
    const std::string password =
        known->level == Level::view ? "" : obtain_password(options, account);
    // This is only a warning; the login still proceeds.
    if (*unit_globals().fd_Lock < 0) {
        report_on_stderr(std::string("warning: the lock file ") + vorn::kLockFile +
                         " did not open: this login cannot take control from other processes");
    }

    // Probed before getLock so that a takeover report names whoever held control beforehand.
    const std::optional<LockHolder> holder = lock_holder();
    const Clock::time_point start = Clock::now();
    int level;
    LockLines lines;
    {
        LockLineCapture capture;
        {
            // The watchdog sits in the inner scope so that its thread is joined before the capture
            // stops. This keeps so_far and report_on_stderr from running on a capture whose
            // descriptors are already restored.
            TakeoverWatchdog watchdog(capture, account, options.takeover_timeout);
            level = getLock(account.c_str(), password.c_str());
        }
        lines = capture.stop();
    }
    const Clock::duration took = Clock::now() - start;

    // getLock returning view for a higher account means control was not granted. A "Got lock" line
    // or any signals sent shows that the password worked but another process won.
    if (level == LEVEL_VIEW && known->level > Level::view) {
        if (lines.got_lock || lines.signals_sent > 0) {
            fail(what, "another process took control while this one waited for it",
                 "try again when that process is done");
        }
        fail(what, "wrong password", "check the password file or VORN_PASSWORD");
    }
    // An uncontested login prints nothing; only a login that had to signal a holder reports how
    // long the takeover took.
    if (lines.signals_sent > 0) {
        report_on_stderr("took control from " + describe_holder(holder) + " in " +
                         milliseconds(took) + " (" + std::to_string(lines.signals_sent) +
                         (lines.signals_sent == 1 ? " signal)" : " signals)"));
    }
}

}  // namespace vornctl
