// The ingest path on its own, without HTTP: 32 client threads hand realistic reports to an Intake
// over SQLite (WAL, synchronous=FULL), each waiting for its reply before sending the next, as 32
// keep-alive connections would. Run side by side with the writer limited to one report per
// transaction, so the ratio shows what group commit is worth on this disk, and with the time
// each accept() holds its calling thread (parsing, analysis, queueing), the reports each
// transaction took and the time the store spent on it (inserts and the durable commit).
//
//   ingest_writer [--reports N] [--clients C]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "collector/ingest/intake.h"
#include "collector/store/store.h"
#include "common/record/client_data.h"
#include "testing/common/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string reportBody(int n) {
  std::string routes = "Routing tables\n\nInternet:\nDestination        Gateway            Flags\n";
  for (int i = 0; routes.size() < 3500; ++i) {
    routes += "10." + std::to_string(i % 250) + ".0/24         link#" + std::to_string(i % 9) +
              "            UCS            en0      !\n";
  }
  netcheck::ClientData record{.School = "第" + std::to_string(n) + "中学",
                              .LocalIP = "192.168.1.23",
                              .PublicIP = "203.0.113.7",
                              .ConfiguredDNS = "192.168.1.1, 223.5.5.5",
                              .InterfacesInfo = "en0|192.168.1.23|192.168.1.1,223.5.5.5",
                              .Routes = routes,
                              .OutboundIF = "en0 (192.168.1.23)",
                              .C4Result = "218.0.0.189 (电信), 218.0.0.190 (电信)"};
  return netcheck::encodeClientData(record);
}

// The store as the writer sees it, counting its transactions.
class CountingSink final : public netcheck::ReportSink {
 public:
  explicit CountingSink(netcheck::ReportSink& store) : store_(store) {}
  bool insert(std::span<const netcheck::ReportRow> rows, std::vector<std::int64_t>& ids,
              std::string& error) override {
    const auto before = Clock::now();
    const bool stored = store_.insert(rows, ids, error);
    seconds_ += std::chrono::duration<double>(Clock::now() - before).count();
    rows_ += rows.size();
    ++transactions_;
    return stored;
  }
  double rowsPerTransaction() const {
    return static_cast<double>(rows_) / static_cast<double>(transactions_);
  }
  double millisPerTransaction() const {
    return 1000 * seconds_ / static_cast<double>(transactions_);
  }

 private:
  netcheck::ReportSink& store_;
  std::size_t rows_ = 0;  // only the writer thread calls insert
  std::size_t transactions_ = 0;
  double seconds_ = 0;
};

struct Figures {
  double perSecond = 0;
  double acceptMicros = 0;  // median time accept() held the client thread
  double rowsPerTransaction = 0;
  double millisPerTransaction = 0;
  int failed = 0;
};

Figures run(std::size_t maxBatch, int reports, int clients) {
  netcheck::testing::TempDir dir;
  std::string error;
  auto store = netcheck::openStore("sqlite:" + dir.path() + "/bench.db", error);
  if (!store) {
    std::fprintf(stderr, "ingest_writer: %s\n", error.c_str());
    std::exit(1);
  }
  CountingSink sink(*store);
  netcheck::Intake intake(sink, nullptr, {.maxBatch = maxBatch});
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::vector<double> acceptTimes;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      for (int n = next++; n < reports; n = next++) {
        std::mutex replyMutex;
        std::condition_variable replied;
        int status = 0;
        std::string body = reportBody(n);
        const auto before = Clock::now();
        intake.accept(std::move(body), "203.0.113.7", [&](netcheck::IntakeReply reply) {
          std::lock_guard lock(replyMutex);
          status = reply.status;
          replied.notify_one();
        });
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        std::unique_lock lock(replyMutex);
        replied.wait(lock, [&] { return status != 0; });
        if (status != 200) {
          ++failed;
        }
      }
      std::lock_guard lock(mutex);
      acceptTimes.insert(acceptTimes.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  intake.stop();
  std::sort(acceptTimes.begin(), acceptTimes.end());
  return {reports / seconds, acceptTimes[acceptTimes.size() / 2], sink.rowsPerTransaction(),
          sink.millisPerTransaction(), failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
  int reports = 20000;
  int clients = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reports") == 0) {
      reports = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--clients") == 0) {
      clients = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  // One report per transaction is slow by design: a tenth of the reports is enough to measure it.
  const auto grouped = run(512, reports, clients);
  const auto single = run(1, std::max(1, reports / 10), clients);
  std::printf("ingest writer, SQLite synchronous=FULL, %d clients, 3.9 KB reports\n", clients);
  std::printf(
      "  group commit (up to 512 per transaction): %8.0f reports/s, accept() median %.1f us, "
      "%d not stored; %.1f reports and %.2f ms per transaction\n",
      grouped.perSecond, grouped.acceptMicros, grouped.failed, grouped.rowsPerTransaction,
      grouped.millisPerTransaction);
  std::printf(
      "  one report per transaction:               %8.0f reports/s, accept() median %.1f us, "
      "%d not stored; %.2f ms per transaction\n",
      single.perSecond, single.acceptMicros, single.failed, single.millisPerTransaction);
  std::printf("  ratio group / single: %.1f\n", grouped.perSecond / single.perSecond);
  return grouped.failed + single.failed == 0 ? 0 : 1;
}
