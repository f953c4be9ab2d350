// Runs the twnv program as a child process with a command line, standard
// input and extra environment, and collects its output and exit status.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/twsim_runner.h"
#include "unit/cli_run.h"

namespace twnvtest {

inline std::string twnv_path() {
    return TW_BINARY_DIR "/app/twnv/twnv";
}

// Runs twnv with `args`; `env` entries ("NAME=value") are added to the
// environment, in which TWNV_PASSWORD is never inherited.
inline cli::result run(const std::vector<std::string>& args, const std::string& input = "",
                       const std::vector<std::string>& env = {}) {
    return cli::spawn(twnv_path(), args, input, cli::environment({"TWNV_PASSWORD="}, env));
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
