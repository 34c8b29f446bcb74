// What keeping a request costs during an outage: "ours" keeps a request of
// 512 typical spans (528 bytes each) in the disk store (a file written,
// synced and renamed, the directory synced) and then claims, reads and
// removes it, as the exporter does when the service is back; "floor" does
// the same with the memory store. The difference is the price of surviving
// a restart, paid only while the service does not answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <filesystem>
#include <memory>
#include <string>
#include "wendax/cloud/opentelemetry/internal/delivery_store.h"
#include "wendax/cloud/opentelemetry/internal/disk_delivery_store.h"

namespace {

namespace otel_internal = ::wendax::cloud::otel_internal;

constexpr int kSpans = 512;
constexpr std::size_t kSpanBytes = 528;

void SetSpans(benchmark::State& state) {
  // The syncs wait for the disk, not the processor: wall time counts.
  state.counters["wall_clock"] = 1;
  state.counters["spans"] = kSpans;
  state.counters["per_span"] =
      benchmark::Counter(kSpans, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}

void KeepAndSend(benchmark::State& state, otel_internal::DeliveryStore& store) {
  std::string const payload(kSpans * kSpanBytes, 's');
  for (auto _ : state) {
    store.Push({payload, kSpans, {}});
    auto request = store.Claim();
    if (!request || request->payload.size() != payload.size()) {
      state.SkipWithError("the store lost the request");
      break;
    }
    store.Remove(*request);
  }
  SetSpans(state);
}

void BM_KeepOnDisk(benchmark::State& state) {
  // Beside the binary, on the disk of the build: a temporary directory may
  // be in memory, where a sync costs nothing.
  std::error_code ec;
  auto const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto const parent =
      ec ? std::filesystem::temp_directory_path() : exe.parent_path();
  std::string pattern = (parent / "buffer_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a directory");
    return;
  }
  {
    auto store = otel_internal::MakeDiskDeliveryStore(pattern + "/buffer", {});
    if (!store) {
      state.SkipWithError("cannot open the disk store");
    } else {
      KeepAndSend(state, **store);
    }
  }
  std::filesystem::remove_all(pattern, ec);
}

void BM_KeepInMemory(benchmark::State& state) {
  auto store = otel_internal::MakeMemoryDeliveryStore({});
  KeepAndSend(state, *store);
}

}  // namespace

BENCHMARK(BM_KeepOnDisk)->Name("buffer/keep_512/ours")->UseRealTime();
BENCHMARK(BM_KeepInMemory)->Name("buffer/keep_512/floor")->UseRealTime();
