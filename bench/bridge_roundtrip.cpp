// Whole-program measurement of the page bridge: a framework::Application with one page that times sequential calls
// of a synchronous "echo" command and of an "echo_async" command answered from a task, as the app's asynchronous
// commands are, and counts host events sent in bursts, then reports the figures through a "report" command, which
// this program prints as one JSON line on stdout.
//
//   bridge_roundtrip [--page URL] [--calls N] [--warmup N] [--events N] [--bursts N]
//
// The page is the bundled bridge.html by default; --page http://127.0.0.1:3000/bridge.html loads the same page from
// a local stand-in server instead, which is how the product's remote pages reach the bridge.
#include "framework/application.hpp"
#include "framework/tasks.hpp"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" void kova_bench_pages_register_resource(void);

namespace {

namespace fw = kova::framework;

// A page that never reports must not hold the benchmark run forever.
constexpr guint kTimeoutSeconds = 300;

// The one remote origin the bench grants its commands to.
constexpr const char* kStandInOrigin = "http://127.0.0.1:3000";

struct EmitTimes {
  std::mutex mutex;
  std::vector<double> values;
};

struct Options {
  std::string page = "bridge.html";
  long calls = 2000;
  long warmup = 200;
  long events = 100000;
  long bursts = 5;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--page") == 0) {
      options.page = argv[i + 1];
      continue;
    }
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) return false;
    if (std::strcmp(argv[i], "--calls") == 0) options.calls = value;
    else if (std::strcmp(argv[i], "--warmup") == 0) options.warmup = value;
    else if (std::strcmp(argv[i], "--events") == 0) options.events = value;
    else if (std::strcmp(argv[i], "--bursts") == 0) options.bursts = value;
    else return false;
  }
  return argc % 2 == 1;
}

fw::AppContext bench_context(const Options& options) {
  fw::AppContext context;
  context.name = "bridge bench";
  context.version = "0";
  context.identifier = "cloud.kova.desktop.bench";
  context.resource_prefix = "/cloud/kova/desktop/bench-pages/";
  // The same shape of policy the product's built-in pages get, so the page runs under the same checks.
  context.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"connect-src", {"'self'"}}};
  for (const char* command : {"echo", "echo_async", "burst", "report", "kova:event|listen", "kova:event|unlisten"})
    context.permissions.grant(command, {fw::CallerOrigin::builtin(), fw::CallerOrigin::remote(kStandInOrigin)}, {"main"});
  fw::WindowOptions main;
  main.label = "main";
  main.title = "bridge bench";
  main.width = 1200;
  main.height = 800;
  main.url = options.page + (options.page.find('?') == std::string::npos ? "?" : "&");
  main.url += "calls=" + std::to_string(options.calls) + "&warmup=" + std::to_string(options.warmup) +
              "&events=" + std::to_string(options.events) + "&bursts=" + std::to_string(options.bursts);
  context.windows.push_back(main);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--page URL] [--calls N] [--warmup N] [--events N] [--bursts N]\n", argv[0]);
    return 2;
  }
  kova_bench_pages_register_resource();
  // Lives as long as the process: a burst still emitting from a worker after a timeout must not outlive it.
  auto& app = *new fw::Application(bench_context(options));
  app.set_known_commands({"echo", "echo_async", "burst", "report"});
  bool reported = false;
  auto emit_ms = std::make_shared<EmitTimes>();
  app.set_command_handler([&app, &reported, emit_ms](fw::Invocation& call) {
    if (call.command == "echo") {
      call.responder->resolve(call.args);
      return true;
    }
    if (call.command == "echo_async") {
      // The way the app runs an asynchronous command: on the task runtime, its answer carried back to the main thread.
      fw::TaskRuntime::global().spawn([responder = call.responder, args = std::move(call.args)] {
        responder->resolve(args);
      });
      return true;
    }
    if (call.command == "burst") {
      const auto count = call.args.value("count", 0L);
      // Emitting from a worker is how features send host events, and it lets the main thread deliver meanwhile.
      fw::TaskRuntime::global().spawn([&app, count, emit_ms] {
        const auto started = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i) app.emit("bench-event", fw::Json{{"i", i}});
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - started;
        std::lock_guard lock(emit_ms->mutex);
        emit_ms->values.push_back(spent.count());
      });
      call.responder->resolve(nullptr);
      return true;
    }
    if (call.command == "report") {
      fw::Json report = call.args;
      {
        // How long the host took to hand the events over tells the emitting side apart from the delivering side.
        std::lock_guard lock(emit_ms->mutex);
        if (!emit_ms->values.empty()) report["host_emit_ms"] = emit_ms->values;
      }
      std::printf("%s\n", report.dump().c_str());
      std::fflush(stdout);
      reported = true;
      call.responder->resolve(nullptr);
      app.exit(0);
      return true;
    }
    return false;
  });
  app.on_setup([](fw::Application& a) {
    g_timeout_add_seconds(kTimeoutSeconds, [](gpointer data) {
      std::fprintf(stderr, "bridge_roundtrip: the bench page never reported\n");
      static_cast<fw::Application*>(data)->exit(3);
      return G_SOURCE_REMOVE;
    }, &a);
  });
  const int status = app.run();
  return reported ? status : (status ? status : 3);
}
