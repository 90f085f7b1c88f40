/*
 * Turns the command line into an Options value, or into one error for the caller to print.
 * ParseOptions walks the arguments from left to right, splits each flag into name and value, and
 * hands the value to parseHistory or ParseListenAddress where it needs checking. The first bad
 * argument ends the parse, and a flag given twice keeps its last value. ListenAddress does the
 * reverse of the address parser and puts back the brackets that were taken off.
 */
#include "options.hpp"

#include <charconv>

namespace devcore {

using driversdk::Fail;
using driversdk::Result;

std::string ListenAddress::Text() const { return WithPort(port); }

// Takes the port as an argument because `port` may be 0 while the system has chosen a real one. A
// colon in the host can only mean IPv6: "::1" with 8090 gives "[::1]:8090".
std::string ListenAddress::WithPort(int actual_port) const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(actual_port);
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const std::string original(text);
  if (text.starts_with("http://")) text.remove_prefix(7);
  if (text.ends_with("/")) text.remove_suffix(1);
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:8090" gives "[::1]"
  // and "8090". A bare "::1" gives the host ":", which is refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("address " + original + " has no port (want HOST:PORT)");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("address " + original + ": write an IPv6 host in brackets, as [::1]:8090");
  }
  if (host.empty()) return Fail("address " + original + " has no host");
  int port = -1;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only the
  // `end` check refuses it. It also accepts a minus sign, hence the test for negative ports.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return Fail("address " + original + ": port must be a number from 0 to 65535");
  }
  return ListenAddress{std::string(host), port};
}

namespace {

Result<std::size_t> parseHistory(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0 ||
      n > 1'000'000) {
    return Fail("--history must be a whole number from 1 to 1000000, not \"" + std::string(text) +
                "\"");
  }
  return n;
}

}  // namespace

Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with('-') || arg == "-" || arg == "--") {
      return Fail("unexpected argument \"" + std::string(arg) + "\"");
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg;
    std::string value;
    bool has_value = false;
    // The first "=" splits, so a value may hold more of them: "--state=a=b" gives "a=b".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
      has_value = true;
    }
    if (name == "h" || name == "help") {
      // The loop goes on, so a bad argument after the help flag is still an error.
      opts.help = true;
      continue;
    }
    // Checked before a value is taken, so that an unknown last flag is called unknown and not
    // short of a value.
    if (name != "grpc-addr" && name != "http-addr" && name != "history" && name != "state" &&
        name != "tls-cert" && name != "tls-key") {
      return Fail("unknown flag -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 == args.size()) return Fail("flag -" + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps the loop from reading it as a flag.
      value = std::string(args[++i]);
    }
    if (name == "state") {
      if (value.empty()) return Fail(std::string("-state needs a file name"));
      opts.state_path = value;
      continue;
    }
    if (name == "tls-cert" || name == "tls-key") {
      if (value.empty()) return Fail("-" + std::string(name) + " needs a file");
      (name == "tls-cert" ? opts.tls_cert : opts.tls_key) = value;
      continue;
    }
    if (name == "history") {
      auto n = parseHistory(value);
      if (!n) return Fail(n.error());
      opts.history = *n;
      continue;
    }
    // Only the two address flags get this far.
    auto addr = ParseListenAddress(value);
    if (!addr) return Fail(driversdk::Error::Wrap("-" + std::string(name) + ": ", addr.error()));
    (name == "grpc-addr" ? opts.grpc : opts.http) = *addr;
  }
  // Waits for the end of the loop because the two flags may come in either order. Empty means not
  // given, as empty values were refused above.
  if (opts.tls_cert.empty() != opts.tls_key.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  return opts;
}

}  // namespace devcore
