#pragma once
// The editor service in-process on an ephemeral loopback port, talked to by a small client.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/temp_dir.hpp"
#include "server/jobs/runtime.hpp"
#include "server/service/service.hpp"
#include "text/resources.hpp"

namespace service_test {

using namespace test_common;
using namespace server;

constexpr std::string_view token = "secret-token-1234";

inline std::string with_token(std::string target, std::string_view key = token) {
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + std::string(key);
}

inline websocket::stream<tcp::socket> open_socket_at(asio::io_context& io, std::uint16_t port,
                                                     std::string_view key = token) {
    return open_websocket(io, port, with_token("/ws", key));
}

// One HTTP answer read from `socket` as it comes, for requests written by hand; `error` tells whether one
// could be read. Without `error`, a failed read throws.
inline http::response<http::string_body> read_answer(tcp::socket& socket, beast::error_code& error) {
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(socket, buffer, answer, error);
    return answer;
}
inline http::response<http::string_body> read_answer(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(socket, buffer, answer);
    return answer;
}

// A document of one scene named `name` with two frames and one rectangle.
inline std::string document(const std::string& name) {
    return R"({"scenes": [{"name": ")" + name +
           R"(", "width": 40, "height": 30, "background": "white", "frames": 2,)"
           R"( "nodes": [{"kind": "rect", "x": 1, "y": 2, "w": 3, "h": 4}], "children": [0]}]})";
}

// A scene script of the fake builder that writes `doc` as its document.
inline std::string writes(const std::string& doc) {
    return "cat > \"$out\" <<'EOF'\n" + doc + "\nEOF\n";
}

// Messages of a build up to its "done"; file changes are left out.
inline std::vector<std::string> build_messages(websocket::stream<tcp::socket>& ws,
                                               const std::string& script) {
    ws.write(asio::buffer(R"({"type": "run", "path": ")" + script + R"("})"));
    std::vector<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        beast::flat_buffer buffer;
        beast::error_code error;
        ws.read(buffer, error);
        if (error)
            break;
        std::string message = beast::buffers_to_string(buffer.data());
        if (message.starts_with(R"({"type":"file_changed")") || message.starts_with(R"({"type":"config")"))
            continue;
        seen.push_back(message);
        if (message.starts_with(R"({"type":"done")"))
            break;
    }
    return seen;
}

// Writes `bin`/python3: a scene builder that runs the scene script as a shell snippet (with $out the
// document to write), so a test decides what a build does.
inline void write_fake_builder(const std::filesystem::path& bin) {
    std::filesystem::create_directories(bin);
    write_file(bin / "python3", "#!/bin/sh\n"
                                "[ \"$1\" = -c ] && exit 1\n"
                                "shift 2\n"
                                "[ \"$1\" = --prologue ] && shift 2\n"
                                "[ \"$1\" = --debug ] && shift\n"
                                "out=$2\n"
                                ". \"./$1\"\n");
    std::filesystem::permissions(bin / "python3", std::filesystem::perms(0755));
}

// A project at `scratch`/project whose scene builder is the fake one, in `scratch`/bin; gives the shell
// line that puts it first on PATH, for a service run as its own process.
inline std::string fake_builder_project(const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch / "project/scenes");
    write_file(scratch / "project/pelliwarp.toml", "fps = 24\n");
    write_fake_builder(scratch / "bin");
    return "export PATH=\"" + (scratch / "bin").string() + ":$PATH\"";
}

class Service : public testing::Test {
protected:
    void SetUp() override {
        renderer_core::resources::Resources::init();
        previous_ = std::filesystem::current_path();
        if (const char* path = std::getenv("PATH"))
            saved_path_ = path;
        // Live builds name their tree files by a per-process counter in the temporary directory; tests run
        // as parallel processes, so each gets a temporary directory of its own.
        ::setenv("TMPDIR", temp_.c_str(), 1);
        std::filesystem::create_directory(project_ / "scenes");
        write_file(project_ / "pelliwarp.toml", "fps = 24\nprologue = \"prologue.py\"\n");
        write_file(project_ / "prologue.py",
                   "from pelliwarp import *\nset_default_scene(width=60, height=40)\n");
        std::filesystem::current_path(project_);
        runtime_ = jobs::Runtime::create(4).value();
        launch();
    }

    // (Re)starts the service in the project with the given limits.
    void launch(service::ServiceLimits limits = {}) {
        service_.reset();
        config::ProjectConfig config;
        config.prologue = "prologue.py";
        auto service = service::launch_service(
            service::ServiceOptions{0, std::string(token), config,
                                    std::filesystem::canonical(service::configured_web_dist()), limits,
                                    PELLIWARP_BINARY},
            *runtime_);
        ASSERT_TRUE(service) << service.error().message();
        service_ = std::move(*service);
    }

    void TearDown() override {
        service_.reset();
        runtime_.reset();
        if (saved_path_)
            ::setenv("PATH", saved_path_->c_str(), 1);
        std::filesystem::current_path(previous_);
        ::unsetenv("TMPDIR");
    }

    tcp::socket connect() { return connect_to(io_, service_->bound_port()); }

    Answer request(http::verb method, const std::string& target, std::string body = "",
                   std::string content_type = "") {
        return request_at(io_, service_->bound_port(), method, target, std::move(body),
                          std::move(content_type));
    }

    Answer get(const std::string& target) { return request(http::verb::get, with_token(target)); }

    websocket::stream<tcp::socket> open_socket() { return open_socket_at(io_, service_->bound_port()); }

    // A python3 in front of PATH that runs the scene script as a shell snippet (with $out the document to
    // write), so a test decides what a build does; it cannot import anything.
    void use_fake_builder() {
        const std::filesystem::path bin = temp_ / "bin";
        write_fake_builder(bin);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }

    // The builds' private directories in the temporary directory.
    std::vector<std::filesystem::path> build_dirs() const {
        std::vector<std::filesystem::path> dirs;
        for (const auto& entry : std::filesystem::directory_iterator(temp_)) {
            if (entry.path().filename().string().starts_with("pelliwarp-"))
                dirs.push_back(entry.path());
        }
        return dirs;
    }

    static std::string next(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buffer;
        beast::error_code error;
        ws.read(buffer, error);
        EXPECT_FALSE(error) << error.message();
        return error ? "" : beast::buffers_to_string(buffer.data());
    }

    // The next message that is not a file change: files the test itself wrote may still be reported.
    static std::string next_from_build(websocket::stream<tcp::socket>& ws) {
        for (;;) {
            std::string message = next(ws);
            if (!message.starts_with(R"({"type":"file_changed")"))
                return message;
        }
    }

    // Messages up to and including the first that starts with `prefix`.
    static std::vector<std::string> until(websocket::stream<tcp::socket>& ws, std::string_view prefix) {
        std::vector<std::string> seen;
        for (int i = 0; i < 200; ++i) {
            std::string message = next(ws);
            // Files the test itself wrote may still be reported.
            if (message.starts_with(R"({"type":"file_changed")"))
                continue;
            seen.push_back(std::move(message));
            if (seen.back().starts_with(prefix) || seen.back().empty())
                break;
        }
        return seen;
    }

    asio::io_context io_;
    std::filesystem::path previous_;
    TempDir project_dir_{"service"};
    TempDir temp_dir_{"service-tmp"};
    std::filesystem::path project_ = project_dir_.path();
    std::filesystem::path temp_ = temp_dir_.path();
    std::optional<std::string> saved_path_;
    std::unique_ptr<jobs::Runtime> runtime_;
    std::unique_ptr<service::RunningService> service_;
};

} // namespace service_test
