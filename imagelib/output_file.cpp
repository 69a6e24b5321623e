// Output files that appear only when complete: written as a temporary file beside the named
// one, renamed over it at the end, and removed instead on any failure.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorlix.h"

namespace {

// The output being written. The temporary file's path is a plain array, and whether it exists
// a sig_atomic_t, so that a signal handler can remove it.
std::FILE* open_file = nullptr;
std::string shown_name;  // the name as given, for messages
std::string target;      // what the temporary file is renamed onto
char temp_path[PATH_MAX] = {};
volatile std::sig_atomic_t temp_exists = 0;

// Like standard output: the whole drawing goes through it, so one large buffer.
char output_buffer[1 << 20];

// The temporary name keeps this much of the final one and of the program's name, so that it
// stays within a name's limit of 255 bytes.
constexpr std::size_t kept_name_length = 200;
constexpr std::size_t kept_program_length = 40;

constexpr int removal_signals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int signal_count = sizeof removal_signals / sizeof removal_signals[0];
struct sigaction saved_actions[signal_count];
bool handler_installed[signal_count] = {};

// An interrupted conversion leaves no temporary file behind, then dies of the signal as it
// would have.
void remove_and_reraise(int signal_number) {
    if (temp_exists) unlink(temp_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Only signals that would kill the program: one that is ignored (a job started with nohup, or
// in the background) stays ignored.
void install_handlers() {
    for (int i = 0; i < signal_count; ++i) {
        struct sigaction current {};
        if (sigaction(removal_signals[i], nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction removal {};
        removal.sa_handler = remove_and_reraise;
        sigemptyset(&removal.sa_mask);
        handler_installed[i] = sigaction(removal_signals[i], &removal, &saved_actions[i]) == 0;
    }
}

void restore_handlers() {
    for (int i = 0; i < signal_count; ++i) {
        if (handler_installed[i]) sigaction(removal_signals[i], &saved_actions[i], nullptr);
        handler_installed[i] = false;
    }
}

void block_removal_signals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : removal_signals) sigaddset(&set, s);
    sigprocmask(how, &set, nullptr);
}

// New files get what the umask allows, as from a shell redirection; a replaced one keeps its
// permissions.
mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Where a chain of symbolic links leads: what the temporary file is renamed onto. Only for a
// name that stat cannot follow, such as a link to a file not made yet: stat follows every other
// link, /proc's links to pipes and terminals among them, which reading the link would not.
std::string link_destination(const char* name) {
    constexpr int max_links = 40;  // as the kernel allows in one lookup
    std::string path = name;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        if (links == max_links) pm_error("cannot write %s: %s", name, std::strerror(ELOOP));
        char leads_to[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), leads_to, sizeof leads_to);
        if (length < 0) pm_error("cannot write %s: %s", name, std::strerror(errno));
        if (static_cast<std::size_t>(length) == sizeof leads_to)
            pm_error("cannot write %s: %s", name, std::strerror(ENAMETOOLONG));
        const std::string next(leads_to, static_cast<std::size_t>(length));
        // A relative link is relative to the folder that holds it.
        const std::size_t slash = path.rfind('/');
        if (next[0] == '/' || slash == std::string::npos) {
            path = next;
        } else {
            path.replace(slash + 1, std::string::npos, next);
        }
    }
}

std::FILE* buffered(std::FILE* file) {
    std::setvbuf(file, output_buffer, _IOFBF, sizeof output_buffer);
    open_file = file;
    return file;
}

}  // namespace

std::FILE* pm_openoutput(const char* name) {
    if (open_file != nullptr) pm_error("cannot write %s: another output file is open", name);
    if (*name == '\0') pm_error("cannot write '': %s", std::strerror(ENOENT));
    shown_name = name;
    target = name;

    struct stat status {};
    const bool exists = stat(name, &status) == 0;
    if (exists && S_ISDIR(status.st_mode))
        pm_error("cannot write %s: %s", name, std::strerror(EISDIR));
    if (exists && !S_ISREG(status.st_mode)) {
        // Nothing to replace: the drawing goes straight to the device or the pipe. A terminal
        // opened here must not become the program's controlling one.
        const int fd = open(name, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) pm_error("cannot open %s: %s", name, std::strerror(errno));
        if (std::FILE* file = fdopen(fd, "wb"); file != nullptr) return buffered(file);
        const int reason = errno;
        close(fd);
        pm_error("cannot open %s: %s", name, std::strerror(reason));
    }
    // As a shell's redirection: a file that exists and that the user may not write stays as
    // it is, though the folder would let a new file be renamed over it.
    if (exists && access(name, W_OK) != 0 && errno == EACCES)
        pm_error("cannot write %s: %s", name, std::strerror(EACCES));
    struct stat link {};
    if (!exists) {
        target = link_destination(name);
    } else if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = realpath(name, nullptr); real != nullptr) {
            target = real;
            std::free(real);
        }
    }
    const mode_t mode = exists ? status.st_mode & 07777 : new_file_mode();

    // A hidden name in the same folder, so that the rename cannot cross file systems and a
    // listing of the folder does not show a drawing in progress; it tells whose it is, should a
    // conversion killed outright leave it behind.
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string pattern = folder + "." + base.substr(0, kept_name_length) + "." +
                                std::string(pm_progname()).substr(0, kept_program_length) +
                                "-XXXXXX";
    if (pattern.size() >= sizeof temp_path)
        pm_error("cannot write %s: %s", name, std::strerror(ENAMETOOLONG));
    std::memcpy(temp_path, pattern.c_str(), pattern.size() + 1);

    install_handlers();
    // A signal between the creation of the file and the note that it exists would leave it.
    block_removal_signals(SIG_BLOCK);
    const int fd = mkstemp(temp_path);
    const int create_error = errno;
    temp_exists = fd >= 0 ? 1 : 0;
    block_removal_signals(SIG_UNBLOCK);
    if (fd < 0) {
        restore_handlers();
        pm_error("cannot create a temporary file beside %s: %s", name,
                 std::strerror(create_error));
    }
    // From here on a failure goes through pm_discardoutput, which removes the file.
    if (fchmod(fd, mode) != 0) {
        const int reason = errno;
        close(fd);
        pm_error("cannot write %s: %s", name, std::strerror(reason));
    }
    if (std::FILE* file = fdopen(fd, "wb"); file != nullptr) return buffered(file);
    const int reason = errno;
    close(fd);
    pm_error("cannot write %s: %s", name, std::strerror(reason));
}

