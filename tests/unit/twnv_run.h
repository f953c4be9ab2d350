// Runs the twnv program as a child process with a command line, standard
// input and extra environment, and collects its output and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/twsim_runner.h"
#include "unit/cli_run.h"

namespace twnvtest {

inline std::string twnv_path() {
    return std::string(TW_BINARY_DIR) + "/app/twnv/twnv";
}

// Runs twnv with `args`; `env` entries ("NAME=value") are added to the
// environment, in which TWNV_PASSWORD is never inherited.
inline cli::result run(const std::vector<std::string>& args, const std::string& input = "",
                       const std::vector<std::string>& env = {}) {
    const std::string in_path = cli::temp_file(input);
    const std::string out_path = cli::temp_file("");
    const std::string err_path = cli::temp_file("");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
    std::vector<std::string> argv_text = {twnv_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("TWNV_PASSWORD=", 0) != 0)
            env_text.push_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    cli::result r;
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (auto [path, text] : {std::pair{&out_path, &r.out}, std::pair{&err_path, &r.err}}) {
        const int fd = open(path->c_str(), O_RDONLY);
        *text = cli::read_all(fd);
        close(fd);
    }
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// The connection options for a twsim; the password travels in the environment.
inline std::vector<std::string> connection(const twtest::twsim_process& sim) {
    return {"--url", sim.url(), "--user", sim.user()};
}

inline cli::result run_on(const twtest::twsim_process& sim, const std::vector<std::string>& args,
                          const std::string& input = "") {
    std::vector<std::string> all = connection(sim);
    all.insert(all.end(), args.begin(), args.end());
    return run(all, input, {"TWNV_PASSWORD=" + sim.password()});
}

// Runs twnv with its standard input, output and error on a pseudo-terminal;
// `out` is everything the terminal showed.
inline cli::result run_on_terminal(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
    cli::result r;
    std::vector<std::string> argv_text = {twnv_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    close(master);
    return r;
}

} // namespace twnvtest
