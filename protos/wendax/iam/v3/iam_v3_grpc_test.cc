// Runs the access-policy API's generated stubs and services against a real
// gRPC server on the loopback interface.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "wendax/cloud/version.h"
#include "wendax/iam/v3/access_policies_service.grpc.pb.h"
#include "wendax/iam/v3/policy_bindings_service.grpc.pb.h"
#include "wendax/iam/v3/principal_access_boundary_policies_service.grpc.pb.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

namespace v3 = ::wendax::iam::v3;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The full method names of the calls that passed an interceptor.
class MethodLog {
 public:
  // Stores a copy of the name. A null pointer is logged as an empty string, because building a
  // std::string from null is undefined behavior. The lock is needed because the server logs from
  // gRPC's threads while the test thread calls Take().
  void Add(char const* method) {
    std::lock_guard<std::mutex> lk(mu_);
    methods_.emplace_back(method == nullptr ? "" : method);
  }
  // Returns the names and empties the log under one lock, so no entry is lost or seen twice. After
  // a single RPC, the first Take() yields one name and a second one yields none.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(methods_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> methods_;
};

// The factories below log the method while creating this object, so the interceptor itself has
// nothing left to do but let the call go on.
class PassThrough : public grpc::experimental::Interceptor {
 public:
  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    // gRPC holds the batch until the interceptor continues it; without this the RPC would never
    // finish.
    methods->Proceed();
  }
};

// gRPC asks the factory for an interceptor once per RPC, so logging at creation gives one entry
// per call, however many batches the call then runs. The log is borrowed and must outlive the
// server that owns this factory.
class ServerMethodRecorder
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit ServerMethodRecorder(MethodLog* log) : log_(log) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    log_->Add(info->method());
    // gRPC takes ownership of the returned pointer.
    return new PassThrough;
  }

 private:
  MethodLog* log_;
};

// The client-side counterpart. The name it logs is the one the stub puts on the wire, taken before
// the server has a say in how the call is routed. The log is borrowed here too, so it has to
// outlive the channel's calls.
class ClientMethodRecorder
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit ClientMethodRecorder(MethodLog* log) : log_(log) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    log_->Add(info->method());
    return new PassThrough;
  }

 private:
  MethodLog* log_;
};

// A server on 127.0.0.1 with a port chosen by the system. It records the
// method names of the calls it dispatches, and its channels record the
// method names that the stubs use.
class LoopbackServer {
 public:
  // Builds and starts the server. The services are registered by raw pointer and stay owned by the
  // caller, who must keep them alive until this object is destroyed.
  explicit LoopbackServer(std::vector<grpc::Service*> const& services) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The builder only remembers the address of port_
    // here; the real number is written during BuildAndStart().
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    for (auto* s : services) builder.RegisterService(s);
    std::vector<
        std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
        creators;
    creators.push_back(std::make_unique<ServerMethodRecorder>(&server_log_));
    builder.experimental().SetInterceptorCreators(std::move(creators));
    server_ = builder.BuildAndStart();
  }
  // Shuts down while the logs still exist, as handlers in flight may yet write to them.
  // BuildAndStart() returns null on failure, hence the check.
  ~LoopbackServer() {
    if (server_) server_->Shutdown();
  }

  // Must be checked before Channel(), which would otherwise build an address from port 0.
  bool ok() const { return server_ != nullptr && port_ != 0; }
  // Each call creates a new channel with its own factory, but all of them write to the same
  // client_log_.
  std::shared_ptr<grpc::Channel> Channel() {
    std::vector<
        std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        creators;
    creators.push_back(std::make_unique<ClientMethodRecorder>(&client_log_));
    return grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(port_),
        grpc::InsecureChannelCredentials(), grpc::ChannelArguments(),
        std::move(creators));
  }
  MethodLog& server_log() { return server_log_; }
  MethodLog& client_log() { return client_log_; }

 private:
  MethodLog server_log_;
  MethodLog client_log_;
  int port_ = 0;
  // Declared last so that it is destroyed first, before the logs its interceptor factory points
  // to.
  std::unique_ptr<grpc::Server> server_;
};

// Keeps the size of the response rather than the response, so that calls with different response
// types share one result type.
struct CallResult {
  grpc::Status status;
  std::size_t response_size;
};

// Hides the stub, request and response types behind a plain function, which lets methods of all
// three services sit in one vector.
struct UnaryCase {
  std::string full_name;
  std::function<CallResult()> call;
};

