// Several images in one call: each converted as if alone in a child process of its own, its
// drawing written beside it or into the -output folder, up to -jobs at once.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver.h"
#include "fork_join.h"
#include "progress.h"
#include "quorvec.h"

namespace {

struct image_job {
    const char* image = nullptr;  // the name as given, which its messages carry
    std::string drawing;          // where its drawing goes
    pid_t pid = -1;
    int slot = -1;                // its place in running_pids
    int messages = -1;            // the read end of the pipe its standard error goes to
    std::string pending;          // the start of a message line still being written
    bool said_something = false;
    bool failed = false;
};

// The children running, for the signal handler: a fixed array, written with the forwarded
// signals blocked, so that the handler never sees it half changed.
constexpr int forwarded_signals[] = {SIGHUP, SIGINT, SIGTERM};
// Sized before the handlers are installed, and never resized while they are.
std::vector<pid_t> running_pids;
bool forwarding[std::size(forwarded_signals)] = {};
struct sigaction saved_actions[std::size(forwarded_signals)];

// A signal that would end the batch ends each conversion first, so that each removes its
// temporary file, then ends the program as it would have.
void stop_children(int signal_number) {
    for (const pid_t pid : running_pids)
        if (pid > 0) kill(pid, signal_number);
    for (const pid_t pid : running_pids)
        if (pid > 0) waitpid(pid, nullptr, 0);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Only signals that would end the program: one that is ignored stays ignored, in the children
// too.
void install_forwarding() {
    for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) {
        struct sigaction current {};
        if (sigaction(forwarded_signals[i], nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction forward {};
        forward.sa_handler = stop_children;
        sigemptyset(&forward.sa_mask);
        for (const int s : forwarded_signals) sigaddset(&forward.sa_mask, s);
        forwarding[i] = sigaction(forwarded_signals[i], &forward, &saved_actions[i]) == 0;
    }
}

void restore_signals() {
    for (std::size_t i = 0; i < std::size(forwarded_signals); ++i) {
        if (forwarding[i]) sigaction(forwarded_signals[i], &saved_actions[i], nullptr);
        forwarding[i] = false;
    }
}

void block_forwarded(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : forwarded_signals) sigaddset(&set, s);
    sigprocmask(how, &set, nullptr);
}

std::string file_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The image's name with its last extension replaced (by that of a KVF file when interchange),
// in the image's folder or in folder.
std::string drawing_name(const char* image, const char* folder, bool interchange) {
    const std::string path = image;
    std::string base = file_part(path);
    // A leading dot starts a hidden name, not an extension.
    if (const std::size_t dot = base.rfind('.'); dot != std::string::npos && dot != 0)
        base.erase(dot);
    base += interchange ? ".kvf" : ".sld";
    if (folder != nullptr) {
        std::string place = folder;
        if (place.back() != '/') place += '/';
        return place + base;
    }
    return path.substr(0, path.size() - file_part(path).size()) + base;
}

// One spelling for every way of naming the same place: the folder resolved, the file name
// kept (the file itself need not exist).
std::string place_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string place = real;
    std::free(real);
    if (place.back() != '/') place += '/';
    return place + file_part(path);
}

std::pair<dev_t, ino_t> file_identity(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {0, 0};
    return {status.st_dev, status.st_ino};
}

// Every refusal comes before any conversion starts.
void check_batch(const command_line& line, const std::vector<image_job>& jobs) {
    for (const char* image : line.images)
        if (std::strcmp(image, "-") == 0)
            pm_error("standard input (-) cannot be converted with other images or into a "
                     "folder: its drawing would have no name");
    if (line.output_name != nullptr) {
        struct stat status {};
        if (stat(line.output_name, &status) != 0 || !S_ISDIR(status.st_mode))
            pm_error("-output %s is not a folder: with several images it names the existing "
                     "folder their drawings go to",
                     line.output_name);
    }
    std::map<std::string, std::size_t> images;
    std::map<std::pair<dev_t, ino_t>, std::size_t> image_files;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        images.emplace(place_of(jobs[i].image), i);
        if (const auto id = file_identity(jobs[i].image); id.second != 0)
            image_files.emplace(id, i);
    }
    std::map<std::string, std::size_t> drawings;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto [at, added] = drawings.emplace(place_of(jobs[i].drawing), i);
        if (!added)
            pm_error("%s and %s would both be written to %s", jobs[at->second].image,
                     jobs[i].image, jobs[at->second].drawing.c_str());
        std::size_t over = jobs.size();
        if (const auto found = images.find(at->first); found != images.end()) over = found->second;
        if (const auto id = file_identity(jobs[i].drawing); id.second != 0)
            if (const auto found = image_files.find(id); found != image_files.end())
                over = found->second;
        if (over == i) pm_error("%s would be written over itself", jobs[i].image);
        if (over != jobs.size())
            pm_error("the drawing of %s would be written over the image %s", jobs[i].image,
                     jobs[over].image);
    }
}

// A message line of an image's conversion, with the image's name after the program's unless
// it names the image already (errors about reading it do).
std::string named_line(const image_job& job, std::string_view line) {
    const std::string program = std::string(pm_progname()) + ": ";
    const std::string image = std::string(job.image) + ": ";
    if (line.substr(0, program.size()) == program) line.remove_prefix(program.size());
    if (line.substr(0, image.size()) == image) return program + std::string(line) + "\n";
    return program + image + std::string(line) + "\n";
}

