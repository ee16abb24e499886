// vornsim: runs a command, and every process it starts, against a simulated
// unit kept in a sim root.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/command_line.h"
#include "state/root_layout.h"
#include "vornsim/ring_control.h"
#include "vornsim/sim_root.h"

namespace fs = std::filesystem;

namespace {

using vornsim::launcher::Options;

// The preload sits beside the launcher in the build tree and in the library
// directory of an installed tree.
std::optional<fs::path> find_preload() {
    // The error_code overload keeps a failed readlink from throwing; launcher_dir is then empty
    // and both candidates are relative to the working directory.
    std::error_code error;
    const fs::path launcher_dir = fs::read_symlink("/proc/self/exe", error).parent_path();
    // The build-tree location is checked first, and the first existing candidate wins.
    for (const fs::path& candidate : {launcher_dir / "libvornsim.so",
                                      launcher_dir / VORNSIM_PRELOAD_FROM_BINDIR / "libvornsim.so"}) {
        if (fs::exists(candidate)) {
            // The result is absolute, so commands that change directory still find the preload
            // through LD_PRELOAD.
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read calibration file " + path.string() + ": " +
                                 std::strerror(errno));
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Factors that turn the unit's device units into millimetres, and regions of
// interest that a beam of the default unit lies in.
constexpr std::string_view kDefaultCalibration =
    "[BPM1]\n"
    "Scale_X = 0.001\n"
    "Scale_Y = 0.001\n"
    "\n"
    "[ROCandROI]\n"
    "RoiX = 0.5\n"
    "RoiY = 0.5\n"
    "RoiI0min = 10\n"
    "RoiI0max = 250\n"
    "Roc = 0.05\n";

// A root that existed keeps its calibration file, or its lack of one.
void install_calibration(const vornsim::SimRoot& root, bool made_now, const Options& options) {
    // Precedence is an explicit file, then removal, then the built-in default. The default is
    // written only into a root made now.
    if (!options.calibration.empty()) {
        root.set_calibration(read_whole_file(options.calibration));
    } else if (options.no_calibration) {
        root.remove_calibration();
    } else if (made_now) {
        root.set_calibration(kDefaultCalibration);
    }
}

// Devices are marked absent first. The mailbox script is parsed here, so a malformed value throws
// before any command starts; main and run_ring report it with status 127.
void configure(const vornsim::SimRoot& root, bool made_now, const Options& options) {
    if (options.no_sample_stream) {
        root.set_device_present(vornsim::Device::sample_stream, false);
    }
    if (options.no_mailbox) {
        root.set_device_present(vornsim::Device::mailbox, false);
    }
    install_calibration(root, made_now, options);
    if (options.log_entries > 0) {
        root.set_log_entries(options.log_entries);
    }
    vornsim::launcher::configure_mailbox(root, vornsim::launcher::parse_mailbox_script(options.mailbox));
    vornsim::launcher::apply_unit_options(root, options.unit);
    vornsim::launcher::apply_stream_options(root, made_now, options.stream);
}

// The commands are ended by the signals that would end the launcher, so that
// the launcher outlives them and can still remove its fresh root.
constexpr std::size_t kMostCommands = 128;  // one per unit of the largest ring
// start() fills this table and the signal handler reads it. running_count is advanced only after
// the pid is stored, so the handler never reads an unset entry.
pid_t running_commands[kMostCommands];
volatile sig_atomic_t running_count = 0;

// The interrupted wait must find errno as it left it.
void pass_signal_on(int signal) {
    // kill() may change errno.
    const int interrupted_errno = errno;
    for (sig_atomic_t i = 0; i < running_count; ++i) {
        if (running_commands[i] > 0) {
            kill(running_commands[i], signal);
        }
    }
    errno = interrupted_errno;
}

void pass_ending_signals_on() {
    // sa_flags has no SA_RESTART, so a passed-on signal interrupts wait() and waitpid() with
    // EINTR, and the wait loops retry them.
    struct sigaction action = {};
    action.sa_handler = pass_signal_on;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &action, nullptr);
    }
}

// Starts COMMAND with the stand-in preloaded against `root`, and `extra`
// (NAME=VALUE) in its environment; -1 when it could not be started.
pid_t start(const std::vector<std::string>& command, const fs::path& root, const fs::path& preload,
            const std::string& extra = "") {
    // The preload goes ahead of any existing LD_PRELOAD. With LD_PRELOAD=/x.so the child gets
    // "<preload>:/x.so".
    std::string preload_list = preload.string();
    if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0') {
        preload_list += ":" + std::string(earlier);
    }
    const pid_t child = fork();
    if (child < 0) {
        std::cerr << "vornsim: cannot start " << command[0] << ": " << std::strerror(errno) << "\n";
        return -1;
    }
    // The environment is changed only in the child, so the launcher's own environment and later
    // starts are untouched.
    if (child == 0) {
        setenv(vornsim::layout::kRootVariable, root.c_str(), 1);
        setenv("LD_PRELOAD", preload_list.c_str(), 1);
        if (!extra.empty()) {
            // putenv keeps the pointer itself. The child's copy of `extra` stays alive until
            // execvp replaces the process.
            putenv(const_cast<char*>(extra.c_str()));
        }
        std::vector<char*> argv;
        for (const std::string& word : command) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // This is reached only when execvp fails. _exit skips exit handlers and the flushing of
        // stdio buffers copied from the parent; 127 is the status shells use for a command not
        // found.
        std::cerr << "vornsim: cannot run " << command[0] << ": " << std::strerror(errno) << "\n";
        _exit(127);
    }
    // Only the parent records the pid.
    running_commands[running_count] = child;
    running_count = running_count + 1;
    return child;
}

