// Runs the twboot program as a child process with a command line and
// standard input, and collects its standard output, standard error and exit
// status. With `on_terminal`, standard input and output are a pseudo-terminal
// (to see what the user would see while typing).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cli {

struct result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string twboot_path() {
    return TW_BINARY_DIR "/app/twboot/twboot";
}

inline std::string read_all(int fd) {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

inline std::string temp_file(const std::string& content) {
    char path[] = "/tmp/twboot_cli_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        if (write(fd, content.data(), content.size()) < 0)
            perror("write");
        close(fd);
    }
    return path;
}

// The environment of this process, less the variables `dropped` names
// ("NAME=" prefixes), plus `added` ("NAME=value").
inline std::vector<std::string> environment(const std::vector<std::string>& dropped = {},
                                            const std::vector<std::string>& added = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const std::string& prefix : dropped)
            keep = keep && entry.rfind(prefix, 0) != 0;
        if (keep)
            env.push_back(entry);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

// The one way the tests start a program and wait for it: `program` with
// `args`, `input` on its standard input, in the environment `env`; its output,
// error output and exit status are collected.
inline result spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input, std::vector<std::string> env) {
    std::string in_path = temp_file(input);
    std::string out_path = temp_file("");
    std::string err_path = temp_file("");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    result r;
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (auto [path, text] : {std::pair{&out_path, &r.out}, std::pair{&err_path, &r.err}}) {
        int fd = open(path->c_str(), O_RDONLY);
        *text = read_all(fd);
        close(fd);
    }
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// A twboot started in the background; its standard input, output and error
// are files.
struct started_run {
    pid_t pid = -1;
    std::string in_path, out_path, err_path;
};

inline started_run start(const std::vector<std::string>& args, const std::string& input = "") {
    started_run run{-1, temp_file(input), temp_file(""), temp_file("")};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, run.in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, run.out_path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, run.err_path.c_str(), O_WRONLY | O_TRUNC, 0);
    std::vector<std::string> argv_text = {twboot_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Waits for a started run to end and collects what it wrote.
inline result finish(const started_run& run) {
    result r;
    int wstatus = 0;
    if (run.pid > 0 && waitpid(run.pid, &wstatus, 0) == run.pid)
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    for (auto [path, text] : {std::pair{&run.out_path, &r.out}, std::pair{&run.err_path, &r.err}}) {
        int fd = open(path->c_str(), O_RDONLY);
        *text = read_all(fd);
        close(fd);
    }
    unlink(run.in_path.c_str());
    unlink(run.out_path.c_str());
    unlink(run.err_path.c_str());
    return r;
}

inline result run(const std::vector<std::string>& args, const std::string& input = "") {
    return spawn(twboot_path(), args, input, environment());
}

// Runs the program on a pseudo-terminal, typing `typed` once the text
// `wait_for` has appeared; `out` is everything the terminal showed.
inline result run_on_terminal(const std::vector<std::string>& args, const std::string& wait_for,
                              const std::string& typed) {
    result r;
    int master = -1;
    std::vector<std::string> argv_text = {twboot_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    bool typed_yet = false;
    for (int waited = 0; waited < 200; waited++) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            r.out.append(buf, static_cast<size_t>(n));
        }
        if (!typed_yet && r.out.find(wait_for) != std::string::npos) {
            // Give the program a moment to switch echo off before typing.
            usleep(100000);
            if (write(master, typed.data(), typed.size()) < 0)
                break;
            typed_yet = true;
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    close(master);
    return r;
}

} // namespace cli
