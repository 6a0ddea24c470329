// netcheck-collector: receives the reports of netcheck-agent and keeps them in a database.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "collector/collector_server.h"
#include "collector/options.h"

namespace {

// Every open connection holds a descriptor: take all that the system allows this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sigset_t handledSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

int runCollector(const netcheck::CollectorOptions& options) {
  std::optional<netcheck::CarrierRanges> ranges;
  std::string error;
  if (!options.carrierRanges.empty()) {
    ranges = netcheck::CarrierRanges::load(options.carrierRanges, error);
    if (!ranges) {
      std::fprintf(stderr, "netcheck-collector: %s\n", error.c_str());
      return 1;
    }
  }
  // Every message that may quote the database location (libpq's do) loses its password first.
  const auto report = [&options](const std::string& text) {
    std::fprintf(stderr, "netcheck-collector: %s\n",
                 netcheck::redactSecrets(text, options.db).c_str());
  };
  auto store = netcheck::openStore(options.db, error);
  if (!store) {
    report("database: " + error);
    return 1;
  }
  // The dashboard reads on a connection of its own, so that pages and commits do not wait on each
  // other; without it the collector still takes reports.
  std::string readerProblem;
  auto reader = store->openReader(readerProblem);
  if (!reader) {
    report("dashboard unavailable: " + readerProblem);
  }
  auto server = netcheck::CollectorServer::create(options, std::move(store), std::move(reader),
                                                  std::move(ranges), error);
  if (!server) {
    report(error);
    return 1;
  }

  // SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken by this one. SIGHUP reloads
  // the TLS certificate and key (a renewed certificate needs no restart). The others stop the
  // server: requests in progress are answered and queued reports committed before run() returns.
  const sigset_t signals = handledSignals();
  std::thread signalWaiter([&] {
    for (;;) {
      int signal = 0;
      sigwait(&signals, &signal);
      if (signal != SIGHUP) {
        server->stop();
        return;
      }
      std::string message;
      server->reloadCertificate(message);
      std::fprintf(stderr, "netcheck-collector: %s\n", message.c_str());
    }
  });

  std::printf("netcheck-collector listening on %s (database %s)\n", server->url().c_str(),
              netcheck::redactDatabaseLocation(options.db).c_str());
  // The password itself goes only to its file (mode 0600), never to a log or a journal. On
  // stderr, so that stdout keeps its one line about the address.
  if (const auto file = server->generatedAdminPasswordFile(); !file.empty()) {
    std::fprintf(stderr, "管理后台 %s/ 的管理员初始密码已写入 %s（仅本用户可读）\n",
                 server->url().c_str(), file.c_str());
  }
  std::fflush(stdout);
  server->run();
  // run() ends only after stop(); if something else ended it, release the waiting thread.
  kill(getpid(), SIGTERM);
  signalWaiter.join();
  std::printf("netcheck-collector stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the collector writes (the database and its -wal and -shm files, the password
  // file) is for this user alone, whatever umask it was started with.
  umask(077);
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = netcheck::parseCollectorOptions(args, [](const std::string& name) {
      const char* value = std::getenv(name.c_str());
      return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    });
    if (auto* exit = std::get_if<netcheck::OptionsExit>(&parsed)) {
      std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
      return exit->status;
    }
    return runCollector(std::get<netcheck::CollectorOptions>(parsed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netcheck-collector: %s\n", e.what());
    return 1;
  }
}
