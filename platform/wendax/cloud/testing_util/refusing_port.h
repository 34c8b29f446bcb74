// A loopback port on which nothing listens, for tests of what a client does
// when its connection is refused. The socket stays bound (but not listening)
// while the object lives, so no other program can take the port meanwhile.
//
//   RefusingPort port;
//   auto client = MakeClient("http://" + port.endpoint());
#ifndef WENDAX_CLOUD_TESTING_UTIL_REFUSING_PORT_H_
#define WENDAX_CLOUD_TESTING_UTIL_REFUSING_PORT_H_

#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace testing_util {

class RefusingPort {
 public:
  // Throws std::runtime_error when no port can be bound.
  RefusingPort();
  ~RefusingPort();
  RefusingPort(RefusingPort const&) = delete;
  RefusingPort& operator=(RefusingPort const&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string endpoint() const;

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace testing_util
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_TESTING_UTIL_REFUSING_PORT_H_
