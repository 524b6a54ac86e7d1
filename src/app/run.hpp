#pragma once
#include "framework/csp.hpp"

#include <string>
#include <vector>

namespace kova::app {

// Starts the application and runs its event loop; returns the process's exit status.
int run(int argc, char** argv);

// Debug mode: an argument exactly "--debug", else KOVA_DEBUG present with a value that is valid text.
bool debug_flag(const std::vector<std::string>& args, const char* kova_debug_env);

// The Content-Security-Policy directives of the built-in pages, before the framework completes them.
framework::CspDirectives builtin_csp();

}  // namespace kova::app