// Calls a blocking stub method with an empty request.
template <typename Stub, typename Request, typename Response>
UnaryCase MakeCase(std::string service, std::string method,
                   std::shared_ptr<Stub> stub,
                   grpc::Status (Stub::*fn)(grpc::ClientContext*,
                                            Request const&, Response*)) {
  // Joins the parts into the form gRPC uses for method names: "PolicyBindings" and
  // "GetPolicyBinding" give "/wendax.iam.v3.PolicyBindings/GetPolicyBinding". The lambda holds a
  // shared_ptr, so the stub lives as long as the case does.
  return UnaryCase{"/wendax.iam.v3." + service + "/" + method, [stub, fn] {
                     // Created inside the lambda because a ClientContext serves a single RPC and
                     // cannot be reused.
                     grpc::ClientContext context;
                     Response response;
                     auto status =
                         ((*stub).*fn)(&context, Request{}, &response);
                     return CallResult{status, response.ByteSizeLong()};
                   }};
}

TEST(IamV3Grpc, ServicesWithoutOverridesAnswerUnimplemented) {
  // The services are declared before the server so that they are destroyed after it has shut down.
  v3::PolicyBindings::Service bindings;
  v3::PrincipalAccessBoundaryPolicies::Service boundaries;
  v3::AccessPolicies::Service policies;
  LoopbackServer server({&bindings, &boundaries, &policies});
  ASSERT_TRUE(server.ok());
  auto channel = server.Channel();

  using PB = v3::PolicyBindings::Stub;
  using PAB = v3::PrincipalAccessBoundaryPolicies::Stub;
  using AP = v3::AccessPolicies::Stub;
  // NewStub() returns a unique_ptr; it is turned into a shared_ptr because the six cases of a
  // service share one stub.
  std::shared_ptr<PB> pb = v3::PolicyBindings::NewStub(channel);
  std::shared_ptr<PAB> pab =
      v3::PrincipalAccessBoundaryPolicies::NewStub(channel);
  std::shared_ptr<AP> ap = v3::AccessPolicies::NewStub(channel);
  std::string const s1 = "PolicyBindings";
  std::string const s2 = "PrincipalAccessBoundaryPolicies";
  std::string const s3 = "AccessPolicies";
  // The method's name and its member pointer are given separately. If a pair did not match, the
  // client log check in the last loop would fail, since it compares the name with what the stub
  // really sent.
  std::vector<UnaryCase> const cases = {
      MakeCase(s1, "CreatePolicyBinding", pb, &PB::CreatePolicyBinding),
      MakeCase(s1, "GetPolicyBinding", pb, &PB::GetPolicyBinding),
      MakeCase(s1, "UpdatePolicyBinding", pb, &PB::UpdatePolicyBinding),
      MakeCase(s1, "DeletePolicyBinding", pb, &PB::DeletePolicyBinding),
      MakeCase(s1, "ListPolicyBindings", pb, &PB::ListPolicyBindings),
      MakeCase(s1, "SearchTargetPolicyBindings", pb,
               &PB::SearchTargetPolicyBindings),
      MakeCase(s2, "CreatePrincipalAccessBoundaryPolicy", pab,
               &PAB::CreatePrincipalAccessBoundaryPolicy),
      MakeCase(s2, "GetPrincipalAccessBoundaryPolicy", pab,
               &PAB::GetPrincipalAccessBoundaryPolicy),
      MakeCase(s2, "UpdatePrincipalAccessBoundaryPolicy", pab,
               &PAB::UpdatePrincipalAccessBoundaryPolicy),
      MakeCase(s2, "DeletePrincipalAccessBoundaryPolicy", pab,
               &PAB::DeletePrincipalAccessBoundaryPolicy),
      MakeCase(s2, "ListPrincipalAccessBoundaryPolicies", pab,
               &PAB::ListPrincipalAccessBoundaryPolicies),
      MakeCase(s2, "SearchPrincipalAccessBoundaryPolicyBindings", pab,
               &PAB::SearchPrincipalAccessBoundaryPolicyBindings),
      MakeCase(s3, "CreateAccessPolicy", ap, &AP::CreateAccessPolicy),
      MakeCase(s3, "GetAccessPolicy", ap, &AP::GetAccessPolicy),
      MakeCase(s3, "UpdateAccessPolicy", ap, &AP::UpdateAccessPolicy),
      MakeCase(s3, "DeleteAccessPolicy", ap, &AP::DeleteAccessPolicy),
      MakeCase(s3, "ListAccessPolicies", ap, &AP::ListAccessPolicies),
      MakeCase(s3, "SearchAccessPolicyBindings", ap,
               &AP::SearchAccessPolicyBindings),
  };

  // The cases cover every method of the three services, by full name.
  std::set<std::string> expected;
  // Collects the expected names from the descriptors linked into the binary. A descriptor's full
  // name has dots and no leading slash, so the RPC form has to be put together again here.
  for (auto const& name : {s1, s2, s3}) {
    auto const* s =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
            "wendax.iam.v3." + name);
    // Fatal, because the loop below dereferences the pointer.
    ASSERT_NE(s, nullptr);
    for (int i = 0; i != s->method_count(); ++i) {
      expected.insert("/wendax.iam.v3." + name + "/" + s->method(i)->name());
    }
  }
  std::set<std::string> covered;
  for (auto const& c : cases) covered.insert(c.full_name);
  EXPECT_EQ(covered, expected);
  // The comparison above would still hold if a method vanished from both the descriptors and the
  // cases; the fixed count, three services with six methods each, would not.
  EXPECT_EQ(covered.size(), 18U);

  // A method the server does not know also fails with UNIMPLEMENTED, but
  // is never dispatched under its name; the server's log tells the two
  // apart.
  {
    // A generic stub takes the method name as a string, so it can send a name for which no
    // generated stub method exists. It uses the same channel, so the client log records this call
    // as well.
    grpc::GenericStub generic(channel);
    grpc::ClientContext context;
    // Zero bytes are the valid encoding of a message with no fields set.
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    // Returns at once, and the callback runs later on a gRPC thread. The context, both buffers and
    // the promise must therefore stay alive until the future below is ready.
    generic.UnaryCall(&context, "/wendax.iam.v3.PolicyBindings/Unknown",
                      grpc::StubOptions(), &request, &response,
                      [&done](grpc::Status s) { done.set_value(s); });
    EXPECT_EQ(done.get_future().get().error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_THAT(server.server_log().Take(),
                Not(Contains("/wendax.iam.v3.PolicyBindings/Unknown")));
    // Drops the entry of the unknown call. The loop below expects exactly one entry per call and
    // would fail on its first case otherwise.
    server.client_log().Take();
  }

  for (auto const& c : cases) {
    SCOPED_TRACE(c.full_name);
    auto const result = c.call();
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(result.status.error_message(), "");
    // An untouched response encodes to zero bytes, so this shows that nothing was filled in.
    EXPECT_EQ(result.response_size, 0U);
    EXPECT_THAT(server.client_log().Take(), ElementsAre(c.full_name));
    // The server logs the call before it sends the status, so the entry is present once the
    // blocking call has returned. Since Take() empties both logs, each round starts from nothing,
    // and ElementsAre also catches a call sent or dispatched twice.
    EXPECT_THAT(server.server_log().Take(), ElementsAre(c.full_name));
  }
}

