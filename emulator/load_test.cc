// The emulator under the load of a careless load test: large requests, crowds
// of idle and half-sent HTTP connections, and thousands of delayed calls.
// Each test prints its figures; the assertions are generous bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "emulator/emulator.h"
#include "wendax/devtools/spanvault/v2/tracing.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {
namespace {

namespace v2 = ::wendax::devtools::spanvault::v2;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What the process may hold beyond the recording's byte bound: requests in
// flight on both sides of the connection, and memory the allocator keeps.
constexpr std::size_t kRssMargin = 160 * kMiB;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t StatusBytes(std::string const& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::size_t kib = 0;
    auto value = line.substr(field.size() + 1);
    value = value.substr(0, value.find("kB"));
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (absl::SimpleAtoi(value, &kib)) return kib * 1024;
  }
  return 0;
}

// Starts the peak RSS afresh from the current one; false where the kernel
// does not allow it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::size_t Threads() {
  std::size_t n = 0;
  for (auto const& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

std::unique_ptr<Emulator> StartEmulator(EmulatorConfig config = {}) {
  auto e = Emulator::Start(std::move(config));
  if (!e) throw std::runtime_error(e.status().message());
  return *std::move(e);
}

int HttpPort(Emulator const& e) {
  auto const host = e.metadata_host();
  int port = 0;
  if (!absl::SimpleAtoi(host.substr(host.rfind(':') + 1), &port)) return 0;
  return port;
}

std::unique_ptr<v2::TraceService::Stub> TraceStub(Emulator const& e) {
  return v2::TraceService::NewStub(grpc::CreateChannel(
      e.grpc_endpoint(), grpc::InsecureChannelCredentials()));
}

// About 3 MB: 30 spans with an attribute of 100 KB each.
v2::BatchWriteSpansRequest LargeRequest() {
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/load");
  for (int i = 0; i != 30; ++i) {
    auto& span = *request.add_spans();
    span.set_name(absl::StrCat("projects/load/traces/", i % 3, "/spans/", i));
    span.set_span_id(absl::StrCat(i));
    span.mutable_display_name()->set_value(std::string(1000, 'n'));
    (*span.mutable_attributes()->mutable_attribute_map())["payload"]
        .mutable_string_value()
        ->set_value(std::string(100 * 1000, 'x'));
  }
  return request;
}

TEST(EmulatorLoad, LargeRequestsStayWithinTheByteBound) {
  auto constexpr kBound = 32 * kMiB;
  EmulatorConfig config;
  config.max_recorded_bytes = kBound;
  auto emulator = StartEmulator(config);
  auto const request = LargeRequest();
  auto const rss_before = StatusBytes("VmRSS");

  // 100 requests from four callers at once.
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t != 4; ++t) {
    callers.emplace_back([&] {
      auto stub = TraceStub(*emulator);
      while (next.fetch_add(1) < 100) {
        grpc::ClientContext context;
        google::protobuf::Empty reply;
        if (!stub->BatchWriteSpans(&context, request, &reply).ok()) ++failed;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failed.load(), 0);
  auto const rss_after = StatusBytes("VmRSS");

  std::size_t kept = 0;
  std::size_t evicted = 0;
  emulator->recorder().Read([&](Recording const& r) {
    kept = r.bytes;
    evicted = r.earlier.bytes;
    EXPECT_EQ(r.SpanCount(), 3000u);
  });
  EXPECT_LE(kept, kBound);
  // The bound counts memory, which for long strings is at least their size.
  EXPECT_GE(kept + evicted, 100 * request.ByteSizeLong());

  // The summary over HTTP, as a user asks for it.
  auto const peak_reset = ResetPeak();
  auto const rss_summary = StatusBytes("VmRSS");
  httplib::Client client("127.0.0.1", HttpPort(*emulator));
  auto res = client.Get("/emulator/summary");
  auto const hwm = StatusBytes("VmHWM");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("\n== Evicted\n"));
  auto const summary_peak = hwm > rss_summary ? hwm - rss_summary : 0;

  std::cout << "figures: bound " << kBound / kMiB << " MiB; request "
            << request.ByteSizeLong() << " bytes; kept " << kept
            << " bytes; evicted " << evicted << " bytes; RSS before "
            << rss_before / kMiB << " MiB, after 100 requests "
            << rss_after / kMiB << " MiB (growth "
            << (rss_after - rss_before) / kMiB << " MiB); summary text "
            << res->body.size() << " bytes, peak RSS growth during it "
            << summary_peak / kMiB << " MiB"
            << (peak_reset ? "" : " (peak reset not allowed)") << "\n";
  // Allocators keep freed memory, sanitizers a quarantine of 256 MiB.
  auto const margin = kSanitized ? 512 * kMiB : kRssMargin;
  EXPECT_LE(rss_after, rss_before + kBound + margin);
  if (peak_reset) {
    EXPECT_LE(summary_peak, 2 * kept);
  }
}

// A request of about `request_bytes` made of spans of about `span_bytes`
// each on the wire, most of it one attribute.
v2::BatchWriteSpansRequest SpansOfSize(std::size_t span_bytes,
                                       std::size_t request_bytes, int caller) {
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/load");
  auto const payload = span_bytes > 60 ? span_bytes - 60 : 1;
  auto const n = std::max<std::size_t>(1, request_bytes / span_bytes);
  for (std::size_t i = 0; i != n; ++i) {
    auto& span = *request.add_spans();
    span.set_name(absl::StrCat("projects/load/traces/", caller, "/spans/", i));
    span.set_span_id(absl::StrCat(i));
    (*span.mutable_attributes()->mutable_attribute_map())["p"]
        .mutable_string_value()
        ->set_value(std::string(payload, 'x'));
  }
  return request;
}

// Whatever the size of the spans, the memory of the process grows by no more
// than the byte bound and a fixed margin, once the recording is full and
// evicting. Each case sends a little more than the bound, or enough spans to
// pass the bound on their number, from four callers at once.
TEST(EmulatorLoad, RssStaysWithinTheByteBoundPlusTheMargin) {
  struct Case {
    std::size_t bound;
    std::size_t span_bytes;
  };
  std::vector<Case> cases;
  // A gibibyte of recording is for the plain build: sanitizers keep freed
  // memory in a quarantine and multiply the time.
  std::vector<std::size_t> bounds{32 * kMiB};
  if (!kSanitized) {
    bounds.push_back(256 * kMiB);
    bounds.push_back(1024 * kMiB);
  }
  for (auto bound : bounds) {
    for (std::size_t span :
         {std::size_t{100}, std::size_t{10} << 10, std::size_t{1} << 20}) {
      cases.push_back({bound, span});
    }
  }
  auto const margin = kRssMargin + (kSanitized ? 512 * kMiB : 0);
  for (auto const& c : cases) {
    SCOPED_TRACE(absl::StrCat("bound ", c.bound / kMiB, " MiB, spans of ",
                              c.span_bytes, " bytes"));
    // The callers' requests are made first: only the emulator's memory is
    // measured.
    std::vector<v2::BatchWriteSpansRequest> requests;
    for (int t = 0; t != 4; ++t) {
      requests.push_back(SpansOfSize(c.span_bytes, 2 * kMiB, t));
    }
    auto const peak_reset = ResetPeak();
    auto const rss_before = StatusBytes("VmRSS");
    EmulatorConfig config;
    config.max_recorded_bytes = c.bound;
    auto emulator = StartEmulator(config);
    std::atomic<std::size_t> sent_bytes{0};
    std::atomic<std::size_t> sent_spans{0};
    std::atomic<int> failed{0};
    auto const limits = RecorderLimits{};
    std::vector<std::thread> callers;
    for (int t = 0; t != 4; ++t) {
      callers.emplace_back([&, t] {
        auto const& request = requests[t];
        auto const size = request.ByteSizeLong();
        auto stub = TraceStub(*emulator);
        while (sent_bytes.fetch_add(size) < c.bound + c.bound / 8 &&
               sent_spans.fetch_add(request.spans_size()) <
                   limits.spans + limits.spans / 4) {
          grpc::ClientContext context;
          google::protobuf::Empty reply;
          if (!stub->BatchWriteSpans(&context, request, &reply).ok()) ++failed;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
    auto const rss_after = StatusBytes("VmRSS");
    auto const peak = StatusBytes("VmHWM");
    std::size_t kept = 0;
    std::size_t evicted = 0;
    emulator->recorder().Read([&](Recording const& r) {
      kept = r.bytes;
      evicted = r.earlier.bytes;
    });
    emulator.reset();
    // What the emulator freed goes back to the system, so that the next case
    // starts from the memory the process needs rather than from the
    // allocator's spare.
    malloc_trim(0);
    auto const grown = [&](std::size_t rss) {
      return rss > rss_before ? (rss - rss_before) / kMiB : 0;
    };
    std::cout << "figures: bound " << c.bound / kMiB << " MiB, spans of "
              << c.span_bytes << " bytes: kept " << kept / kMiB
              << " MiB, evicted " << evicted / kMiB << " MiB; RSS "
              << rss_before / kMiB << " MiB before, " << rss_after / kMiB
              << " MiB after (growth " << grown(rss_after) << " MiB)";
    if (peak_reset) std::cout << ", peak growth " << grown(peak) << " MiB";
    std::cout << "\n";
    EXPECT_GT(evicted, 0u);
    EXPECT_LE(kept, c.bound);
    EXPECT_LE(rss_after, rss_before + c.bound + margin);
    if (peak_reset) {
      EXPECT_LE(peak, rss_before + c.bound + margin);
    }
  }
}

// A connected TCP socket to the emulator's HTTP port, or -1.
int Connect(int port) {
  auto const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Raises the descriptor limit as far as allowed; whether `n` fit.
bool AllowDescriptors(rlim_t n, rlim_t& has) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  has = limit.rlim_cur;
  return has >= n;
}

TEST(EmulatorLoad, CrowdsOfSlowClientsLeaveTheHttpServerAnswering) {
  // Each connection takes a descriptor on both sides.
  rlim_t has = 0;
  if (!AllowDescriptors(12000, has)) {
    GTEST_SKIP() << "needs 12000 file descriptors, has " << has;
  }
  EmulatorConfig config;
  // Metadata requests held for a minute, as a careless load test would.
  config.faults.push_back(
      {FaultScope::kMetadata, StatusCode::kOk, std::chrono::minutes(1), 500});
  auto emulator = StartEmulator(config);
  auto const port = HttpPort(*emulator);

  std::vector<int> fds;
  auto open = [&](int n, std::string const& send) {
    for (int i = 0; i != n; ++i) {
      auto const fd = Connect(port);
      ASSERT_GE(fd, 0) << "connection " << fds.size();
      if (!send.empty()) {
        ASSERT_EQ(::send(fd, send.data(), send.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(send.size()));
      }
      fds.push_back(fd);
    }
  };
  // 500 whole requests held by the delay, 2,500 idle connections and 2,500
  // requests sent in part.
  open(500,
       "GET /computeMetadata/v1/?recursive=true HTTP/1.1\r\nHost: e\r\n"
       "Metadata-Flavor: Wendax\r\n\r\n");
  open(2500, "");
  open(2500, "GET /computeMetadata/v1/project/projectId HTTP/1.1\r\nHo");

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(10));
  auto timed = [&](char const* path) {
    auto const start = Clock::now();
    auto res = client.Get(path, {{"Metadata-Flavor", "Wendax"}});
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        Clock::now() - start)
                        .count();
    EXPECT_TRUE(res) << path;
    if (res) {
      EXPECT_EQ(res->status, 200) << path;
    }
    return ms;
  };
  auto const summary_ms = timed("/emulator/summary");
  auto const metadata_ms = timed("/computeMetadata/v1/project/projectId");
  std::cout << "figures: " << fds.size()
            << " connections open (500 delayed, 2500 idle, 2500 half-sent);"
            << " summary answered in " << summary_ms << " ms, metadata in "
            << metadata_ms << " ms; threads " << Threads() << "\n";
  // 1 s on an idle machine; generous for a loaded one.
  EXPECT_LT(summary_ms, 5000);
  EXPECT_LT(metadata_ms, 5000);
  for (auto fd : fds) ::close(fd);
}

TEST(EmulatorLoad, AbandonedConnectionsGiveTheirMemoryBack) {
  auto constexpr kConnections = 8000;
  rlim_t has = 0;
  if (!AllowDescriptors(2 * kConnections + 1000, has)) {
    GTEST_SKIP() << "needs " << 2 * kConnections + 1000
                 << " file descriptors, has " << has;
  }
  auto emulator = StartEmulator();
  auto const port = HttpPort(*emulator);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(10));
  // The server's threads have started and served once.
  ASSERT_TRUE(client.Get("/emulator/summary"));
  auto const rss_start = StatusBytes("VmRSS");

  std::vector<int> fds;
  fds.reserve(kConnections);
  std::string const half =
      "GET /computeMetadata/v1/project/projectId HTTP/1.1\r\nHost: e\r\n"
      "Metadata-Flavor: Wendax\r\nX-Padding: " +
      std::string(2000, 'p');
  for (int i = 0; i != kConnections; ++i) {
    auto const fd = Connect(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    fds.push_back(fd);
  }
  // Answered behind the crowd: every half-sent request has been read.
  auto res = client.Get("/emulator/summary");
  ASSERT_TRUE(res);
  auto const rss_open = StatusBytes("VmRSS");
  for (auto fd : fds) ::close(fd);

  // The server notices each close on its own; memory goes back as it does.
  // A sanitizer's allocator keeps freed memory in quarantine, whatever the
  // server gives back: there the figures are only shown.
  auto const bound = rss_start + rss_start / 10;
  auto const deadline = Clock::now() + (kSanitized ? std::chrono::seconds(0)
                                                   : std::chrono::seconds(30));
  auto rss_closed = StatusBytes("VmRSS");
  while (rss_closed > bound && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rss_closed = StatusBytes("VmRSS");
  }
  std::cout << "figures: " << kConnections
            << " half-sent connections: RSS at the start " << rss_start / 1024
            << " KiB, while open " << rss_open / 1024 << " KiB, once closed "
            << rss_closed / 1024 << " KiB\n";
  if (!kSanitized) {
    EXPECT_LE(rss_closed, bound);
  }
}

TEST(EmulatorLoad, DelayedCallsHoldABoundedNumberOfThreads) {
  EmulatorConfig config;
  config.faults.push_back(
      {FaultScope::kTrace, StatusCode::kOk, std::chrono::minutes(1), -1});
  auto emulator = StartEmulator(config);
  auto const threads_before = Threads();

  auto constexpr kCalls = 3000;
  auto stub = TraceStub(*emulator);
  grpc::CompletionQueue cq;
  v2::BatchWriteSpansRequest request;
  request.set_name("projects/load");
  struct Call {
    grpc::ClientContext context;
    google::protobuf::Empty reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<google::protobuf::Empty>>
        reader;
  };
  std::vector<Call> calls(kCalls);
  for (int i = 0; i != kCalls; ++i) {
    auto& c = calls[i];
    c.context.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::minutes(2));
    c.reader = stub->AsyncBatchWriteSpans(&c.context, request, &cq);
    c.reader->Finish(&c.reply, &c.status, reinterpret_cast<void*>(i + 1));
  }
  // Every call beyond the delayed ones is refused at once; those that wait
  // are in their delay once the rest are answered.
  int done = 0;
  int refused = 0;
  auto const want = kCalls - static_cast<int>(Emulator::kMaxDelayedCalls);
  while (done < want) {
    void* tag = nullptr;
    bool ok = false;
    if (cq.AsyncNext(
            &tag, &ok,
            std::chrono::system_clock::now() + std::chrono::seconds(60)) !=
        grpc::CompletionQueue::GOT_EVENT) {
      break;
    }
    ++done;
    auto const& c = calls[reinterpret_cast<std::intptr_t>(tag) - 1];
    if (c.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++refused;
    }
  }
  auto const threads_held = Threads();
  EXPECT_EQ(done, want);
  EXPECT_EQ(refused, want);

  // Ending the delays answers the calls that wait.
  emulator->faults().Shutdown();
  while (done < kCalls) {
    void* tag = nullptr;
    bool ok = false;
    if (cq.AsyncNext(
            &tag, &ok,
            std::chrono::system_clock::now() + std::chrono::seconds(60)) !=
        grpc::CompletionQueue::GOT_EVENT) {
      break;
    }
    ++done;
  }
  EXPECT_EQ(done, kCalls);
  std::cout << "figures: " << kCalls << " delayed calls: " << kCalls - refused
            << " held in their delay, " << refused
            << " refused with RESOURCE_EXHAUSTED; threads of the process "
            << threads_before << " before, " << threads_held
            << " while they were held\n";
  EXPECT_LT(threads_held, 100u);
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
