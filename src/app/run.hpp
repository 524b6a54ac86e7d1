#pragma once
#include "core/state.hpp"
#include "framework/application.hpp"
#include "framework/csp.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kova::app {

// Starts the application and runs its event loop; returns the process's exit status.
int run(int argc, char** argv);

// Debug mode: an argument exactly "--debug", else KOVA_DEBUG present with a value that is valid text.
bool debug_flag(const std::vector<std::string>& args, const char* kova_debug_env);

// The application context: the window "main" on the bootstrap page, the built-in pages and the permission table.
framework::AppContext build_context();
// Registers the command table, the hooks, the menu events, the set-up step and the exit step on `app`.
void install_app(framework::Application& app, std::shared_ptr<core::ConfigState> state);

// The Content-Security-Policy directives of the built-in pages, before the framework completes them.
framework::CspDirectives builtin_csp();

}  // namespace kova::app
