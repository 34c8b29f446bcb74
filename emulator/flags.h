// The command line of the wendax-emulator program.
#ifndef WENDAX_CLOUD_EMULATOR_FLAGS_H_
#define WENDAX_CLOUD_EMULATOR_FLAGS_H_

#include <string>
#include <vector>
#include "emulator/emulator.h"
#include "wendax/cloud/status_or.h"
#include "wendax/cloud/version.h"

namespace wendax {
namespace cloud {
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace emulator {

struct CommandLine {
  EmulatorConfig config;
  // Where to write the application's environment (KEY=VALUE lines) once the
  // emulator listens; empty: nowhere.
  std::string env_file;
  bool help = false;
};

// Parses the arguments that follow the program name. Flags take the form
// --name=value or --name value; see Usage().
StatusOr<CommandLine> ParseCommandLine(std::vector<std::string> const& args);

std::string Usage();

}  // namespace emulator
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

#endif  // WENDAX_CLOUD_EMULATOR_FLAGS_H_
