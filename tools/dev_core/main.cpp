// dev_core: the stand-in controller core. Serves core.v1.CoreService over
// gRPC and the device lookup, the driver-message bus and a web page over
// HTTP, prints the addresses it listens on as one line, and stops on SIGINT
// or SIGTERM.
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "core.hpp"
#include "core_service.hpp"
#include "http_api.hpp"
#include "options.hpp"
#include "state_keeper.hpp"

namespace {

// Blocks SIGINT and SIGTERM for the whole process (threads started later
// inherit the mask) so that main alone takes them, with sigwait.
sigset_t takeStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A shell that starts a background job sets these to "ignore", and an
  // ignored signal never reaches sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Every connection takes a descriptor, and a house of drivers keeps two
// open each: the soft limit (often 1024) goes up to the hard limit.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = devcore::ParseOptions(args);
  if (!opts) {
    std::cerr << "dev_core: " << opts.error().message() << "\n" << devcore::kUsage;
    return 2;
  }
  if (opts->help) {
    std::cout << devcore::kUsage;
    return 0;
  }

  const sigset_t stopSignals = takeStopSignals();
  // A client that goes away while its reply is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  raiseDescriptorLimit();
  devcore::DevCore core(opts->history);
  std::unique_ptr<devcore::StateKeeper> state;
  if (!opts->state_path.empty()) {
    auto opened = devcore::StateKeeper::Open(opts->state_path, core);
    if (!opened) {
      std::cerr << "dev_core: " << opened.error().message() << "\n";
      return 2;
    }
    state = std::move(*opened);
    std::cout << "dev_core " << state->Summary() << std::endl;
  }

  devcore::CoreServiceImpl service(core);
  grpc::ServerBuilder builder;
  int grpcPort = 0;
  builder.AddListeningPort(opts->grpc.Text(), grpc::InsecureServerCredentials(), &grpcPort);
  // Without this a second dev_core could share the port and split the calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer || grpcPort == 0) {
    std::cerr << "dev_core: cannot listen for gRPC on " << opts->grpc.Text() << "\n";
    return 2;
  }

  std::optional<devcore::http::TlsFiles> tls;
  if (!opts->tls_cert.empty()) tls = devcore::http::TlsFiles{opts->tls_cert, opts->tls_key};
  auto http = devcore::http::Server::Listen(opts->http.host, opts->http.port,
                                            devcore::MakeHttpApi(core), devcore::kHttpThreads, tls);
  if (!http) {
    std::cerr << "dev_core: cannot listen for HTTP on " << opts->http.Text() << ": "
              << http.error().message() << "\n";
    grpcServer->Shutdown();
    return 2;
  }
  (*http)->Start();
  const int httpPort = (*http)->port();

  std::cout << "dev_core listening grpc=" << opts->grpc.WithPort(grpcPort)
            << " http=" << opts->http.WithPort(httpPort) << (tls ? " tls" : "") << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);

  // Held long polls answer first, then the HTTP server writes those replies
  // and closes its connections.
  core.Close();
  (*http)->Stop(std::chrono::seconds(2));
  grpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  if (state) {
    if (auto ok = state->Close(); !ok) {
      std::cerr << "dev_core: " << ok.error().message() << "\n";
      return 1;
    }
  }
  std::cout << "dev_core stopped" << std::endl;
  return 0;
}
