// netcheck-collector: receives the reports of netcheck-agent and keeps them in a database.
#include <malloc.h>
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
#include "collector/downloads/release.h"
#include "collector/http/tls_chain_check.h"
#include "collector/log/log.h"
#include "collector/maintenance.h"
#include "collector/options.h"
#include "collector/retention.h"
#include "collector/service_manager.h"

namespace {

// Every open connection holds a descriptor: take all that the system allows this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// glibc gives each thread that allocates at once an arena of its own, up to eight per core, and an
// arena keeps the peak of the requests it served. The dashboard's worker threads each serve pages
// that read every reported name, so after a flood of junk names every arena would hold that peak;
// two arenas bound it, and the threads mostly wait on the database rather than on each other.
void limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
}

sigset_t handledSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// A chain that school computers would refuse is served all the same (a private CA may be meant),
// with a warning at start and after each reload.
void warnAboutTlsChain(const netcheck::CollectorOptions& options) {
  if (options.tlsCert.empty()) {
    return;
  }
  if (const std::string warning = netcheck::tlsChainWarning(options.tlsCert); !warning.empty()) {
    logLine(netcheck::LogPriority::kWarning, warning);
  }
}

int runCollector(const netcheck::CollectorOptions& options) {
  std::optional<netcheck::CarrierRanges> ranges;
  std::string error;
  // The release is checked first: a wrong folder is a mistake in the command line.
  std::optional<netcheck::Release> release;
  if (!options.downloads.empty()) {
    release = netcheck::loadRelease(options.downloads, options.publicUrl, error);
    if (!release) {
      logLine(netcheck::LogPriority::kError, error);
      return 2;
    }
    for (const auto& name : release->unlisted) {
      logLine(netcheck::LogPriority::kWarning,
              options.downloads + "/" + name + " is not in manifest.txt and is not handed out");
    }
  }
  if (!options.carrierRanges.empty()) {
    ranges = netcheck::CarrierRanges::load(options.carrierRanges, error);
    if (!ranges) {
      logLine(netcheck::LogPriority::kError, error);
      return 1;
    }
  }
  // Every message that may quote the database location (libpq's do) loses its password first.
  const auto report = [&options](netcheck::LogPriority priority, const std::string& text) {
    logLine(priority, netcheck::redactSecrets(text, options.db));
  };
  auto store = netcheck::openStore(options.db, error);
  if (!store) {
    report(netcheck::LogPriority::kError, "database: " + error);
    return 1;
  }
  // The dashboard reads on a connection of its own, so that pages and commits do not wait on each
  // other; without it the collector still takes reports.
  std::string readerProblem;
  auto reader = store->openReader(readerProblem);
  if (!reader) {
    report(netcheck::LogPriority::kWarning, "dashboard unavailable: " + readerProblem);
  }
  // Retention deletes on a connection of its own, so that the writer's commits never wait behind
  // more than one of its short batches.
  std::unique_ptr<netcheck::Store> retentionStore;
  if (options.keepDays > 0) {
    retentionStore = netcheck::openStore(options.db, error);
    if (!retentionStore) {
      report(netcheck::LogPriority::kError, "database: " + error);
      return 1;
    }
  }
  auto server =
      netcheck::CollectorServer::create(options, std::move(store), std::move(reader),
                                        std::move(ranges), error, std::nullopt, std::move(release));
  if (!server) {
    report(netcheck::LogPriority::kError, error);
    return 1;
  }

  // SIGTERM, SIGINT and SIGHUP are blocked in every thread and taken by this one. SIGHUP reloads
  // the TLS certificate and key (a renewed certificate needs no restart) and the admin password
  // file. The others stop the
  // server: requests in progress are answered and queued reports committed before run() returns.
  const sigset_t signals = handledSignals();
  std::thread signalWaiter([&] {
    for (;;) {
      int signal = 0;
      sigwait(&signals, &signal);
      if (signal != SIGHUP) {
        netcheck::notifyServiceManager("STOPPING=1");
        server->stop();
        return;
      }
      netcheck::notifyServiceManager("RELOADING=1");
      std::string message;
      const bool reloaded = server->reloadCertificate(message);
      logLine(reloaded ? netcheck::LogPriority::kInfo : netcheck::LogPriority::kWarning, message);
      if (reloaded) {
        warnAboutTlsChain(options);
      }
      const bool passwordRead = server->reloadAdminPassword(message);
      logLine(passwordRead ? netcheck::LogPriority::kInfo : netcheck::LogPriority::kWarning,
              message);
      netcheck::notifyServiceManager("READY=1");
    }
  });

  logLine(netcheck::LogPriority::kInfo, "netcheck-collector listening on " + server->url() +
                                            " (database " +
                                            netcheck::redactDatabaseLocation(options.db) + ")");
  warnAboutTlsChain(options);
  if (!options.downloads.empty()) {
    logLine(netcheck::LogPriority::kInfo, "download page for schools: " + options.publicUrl +
                                              "/get (here: " + server->downloadPageUrl() + ")");
  }
  // The password itself goes only to its file (mode 0600), never to a log or a journal.
  if (const auto file = server->generatedAdminPasswordFile(); !file.empty()) {
    logLine(netcheck::LogPriority::kWarning,
            "管理后台 " + server->url() + "/ 的管理员初始密码已写入 " + file + "（仅本用户可读）");
  }
  // Started once the collector serves, its first run at once.
  std::unique_ptr<netcheck::RetentionTask> retention;
  if (retentionStore) {
    retention = std::make_unique<netcheck::RetentionTask>(
        std::move(retentionStore), netcheck::RetentionSettings{.keepDays = options.keepDays},
        report);
  }
  netcheck::notifyServiceManager("READY=1");
  server->run();
  if (retention) {
    retention->stop();
  }
  // run() ends only after stop(); if something else ended it, release the waiting thread.
  kill(getpid(), SIGTERM);
  signalWaiter.join();
  logLine(netcheck::LogPriority::kInfo, "netcheck-collector stopped");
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
  limitAllocatorArenas();

  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "backup") {
      return netcheck::runBackupCommand({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "roster") {
      return netcheck::runRosterCommand({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "account") {
      return netcheck::runAccountCommand({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "admin-password") {
      return netcheck::runAdminPasswordCommand({args.begin() + 1, args.end()});
    }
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
    logLine(netcheck::LogPriority::kError, e.what());
    return 1;
  }
}