void pm_closeoutput(std::FILE* file) {
    if (file == nullptr || file != open_file) pm_error("pm_closeoutput: not the open output file");
    errno = 0;
    if (std::fflush(file) != 0 || std::ferror(file)) {
        const int reason = errno;
        if (reason == 0) pm_error("error writing %s", shown_name.c_str());
        pm_error("error writing %s: %s", shown_name.c_str(), std::strerror(reason));
    }
    // On disk before the rename, so that a crash cannot leave a renamed but empty file.
    if (temp_exists && fsync(fileno(file)) != 0)
        pm_error("error writing %s: %s", shown_name.c_str(), std::strerror(errno));
    open_file = nullptr;
    if (std::fclose(file) != 0)
        pm_error("error writing %s: %s", shown_name.c_str(), std::strerror(errno));
    if (temp_exists && std::rename(temp_path, target.c_str()) != 0) {
        pm_error("cannot replace %s with the temporary file: %s", shown_name.c_str(),
                 std::strerror(errno));
    }
    temp_exists = 0;
    restore_handlers();
}

void pm_discardoutput() {
    if (open_file != nullptr) {
        __fpurge(open_file);
        std::fclose(open_file);
        open_file = nullptr;
    }
    if (temp_exists) {
        unlink(temp_path);
        temp_exists = 0;
    }
    restore_handlers();
}
