#pragma once
// The program itself serving a project (`pelliwarp open`) as a child process, for what needs a process of
// its own: signals, and descriptor or file-size limits that must not bind the test.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/eventually.hpp"

#include "server/jobs/process.hpp"

namespace service_process {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class ServiceProcess {
public:
    // Starts `pelliwarp open PROJECT` with the shell's `limits` (such as "ulimit -n 64") and the test's
    // environment, its output in `log`; waits until it accepts connections.
    ServiceProcess(const std::filesystem::path& project, const std::string& limits, const std::string& token,
                   const std::filesystem::path& log)
        : port_(free_port()), log_(log) {
        auto child = server::jobs::Child::spawn(
            {.program = "sh",
             .args = {"-c", limits + "; exec \"$0\" open \"$1\" --port \"$2\" --token \"$3\" >\"$4\" 2>&1",
                      PELLIWARP_BINARY, project.string(), std::to_string(port_), token, log.string()},
             .stdin_mode = server::jobs::Stdio::null,
             .stdout_mode = server::jobs::Stdio::null,
             .stderr_mode = server::jobs::Stdio::null});
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return;
        }
        child_.emplace(std::move(*child));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!accepts(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!accepts(port_))
            ADD_FAILURE() << "the service did not start:\n" << log_text();
    }

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    ~ServiceProcess() {
        if (child_) {
            (void)child_->send_signal(SIGKILL);
            (void)child_->wait();
        }
    }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // Sends `signal` and waits for the program's end.
    server::jobs::ExitStatus stop(int signal) {
        server::jobs::ExitStatus status;
        if (!child_)
            return status;
        (void)child_->send_signal(signal);
        if (auto completion = child_->wait())
            status = completion->status;
        child_.reset();
        return status;
    }

    std::string log_text() const {
        std::ifstream in(log_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::uint16_t port_;
    std::filesystem::path log_;
    std::optional<server::jobs::Child> child_;
};

// The process ids listed in `file`, one a line.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// Waits until `done` holds, for at most `limit`; false when it never did.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return test_common::eventually(done, limit, std::chrono::milliseconds(20));
}

// True while `pid` names a process that has not been reaped (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

} // namespace service_process