// A command ended by a signal maps to 128 plus the signal number, e.g. SIGTERM (15) gives 143.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string>& command, const fs::path& root, const fs::path& preload) {
    const pid_t child = start(command, root, preload);
    if (child < 0) {
        return 127;
    }
    // The handlers are installed after the fork, so the child starts without them.
    pass_ending_signals_on();
    int status = 0;
    // The loop retries only waits that a signal interrupted.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status(status);
}

// The ring at --ring, made if missing; COMMAND once for the unit named, or
// once for every unit side by side.  The first failure's status is the exit
// status.
int run_ring(const Options& options, const fs::path& preload) {
    // The path is made absolute so that the root paths given to the commands do not depend on the
    // working directory.
    const fs::path dir = fs::absolute(options.ring.dir);
    // The ring file, unit count, seed and buffer size apply only when the ring is made here;
    // joining an existing ring ignores them.
    if (!vornsim::RingControl::exists(dir)) {
        vornsim::RingSetup setup;
        if (!options.ring.ring_file.empty()) {
            setup.ring_file = read_whole_file(options.ring.ring_file);
        }
        setup.units = options.ring.units;
        setup.seed = options.unit.seed.value_or(0);
        setup.buffer_records = options.ring.buffer_records;
        vornsim::RingControl::make(dir, setup);
    }
    const vornsim::RingControl ring(dir);
    std::vector<std::uint32_t> indices;
    if (options.ring.unit_index) {
        indices.push_back(*options.ring.unit_index);
    } else {
        for (std::uint32_t i = 0; i < ring.units(); ++i) {
            indices.push_back(i);
        }
    }
    std::vector<vornsim::SimRoot> roots;
    for (const std::uint32_t index : indices) {
        char name[32];
        // Index 7 gives "unit-007". made_now is tested before ring.root() is called for this
        // index.
        std::snprintf(name, sizeof name, "unit-%03u", index);
        const bool made_now = !fs::exists(vornsim::layout::state_file(dir / name));
        roots.push_back(ring.root(index));
        // Every unit's root gets the same options, and is configured before it joins the ring.
        configure(roots.back(), made_now, options);
        ring.join(roots.back(), index);
    }
    pass_ending_signals_on();
    std::vector<std::string> environment;
    environment.reserve(indices.size());
    int first_failure = 0;
    std::size_t started = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        environment.push_back("VORNSIM_RING_UNIT=" + std::to_string(indices[k]));
        // A failed start stops the loop with status 127, but the commands already started are
        // still waited for.
        if (start(options.command, roots[k].path(), preload, environment.back()) < 0) {
            first_failure = 127;
            break;
        }
        ++started;
    }
    for (std::size_t k = 0; k < started; ++k) {
        int status = 0;
        pid_t ended;
        // wait() reaps whichever command ends first, so the status kept is the first nonzero one
        // in ending order, not in unit order.
        while ((ended = wait(&status)) < 0 && errno == EINTR) {
        }
        if (ended > 0 && first_failure == 0 && exit_status(status) != 0) {
            first_failure = exit_status(status);
        }
    }
    return first_failure;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app;
    vornsim::launcher::describe_command_line(app, options);
    CLI11_PARSE(app, argc, argv);

    // The preload is looked for before any root is made or adopted.
    const std::optional<fs::path> preload = find_preload();
    if (!preload) {
        std::cerr << "vornsim: cannot find libvornsim.so beside " << argv[0]
                  << "; rebuild or reinstall the driver stand-in\n";
        return 127;
    }
    // The ring path returns here; it uses neither --root nor --keep.
    if (!options.ring.dir.empty()) {
        try {
            return run_ring(options, *preload);
        } catch (const std::exception& error) {
            std::cerr << "vornsim: " << error.what() << "\n";
            return 127;
        }
    }
    try {
        // This is computed before the root is opened, so adopting a directory without a state file
        // counts as made now.
        const bool made_now = options.root.empty() ||
                              !fs::exists(vornsim::layout::state_file(fs::absolute(options.root)));
        vornsim::SimRoot root = options.root.empty() ? vornsim::SimRoot::make_fresh()
                                                     : vornsim::SimRoot::adopt(options.root);
        configure(root, made_now, options);
        if (options.keep) {
            // A kept root's path is printed so that it can be found after the run.
            root.keep();
            std::cerr << "vornsim: sim root " << root.path().string() << "\n";
        }
        const int status = run(options.command, root.path(), *preload);
        // The mailbox report runs after the command has ended.
        vornsim::launcher::report_mailbox(root, options.mailbox);
        return status;
    } catch (const std::exception& error) {
        std::cerr << "vornsim: " << error.what() << "\n";
        return 127;
    }
}