// The same request through the three client forms of one unary method.
template <typename Response>
struct ClientForms {
  std::function<grpc::Status(grpc::ClientContext*, Response*)> blocking;
  // Must return a reader whose call has already started, since CallAllForms() goes straight on to
  // Finish().
  std::function<std::unique_ptr<grpc::ClientAsyncResponseReader<Response>>(
      grpc::ClientContext*, grpc::CompletionQueue*)>
      async;
  // Must run the given function exactly once, after the response is filled: CallAllForms() blocks
  // until then, and a second run would set its promise twice.
  std::function<void(grpc::ClientContext*, Response*,
                     std::function<void(grpc::Status)>)>
      callback;
};

// Runs the forms one after the other, each with its own context and response, and labels each
// response for the caller's traces. The status checks are non-fatal, so a failed form still adds
// an entry and the result has three in all cases.
template <typename Response>
std::vector<std::pair<std::string, Response>> CallAllForms(
    ClientForms<Response> const& forms) {
  std::vector<std::pair<std::string, Response>> results;
  {
    grpc::ClientContext context;
    Response response;
    auto status = forms.blocking(&context, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    results.emplace_back("blocking", std::move(response));
  }
  {
    grpc::CompletionQueue cq;
    grpc::ClientContext context;
    Response response;
    grpc::Status status;
    auto reader = forms.async(&context, &cq);
    // Only the address matters, as a tag that is unique for this queue; the value is not read.
    int tag = 7;
    // Only requests the result. The response and status may not be read until the tag comes back
    // from the queue.
    reader->Finish(&response, &status, &tag);
    void* got_tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&got_tag, &ok));
    EXPECT_EQ(got_tag, &tag);
    // For Finish() this says that the operation completed, not that the RPC succeeded; the status
    // tells that.
    EXPECT_TRUE(ok);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // A completion queue must be shut down and drained before it is destroyed. Next() returns
    // false once the queue is shut down and empty, which ends the loop.
    cq.Shutdown();
    while (cq.Next(&got_tag, &ok)) {
    }
    results.emplace_back("async", std::move(response));
  }
  {
    grpc::ClientContext context;
    Response response;
    std::promise<grpc::Status> done;
    forms.callback(&context, &response,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    // Blocks until the callback has run, which also keeps the context, response and promise in
    // scope for as long as gRPC uses them.
    auto status = done.get_future().get();
    EXPECT_TRUE(status.ok()) << status.error_message();
    results.emplace_back("callback", std::move(response));
  }
  return results;
}

