/*
 * Starts dev_core on loopback and learns its addresses from its own output. Both listeners get
 * port 0, so the system picks free ports, and the "listening" line that names them is parsed into
 * a DevCore.
 */
#include "testkit/dev_core.hpp"

#include <regex>
#include <string_view>

namespace testkit {

using driversdk::Fail;
using driversdk::Result;

namespace {

constexpr std::string_view kListening = "dev_core listening ";

// What dev_core wrote, for a failure message.
std::string outputOf(const ChildProcess& core) {
  std::string text;
  for (const OutputLine& line : core.Lines()) text += line.text + "\n";
  text += core.Stderr();
  if (!core.LogPath().empty()) text += "(its log: " + core.LogPath() + ")";
  return text;
}

}  // namespace

Result<DevCore> StartDevCore(Command command, std::chrono::milliseconds timeout) {
  command.args.insert(command.args.begin(),
                      {"--grpc-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0"});
  auto process = ChildProcess::Start(std::move(command));
  if (!process) return Fail(process.error());
  const auto line =
      process->WaitForLine([](const std::string& l) { return l.starts_with(kListening); }, timeout);
  if (!line) {
    // Read before Kill, which would make it false. Kill also waits for the rest of the output, so
    // the message has it whole.
    const bool running = process->Running();
    process->Kill();
    return Fail(std::string("dev_core did not report its ports") +
                (running ? " in time" : ": it ended") + "; its output:\n" + outputOf(*process));
  }
  static const std::regex kPorts(
      R"(^dev_core listening grpc=(127\.0\.0\.1:(\d+)) http=(127\.0\.0\.1:(\d+))( tls)?$)");
  std::smatch m;
  if (!std::regex_match(line->text, m, kPorts)) {
    process->Kill();
    return Fail("unexpected dev_core line: " + line->text);
  }
  DevCore core;
  core.process = std::move(*process);
  core.grpcAddr = m[1];
  core.grpcPort = std::stoi(m[2]);
  // The optional " tls" at the end of the line decides the scheme; m[3] is the host with its port,
  // m[4] the port alone.
  core.httpBase = (m[5].matched ? "https://" : "http://") + m[3].str();
  core.httpPort = std::stoi(m[4]);
  return core;
}

}  // namespace testkit
