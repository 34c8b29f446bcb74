// A platform project, named by its id.
#ifndef WENDAX_CLOUD_PROJECT_H_
#define WENDAX_CLOUD_PROJECT_H_

#include <iosfwd>
#include <string>
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN

class Project {
 public:
  explicit Project(std::string project_id)
      : project_id_(std::move(project_id)) {}

  std::string const& project_id() const { return project_id_; }
  // "projects/" followed by the project id.
  std::string FullName() const { return "projects/" + project_id_; }

  friend bool operator==(Project const& a, Project const& b) {
    return a.project_id_ == b.project_id_;
  }
  friend bool operator!=(Project const& a, Project const& b) {
    return !(a == b);
  }

 private:
  std::string project_id_;
};

std::ostream& operator<<(std::ostream& os, Project const& p);

WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_PROJECT_H_
