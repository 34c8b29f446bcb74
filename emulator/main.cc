// wendax-emulator: runs the emulator until SIGINT or SIGTERM, then prints
// what it received.
#include <signal.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#include "emulator/emulator.h"
#include "emulator/flags.h"

namespace {

namespace em = ::wendax::cloud::emulator;

// Runs the emulator as a command-line program. main() parses the flags, blocks the signals it
// handles, starts the emulator, prints its endpoints and optionally writes the application's
// environment to a file through WriteEnvFile(). It then sits in a sigwait() loop in which SIGUSR1
// prints a summary, while SIGINT or SIGTERM leads to shutdown and a last summary. The exit status
// is 2 for a bad command line, 1 when the start or the environment file fails, and 0 otherwise.
bool WriteEnvFile(std::string const& path, em::Emulator const& emulator) {
  // Written beside the target and renamed, so that a reader polling for the
  // file never sees half of it.
  auto const tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (auto const& kv : emulator.ApplicationEnvironment()) {
      out << kv.first << "=" << kv.second << "\n";
    }
    // A stream keeps its error state, so this one check also catches a failed open or an earlier
    // failed write. The enclosing block closes the file before it is renamed.
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  auto cl =
      em::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl) {
    std::cerr << "wendax-emulator: " << cl.status().message() << "\n";
    return 2;
  }
  if (cl->help) {
    std::cout << em::Usage();
    return 0;
  }

  // The signals are taken by sigwait() below; blocking them before any server
  // thread starts keeps them away from those threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto emulator = em::Emulator::Start(cl->config);
  if (!emulator) {
    std::cerr << "wendax-emulator: " << emulator.status().message() << "\n";
    return 1;
  }
  auto& e = **emulator;
  std::cout << "wendax-emulator: hosting " << em::ToString(e.hosting())
            << ", project " << cl->config.project_id << "\n"
            << "  tracing and monitoring (gRPC)  " << e.grpc_endpoint() << "\n"
            << "  metadata server (HTTP)         " << e.metadata_host() << "\n";
  auto const& config = cl->config;
  if (config.tls) {
    std::cout << "  TLS certificate                " << e.certificate_file()
              << " (" << e.certificate_origin() << ")\n";
  }
  if (config.require_auth) {
    std::cout << "  access tokens required, valid  "
              << config.token_lifetime.count() << " s\n";
  }
  if (!config.key_file_path.empty()) {
    std::cout << "  service-account key file       " << config.key_file_path
              << " (for WENDAX_APPLICATION_CREDENTIALS)\n";
  }
  std::cout << "Point an application at it with:\n";
  for (auto const& kv : e.ApplicationEnvironment()) {
    std::cout << "  export " << kv.first << "=" << kv.second << "\n";
  }
  std::cout << "Summary: kill -USR1 " << getpid() << ", or GET http://"
            << e.metadata_host() << "/emulator/summary; stop with Ctrl-C.\n"
            << std::flush;
  // Written only once the emulator runs, since the endpoints may depend on ports chosen at the
  // start; the file's appearance thus also tells a waiting script that it can connect.
  if (!cl->env_file.empty() && !WriteEnvFile(cl->env_file, e)) {
    std::cerr << "wendax-emulator: cannot write " << cl->env_file << "\n";
    return 1;
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) break;
    if (sig != SIGUSR1) break;
    std::cout << "\n" << e.Summary() << std::flush;
  }
  // The last summary is read after Shutdown(), so what was recorded has to stay readable until the
  // emulator is destroyed.
  e.Shutdown();
  std::cout << "\n" << e.Summary() << std::flush;
  return 0;
}