// Echoes the requested name and adds fixed values for an enum and a nested message, so a test can
// see that the request reached the handler and that several kinds of field survive the way back.
class PolicyBindingsImpl : public v3::PolicyBindings::Service {
 public:
  grpc::Status GetPolicyBinding(grpc::ServerContext*,
                                v3::GetPolicyBindingRequest const* request,
                                v3::PolicyBinding* response) override {
    response->set_name(request->name());
    response->set_policy_kind(v3::PolicyBinding::PRINCIPAL_ACCESS_BOUNDARY);
    response->mutable_target()->set_resource("//things/t");
    return grpc::Status::OK;
  }
};

// Answers with an operation whose name and metadata are both derived from the request's parent and
// policy id.
class BoundariesImpl : public v3::PrincipalAccessBoundaryPolicies::Service {
 public:
  grpc::Status CreatePrincipalAccessBoundaryPolicy(
      grpc::ServerContext*,
      v3::CreatePrincipalAccessBoundaryPolicyRequest const* request,
      wendax::longrunning::Operation* response) override {
    response->set_name(request->parent() + "/operations/" +
                       request->principal_access_boundary_policy_id());
    v3::OperationMetadata metadata;
    metadata.set_target(request->parent() +
                        "/principalAccessBoundaryPolicies/" +
                        request->principal_access_boundary_policy_id());
    metadata.set_verb("create");
    // The metadata field is an Any: packing stores the message's type along with its bytes, and
    // the reader needs the same type to unpack it.
    response->mutable_metadata()->PackFrom(metadata);
    return grpc::Status::OK;
  }
};

// Uses all three request fields: the name is copied into each binding, the page size sets how many
// there are, and the token comes back changed.
class AccessPoliciesImpl : public v3::AccessPolicies::Service {
 public:
  grpc::Status SearchAccessPolicyBindings(
      grpc::ServerContext*,
      v3::SearchAccessPolicyBindingsRequest const* request,
      v3::SearchAccessPolicyBindingsResponse* response) override {
    for (int i = 0; i != request->page_size(); ++i) {
      auto* b = response->add_policy_bindings();
      b->set_policy(request->name());
      b->set_policy_kind(v3::PolicyBinding::ACCESS);
    }
    // The added character tells a token made by the handler from one merely echoed: "t" becomes
    // "t+".
    response->set_next_page_token(request->page_token() + "+");
    return grpc::Status::OK;
  }
};

// GoogleTest builds a new fixture for each test, so every test has its own services, server and
// port.
class IamV3GrpcRoundTrip : public ::testing::Test {
 protected:
  IamV3GrpcRoundTrip() : server_({&bindings_, &boundaries_, &policies_}) {}

  PolicyBindingsImpl bindings_;
  BoundariesImpl boundaries_;
  AccessPoliciesImpl policies_;
  // Has to stay below the services: they must exist when the constructor registers them, and the
  // server must be gone before they are destroyed.
  LoopbackServer server_;
};

