// The driver's version is the package's: what Version() returns is the
// upstream part of the newest debian/changelog entry as dpkg reads it, and
// the manual page names the same version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "driver/driver.hpp"
#include "testkit/child_process.hpp"

namespace driver {
namespace {

using std::chrono::seconds;

const std::string kSourceDir = LDD_SOURCE_DIR;

// dpkg's reading of a package version: [epoch:]upstream[-revision].
std::string UpstreamPart(std::string version) {
  if (auto colon = version.find(':'); colon != std::string::npos) version.erase(0, colon + 1);
  if (auto dash = version.rfind('-'); dash != std::string::npos) version.erase(dash);
  return version;
}

// The Version field of the newest changelog entry, from dpkg-parsechangelog.
std::optional<std::string> ChangelogVersion() {
  auto child = testkit::ChildProcess::Start({
      .path = "/usr/bin/dpkg-parsechangelog",
      .args = {"-l", kSourceDir + "/debian/changelog", "-S", "Version"},
  });
  if (!child) return std::nullopt;
  auto status = child->WaitExit(seconds(30));
  auto lines = child->Lines();
  if (!status || status->code != 0 || lines.size() != 1) {
    ADD_FAILURE() << "dpkg-parsechangelog: " << (status ? status->Text() : "no exit")
                  << ", stderr: " << child->Stderr();
    return std::nullopt;
  }
  return lines[0].text;
}

TEST(DriverVersion, UpstreamPartOfAPackageVersion) {
  struct Case {
    std::string version, upstream;
  };
  for (const auto& [version, upstream] :
       {Case{"1.0.0", "1.0.0"}, Case{"1.2.3-1", "1.2.3"}, Case{"2:1.2.3~rc1-0.1", "1.2.3~rc1"},
        Case{"1.2-3-4", "1.2-3"}}) {
    EXPECT_EQ(UpstreamPart(version), upstream) << version;
  }
}

TEST(DriverVersion, IsTheChangelogsAndTheManualPagesVersion) {
  const auto changelog = ChangelogVersion();
  ASSERT_TRUE(changelog.has_value());
  LightDimmerDriver d("version-test", nullptr);
  EXPECT_EQ(d.Version(), UpstreamPart(*changelog));
  EXPECT_THAT(d.Version(), ::testing::MatchesRegex("[0-9]+(\\.[0-9]+)*.*"));

  // .TH LIGHT_DIMMER_DRIVER 1 "<date>" "light_dimmer_driver <version>" "..."
  std::ifstream page(kSourceDir + "/packaging/light_dimmer_driver.1");
  ASSERT_TRUE(page.is_open());
  std::string line;
  std::smatch m;
  const std::regex th(R"re(^\.TH \S+ 1 "[^"]*" "light_dimmer_driver ([^"]+)")re");
  bool found = false;
  while (!found && std::getline(page, line)) found = std::regex_search(line, m, th);
  ASSERT_TRUE(found) << "no .TH line naming light_dimmer_driver's version";
  EXPECT_EQ(m[1].str(), d.Version());
}

}  // namespace
}  // namespace driver
