// The run driver: built-in settings, banner, run parameters, initial state,
// outer time loop.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "state/mod_phys.h"

namespace ufp {

// Exit statuses of the program.
constexpr int exit_ok = 0;         // "Run completed", or the model-time limit reached
constexpr int exit_failure = 1;    // the run started but could not finish (output error, ...)
constexpr int exit_bad_input = 2;  // bad run parameter or command line; nothing written

// Options of one run beyond the two run parameters.
struct run_options {
    std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE, in order
    std::filesystem::path output_dir = ".";
    bool full_precision = false;
};

// Assigns the built-in settings of the model, in their fixed order.
void builtin_settings(mod_phys& s);

// One complete run.  `signm_text` / `mu_text` are the values of the
// environment variables (nullptr when unset).  Console lines go to `out`,
// error reports to `err`.  Returns the exit status.
int run_one(const char* signm_text, const char* mu_text, const run_options& opt,
            std::ostream& out, std::ostream& err);

// The program: parses the command line, reads the environment, runs.
int bxmain(int argc, char** argv);

}  // namespace ufp