TEST_F(IamV3GrpcRoundTrip, PolicyBindingsGet) {
  ASSERT_TRUE(server_.ok());
  auto stub = v3::PolicyBindings::NewStub(server_.Channel());
  v3::GetPolicyBindingRequest request;
  request.set_name("folders/f/locations/global/policyBindings/b");
  // The lambdas capture the stub and request by reference, which is fine because CallAllForms()
  // returns only after all three calls have ended. The callback form takes the request by pointer.
  ClientForms<v3::PolicyBinding> forms{
      [&](grpc::ClientContext* c, v3::PolicyBinding* r) {
        return stub->GetPolicyBinding(c, request, r);
      },
      [&](grpc::ClientContext* c, grpc::CompletionQueue* cq) {
        return stub->AsyncGetPolicyBinding(c, request, cq);
      },
      [&](grpc::ClientContext* c, v3::PolicyBinding* r,
          std::function<void(grpc::Status)> done) {
        stub->async()->GetPolicyBinding(c, &request, r, std::move(done));
      }};
  auto const results = CallAllForms(forms);
  ASSERT_EQ(results.size(), 3U);
  for (auto const& r : results) {
    SCOPED_TRACE(r.first);
    EXPECT_EQ(r.second.name(), request.name());
    EXPECT_EQ(r.second.policy_kind(),
              v3::PolicyBinding::PRINCIPAL_ACCESS_BOUNDARY);
    EXPECT_EQ(r.second.target().resource(), "//things/t");
  }
  // Handlers that are not overridden still answer UNIMPLEMENTED.
  grpc::ClientContext context;
  wendax::longrunning::Operation op;
  // Needs a context of its own, as those used above are spent. The braces stand for an empty
  // request.
  EXPECT_EQ(stub->DeletePolicyBinding(&context, {}, &op).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(IamV3GrpcRoundTrip, PrincipalAccessBoundaryPoliciesCreate) {
  ASSERT_TRUE(server_.ok());
  auto stub = v3::PrincipalAccessBoundaryPolicies::NewStub(server_.Channel());
  v3::CreatePrincipalAccessBoundaryPolicyRequest request;
  request.set_parent("organizations/o/locations/global");
  request.set_principal_access_boundary_policy_id("p1");
  // The handler does not read this field; it only makes the request carry a nested message.
  request.mutable_principal_access_boundary_policy()->set_display_name("p");
  using Operation = wendax::longrunning::Operation;
  ClientForms<Operation> forms{
      [&](grpc::ClientContext* c, Operation* r) {
        return stub->CreatePrincipalAccessBoundaryPolicy(c, request, r);
      },
      [&](grpc::ClientContext* c, grpc::CompletionQueue* cq) {
        // The prepared form leaves the start to the caller.
        auto reader = stub->PrepareAsyncCreatePrincipalAccessBoundaryPolicy(
            c, request, cq);
        // The other tests' Async methods start the call themselves. Without this line Finish()
        // would be invoked on a call that never began.
        reader->StartCall();
        return reader;
      },
      [&](grpc::ClientContext* c, Operation* r,
          std::function<void(grpc::Status)> done) {
        stub->async()->CreatePrincipalAccessBoundaryPolicy(c, &request, r,
                                                           std::move(done));
      }};
  for (auto const& r : CallAllForms(forms)) {
    SCOPED_TRACE(r.first);
    EXPECT_EQ(r.second.name(),
              "organizations/o/locations/global/operations/p1");
    v3::OperationMetadata metadata;
    // Fails if the packed type is not OperationMetadata. It is fatal because the checks below
    // would then only compare empty fields.
    ASSERT_TRUE(r.second.metadata().UnpackTo(&metadata));
    EXPECT_EQ(metadata.target(),
              "organizations/o/locations/global/"
              "principalAccessBoundaryPolicies/p1");
    EXPECT_EQ(metadata.verb(), "create");
  }
}

TEST_F(IamV3GrpcRoundTrip, AccessPoliciesSearch) {
  ASSERT_TRUE(server_.ok());
  auto stub = v3::AccessPolicies::NewStub(server_.Channel());
  v3::SearchAccessPolicyBindingsRequest request;
  request.set_name("projects/p/locations/global/accessPolicies/a");
  // The handler returns as many bindings as this asks for, so the size check below expects 3.
  request.set_page_size(3);
  request.set_page_token("t");
  using Response = v3::SearchAccessPolicyBindingsResponse;
  ClientForms<Response> forms{
      [&](grpc::ClientContext* c, Response* r) {
        return stub->SearchAccessPolicyBindings(c, request, r);
      },
      [&](grpc::ClientContext* c, grpc::CompletionQueue* cq) {
        return stub->AsyncSearchAccessPolicyBindings(c, request, cq);
      },
      [&](grpc::ClientContext* c, Response* r,
          std::function<void(grpc::Status)> done) {
        stub->async()->SearchAccessPolicyBindings(c, &request, r,
                                                  std::move(done));
      }};
  for (auto const& r : CallAllForms(forms)) {
    SCOPED_TRACE(r.first);
    // Fatal, since with an empty list the loop below would check nothing.
    ASSERT_EQ(r.second.policy_bindings_size(), 3);
    for (auto const& b : r.second.policy_bindings()) {
      EXPECT_EQ(b.policy(), request.name());
      EXPECT_EQ(b.policy_kind(), v3::PolicyBinding::ACCESS);
    }
    EXPECT_EQ(r.second.next_page_token(), "t+");
  }
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax
