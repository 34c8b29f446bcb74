// Tests of the client libraries' own tracing, with an in-memory span exporter.
#include "wendax/cloud/internal/opentelemetry.h"
#include <gmock/gmock.h>
#include <opentelemetry/exporters/memory/in_memory_span_data.h>
#include <opentelemetry/exporters/memory/in_memory_span_exporter_factory.h>
#include <opentelemetry/sdk/trace/simple_processor_factory.h>
#include <opentelemetry/sdk/trace/span_data.h>
#include <opentelemetry/sdk/trace/tracer_provider.h>
#include <opentelemetry/sdk/trace/tracer_provider_factory.h>
#include <opentelemetry/trace/noop.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/scope.h>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include "wendax/cloud/common_options.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ms = std::chrono::milliseconds;
namespace trace_api = ::opentelemetry::trace;
namespace trace_sdk = ::opentelemetry::sdk::trace;
namespace memory = ::opentelemetry::exporter::memory;

// Installs an SDK tracer provider that keeps finished spans in memory, for
// the lifetime of the test.
class OpenTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exporter = memory::InMemorySpanExporterFactory::Create(spans_);
    auto processor =
        trace_sdk::SimpleSpanProcessorFactory::Create(std::move(exporter));
    std::shared_ptr<trace_api::TracerProvider> provider =
        trace_sdk::TracerProviderFactory::Create(std::move(processor));
    trace_api::Provider::SetTracerProvider(
        opentelemetry::nostd::shared_ptr<trace_api::TracerProvider>(provider));
  }

  void TearDown() override {
    trace_api::Provider::SetTracerProvider(
        opentelemetry::nostd::shared_ptr<trace_api::TracerProvider>(
            std::make_shared<trace_api::NoopTracerProvider>()));
  }

  // The spans finished since the last call.
  std::vector<std::unique_ptr<trace_sdk::SpanData>> Spans() {
    return spans_->GetSpans();
  }

  static std::vector<std::string> Names(
      std::vector<std::unique_ptr<trace_sdk::SpanData>> const& spans) {
    std::vector<std::string> names;
    for (auto const& s : spans) names.emplace_back(s->GetName());
    return names;
  }

 private:
  std::shared_ptr<memory::InMemorySpanData> spans_;
};

TEST(TracingEnabledTest, FollowsTheOption) {
  EXPECT_FALSE(TracingEnabled(Options{}));
  EXPECT_TRUE(TracingEnabled(Options{}.set<OpenTelemetryTracingOption>(true)));
  EXPECT_FALSE(
      TracingEnabled(Options{}.set<OpenTelemetryTracingOption>(false)));
}

TEST(DefaultStartSpanOptionsTest, InternalWithoutExplicitParent) {
  auto const options = DefaultStartSpanOptions();
  EXPECT_EQ(options.kind, trace_api::SpanKind::kInternal);
  // An invalid span context means "inherit the active span".
  ASSERT_TRUE(opentelemetry::nostd::holds_alternative<trace_api::SpanContext>(
      options.parent));
  EXPECT_FALSE(opentelemetry::nostd::get<trace_api::SpanContext>(options.parent)
                   .IsValid());
}

TEST_F(OpenTelemetryTest, MakeSpanUsesTheGlobalProvider) {
  auto span = MakeSpan("my-span");
  EXPECT_TRUE(span->GetContext().IsValid());
  span->End();

  auto spans = Spans();
  ASSERT_EQ(spans.size(), 1U);
  auto const& s = *spans.front();
  EXPECT_EQ(s.GetName(), "my-span");
  EXPECT_EQ(s.GetSpanKind(), trace_api::SpanKind::kInternal);
  EXPECT_EQ(s.GetInstrumentationScope().GetName(), "wendax-cloud-cpp");
  EXPECT_EQ(s.GetInstrumentationScope().GetVersion(), "3.13.0");
}

TEST_F(OpenTelemetryTest, MakeSpanHonoursOptionsAndActiveParent) {
  auto parent = MakeSpan("parent");
  {
    trace_api::Scope scope(parent);
    trace_api::StartSpanOptions options;
    options.kind = trace_api::SpanKind::kClient;
    MakeSpan("child", options)->End();
  }
  parent->End();

  auto spans = Spans();
  ASSERT_THAT(Names(spans), ElementsAre("child", "parent"));
  EXPECT_EQ(spans[0]->GetSpanKind(), trace_api::SpanKind::kClient);
  EXPECT_EQ(spans[0]->GetParentSpanId(), spans[1]->GetSpanId());
  EXPECT_EQ(spans[0]->GetTraceId(), spans[1]->GetTraceId());
}

TEST_F(OpenTelemetryTest, TracedSleeperWithoutTracingMakesNoSpans) {
  std::vector<ms> delays;
  auto sleeper = MakeTracedSleeper(
      Options{}, [&delays](ms d) { delays.push_back(d); }, "Backoff");
  sleeper(ms(0));
  sleeper(ms(10));
  EXPECT_THAT(delays, ElementsAre(ms(0), ms(10)));
  EXPECT_THAT(Spans(), IsEmpty());
}

TEST_F(OpenTelemetryTest, TracedSleeperWrapsNonZeroSleeps) {
  std::vector<ms> delays;
  std::vector<std::size_t> finished_during_sleep;
  // The name is a temporary: the sleeper must keep its own copy.
  auto sleeper = MakeTracedSleeper(
      Options{}.set<OpenTelemetryTracingOption>(true),
      [&](ms d) {
        delays.push_back(d);
        finished_during_sleep.push_back(Spans().size());
      },
      std::string("Backoff"));

  sleeper(ms(0));
  EXPECT_THAT(Spans(), IsEmpty());

  sleeper(ms(1000));
  auto spans = Spans();
  ASSERT_THAT(Names(spans), ElementsAre("Backoff"));
  EXPECT_EQ(spans[0]->GetSpanKind(), trace_api::SpanKind::kInternal);
  EXPECT_EQ(spans[0]->GetInstrumentationScope().GetName(), "wendax-cloud-cpp");

  sleeper(ms(0));
  sleeper(ms(2000));
  EXPECT_THAT(Names(Spans()), ElementsAre("Backoff"));

  EXPECT_THAT(delays, ElementsAre(ms(0), ms(1000), ms(0), ms(2000)));
  // No span had ended while a sleep was still running.
  EXPECT_THAT(finished_during_sleep, ElementsAre(0, 0, 0, 0));
}

TEST_F(OpenTelemetryTest, BackoffSpanNestsUnderTheCallersSpan) {
  auto sleeper = MakeTracedSleeper(
      Options{}.set<OpenTelemetryTracingOption>(true), [](ms) {}, "Backoff");
  auto parent = MakeSpan("operation");
  {
    trace_api::Scope scope(parent);
    sleeper(ms(5));
  }
  parent->End();
  auto spans = Spans();
  ASSERT_THAT(Names(spans), ElementsAre("Backoff", "operation"));
  EXPECT_EQ(spans[0]->GetParentSpanId(), spans[1]->GetSpanId());
}

}  // namespace
}  // namespace internal
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