// Passes on the complete lines of what the child wrote (all of it at the end), each whole in
// one write, so that lines of images converted at once never mix.
void relay(image_job& job, std::string_view chunk, bool at_end) {
    job.pending.append(chunk);
    std::string lines;
    std::size_t start = 0;
    for (std::size_t end; (end = job.pending.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines += named_line(job, std::string_view(job.pending).substr(start, end - start));
    job.pending.erase(0, start);
    if (at_end && !job.pending.empty()) {
        lines += named_line(job, job.pending);
        job.pending.clear();
    }
    if (lines.empty()) return;
    job.said_something = true;
    progress_clear();
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

// The child's side: standard error into the pipe, signals as for a conversion alone, then the
// conversion into its drawing file, with the batch's thread setting (one thread an image
// unless -threads was given).
[[noreturn]] void run_child(const command_line& line, const image_job& job, int message_pipe,
                            const std::vector<image_job>& jobs) {
    restore_signals();
    block_forwarded(SIG_UNBLOCK);
    for (const image_job& other : jobs)
        if (other.messages >= 0) close(other.messages);
    dup2(message_pipe, STDERR_FILENO);
    close(message_pipe);
    progress_disable();
    command_line own = line;
    own.output_name = job.drawing.c_str();
    std::FILE* input = pm_openr(job.image);
    convert_to_output(input, own);
    std::fflush(stderr);
    _exit(0);
}

// Starts the job's child; 0, or the errno of what kept it from starting now.
int start(const command_line& line, image_job& job, int slot, std::vector<image_job>& jobs) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return errno;
    block_forwarded(SIG_BLOCK);
    const pid_t pid = fork();
    const int fork_error = errno;
    if (pid == 0) {
        close(pipe_ends[0]);
        run_child(line, job, pipe_ends[1], jobs);
    }
    if (pid > 0) running_pids[static_cast<std::size_t>(slot)] = pid;
    block_forwarded(SIG_UNBLOCK);
    close(pipe_ends[1]);
    if (pid < 0) {
        close(pipe_ends[0]);
        return fork_error;
    }
    job.pid = pid;
    job.slot = slot;
    job.messages = pipe_ends[0];
    return 0;
}

// The child has closed its end: waits for it and notes how it ended.
void finish(image_job& job) {
    relay(job, {}, true);
    close(job.messages);
    job.messages = -1;
    int status = 0;
    block_forwarded(SIG_BLOCK);
    while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
    }
    running_pids[static_cast<std::size_t>(job.slot)] = 0;
    block_forwarded(SIG_UNBLOCK);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    job.failed = true;
    if (WIFSIGNALED(status)) {
        relay(job,
              "its conversion ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                  strsignal(WTERMSIG(status)) + ")\n",
              true);
    } else if (!job.said_something) {
        relay(job, "its conversion failed\n", true);
    }
}

// Reads what one child wrote; true when it has ended.
bool read_messages(image_job& job) {
    char chunk[4096];
    const ssize_t got = read(job.messages, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return false;
    if (got <= 0) return true;
    relay(job, std::string_view(chunk, static_cast<std::size_t>(got)), false);
    return false;
}

}  // namespace

bool is_batch(const command_line& line) {
    if (line.images.size() > 1) return true;
    struct stat status {};
    return line.images.size() == 1 && line.output_name != nullptr &&
           stat(line.output_name, &status) == 0 && S_ISDIR(status.st_mode);
}

void convert_batch(const command_line& given) {
    // The jobs take the processors: each image gets one thread unless -threads says otherwise.
    command_line line = given;
    if (!line.threads_given) line.settings.threads = 1;
    std::vector<image_job> jobs(line.images.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].image = line.images[i];
        jobs[i].drawing = drawing_name(line.images[i], line.output_name, line.settings.interchange);
    }
    check_batch(line, jobs);

    const int limit = static_cast<int>(
        std::min<std::size_t>(jobs.size(), line.jobs > 0 ? line.jobs : available_processors()));
    running_pids.assign(static_cast<std::size_t>(limit), 0);
    install_forwarding();

    std::vector<int> free_slots;
    for (int s = limit - 1; s >= 0; --s) free_slots.push_back(s);
    std::size_t next = 0;
    std::size_t done = 0;
    std::vector<std::size_t> running;
    progress_batch(0, jobs.size());
    while (done < jobs.size()) {
        while (next < jobs.size() && !free_slots.empty()) {
            if (const int reason = start(line, jobs[next], free_slots.back(), jobs); reason != 0) {
                if (!running.empty()) break;  // tried again once a conversion ends
                jobs[next].failed = true;
                relay(jobs[next],
                      std::string("cannot start its conversion: ") + std::strerror(reason) + "\n",
                      true);
                ++next;
                ++done;
                continue;
            }
            free_slots.pop_back();
            running.push_back(next++);
        }
        std::vector<pollfd> watched;
        for (const std::size_t j : running) watched.push_back({jobs[j].messages, POLLIN, 0});
        if (poll(watched.data(), watched.size(), progress_interval_ms()) < 0 && errno != EINTR)
            pm_error("cannot wait for the conversions: %s", std::strerror(errno));
        for (std::size_t w = watched.size(); w-- > 0;) {
            if (watched[w].revents == 0) continue;
            image_job& job = jobs[running[w]];
            if (!read_messages(job)) continue;
            finish(job);
            free_slots.push_back(job.slot);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(w));
            ++done;
        }
        progress_batch(done, jobs.size());
    }
    restore_signals();
    progress_clear();

    std::string failed;
    std::size_t converted = 0;
    for (const image_job& job : jobs) {
        if (!job.failed) {
            ++converted;
            continue;
        }
        failed += failed.empty() ? "; failed: " : ", ";
        failed += job.image;
    }
    const std::string count = "converted " + std::to_string(converted) + " of " +
                              std::to_string(jobs.size()) +
                              (jobs.size() == 1 ? " image" : " images");
    if (!failed.empty()) pm_error("%s%s", count.c_str(), failed.c_str());
    pm_message("%s", count.c_str());
    std::exit(0);
}
