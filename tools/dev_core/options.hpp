// The command line of dev_core.
//
//   dev_core [--grpc-addr HOST:PORT] [--http-addr HOST:PORT] [--history N]
//            [--state FILE] [--tls-cert FILE --tls-key FILE]
//
// A flag takes one or two dashes and its value in the next argument or after
// "=". Port 0 asks the system for a free port.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "driversdk/error.hpp"

namespace devcore {

struct ListenAddress {
  std::string host;  // without brackets, also for IPv6
  int port = 0;

  // "host:port", with brackets around an IPv6 host.
  std::string Text() const;
  std::string WithPort(int actual_port) const;
};

struct Options {
  ListenAddress grpc{"127.0.0.1", 50051};
  ListenAddress http{"127.0.0.1", 8090};
  // How many entries the bus keeps, and the journal per device and metric.
  std::size_t history = 1000;
  // Where devices and the bus's ids are kept across restarts; empty: nowhere.
  std::string state_path;
  // Both set: the HTTP interface and the page are served over https.
  std::string tls_cert;
  std::string tls_key;
  bool help = false;
};

inline constexpr std::string_view kUsage =
    "Usage: dev_core [--grpc-addr HOST:PORT] [--http-addr HOST:PORT] [--history N]\n"
    "                [--state FILE] [--tls-cert FILE --tls-key FILE]\n"
    "  --grpc-addr  address of core.v1.CoreService (default 127.0.0.1:50051)\n"
    "  --http-addr  address of the HTTP interface and the page (default 127.0.0.1:8090)\n"
    "  --history    messages kept on the bus, and entries kept per device and\n"
    "               metric in the journal (default 1000)\n"
    "  --state      keep devices and bus ids in FILE across restarts (default: none)\n"
    "  --tls-cert   PEM certificate (chain) to serve the HTTP address over https\n"
    "  --tls-key    PEM private key of that certificate (both or neither)\n"
    "A port of 0 picks a free port; the chosen ports are printed at start.\n";

// `args` excludes the program name.
[[nodiscard]] driversdk::Result<Options> ParseOptions(std::span<const std::string_view> args);

// "host:port" or "[v6host]:port"; an "http://" prefix and a trailing "/" are
// accepted so that a core HTTP address can be pasted as it is.
[[nodiscard]] driversdk::Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace devcore
