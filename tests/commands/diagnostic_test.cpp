// collect_system_diagnostic against a fixture tree and on this machine.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "commands/harness.hpp"
#include "commands/system_diagnostic.hpp"

namespace vorn::testing {
namespace {

using commands::Json;

// Checks the system diagnostic against a small imitation of /etc, /proc and /sys written to a
// temporary directory, so that exact values can be compared. The fixture writes the tree before
// each of its tests, and sources() points the collector at it. Tests either collect the whole
// report or pass their own input straight to the battery and GPU helpers. The last test runs the
// real command through the harness, where hardware values can be checked by type and lower bound
// alone.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The first "BAT" entry as this directory lists it.
std::string first_battery(const fs::path& dir) {
  // Entries come in the file system's order, not sorted, so the test has to ask the same directory
  // which battery comes first.
  DIR* d = opendir(dir.c_str());
  std::string name;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name).starts_with("BAT")) {
      // Copied into the string before closedir, because the entry belongs to the directory stream.
      name = e->d_name;
      break;
    }
  }
  closedir(d);
  return name;
}

// Keys are taken in iteration order, so comparing the result with a list checks the order of the
// members as well as their names.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class FixtureRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& r = dir_.path();
    put(r / "etc/os-release", "NAME=\"Fixture Linux\"\nVERSION_ID=\"12\"\nID=fixture\n");
    put(r / "proc/sys/kernel/osrelease", "6.1.0-fixture\n");
    put(r / "proc/sys/kernel/hostname", "fixture-host\n");
    put(r / "proc/uptime", "12345.67 999.00\n");
    // Both processors share physical id 0 and core id 0, which makes one physical core and two
    // logical ones. The expected frequency is that of the first, with 2999.998 cut to 2999, not
    // rounded.
    put(r / "proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Fixture CPU @ 3.00GHz\ncpu MHz\t\t: 2999.998\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Fixture CPU @ 3.00GHz\ncpu MHz\t\t: 1200.000\nphysical id\t: 0\ncore id\t\t: 0\n\n");
    put(r / "proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0 0 0\n");
    // Values are in units of 1024 bytes: 1000 kB gives 1024000. Used memory is total less
    // MemAvailable, (1000 - 400) * 1024 = 614400; MemFree would give 921600. Swap used is (50 -
    // 20) * 1024 = 30720.
    put(r / "proc/meminfo", "MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable:  400 kB\nSwapTotal: 50 kB\nSwapFree: 20 kB\n");
    // One disk should remain of these three: proc has no device behind it, and \040 is the mount
    // table's escape for a space, so the last mount point reads "/no such".
    put(r / "proc/mounts", "proc /proc proc rw 0 0\n/dev/fixture0 / ext4 rw 0 0\n/dev/fixture1 /no\\040such ext4 rw 0 0\n");
    put(r / "sys/class/block/fixture0/removable", "1\n");
    fs::path ps = r / "sys/class/power_supply";
    put(ps / "AC/online", "1\n");
    // The two batteries differ in level and status, so the report reveals which of them was
    // picked.
    put(ps / "BAT1/capacity", "40\n");
    put(ps / "BAT1/status", "Discharging\n");
    put(ps / "BAT1/energy_now", "30000000\n");
    put(ps / "BAT1/power_now", "0\n");
    put(ps / "BAT0/capacity", "87.5\n");
    put(ps / "BAT0/status", "Full\n");
    put(ps / "BAT0/energy_now", "30000000\n");
    put(ps / "BAT0/power_now", "0\n");
  }
  [[nodiscard]] commands::DiagnosticSources sources() const {
    commands::DiagnosticSources s;
    s.root = dir_.path();
    // A path that does not exist keeps the host's own graphics cards out of the report.
    s.lspci = (dir_.path() / "no-such-lspci").string();
    // The counters are in a plain file that does not change, so a longer gap between the samples
    // would add nothing but time.
    s.cpu_sample = std::chrono::milliseconds(1);
    s.app_version = "1.5.3";
    return s;
  }
  TempDir dir_;
};

TEST_F(FixtureRoot, AssemblesEveryMember) {
  Json d = commands::collect_system_diagnostic_from(sources());
  EXPECT_EQ(keys(d), (std::vector<std::string>{"hostname", "appVersion", "frameworkVersion", "buildTarget",
                                                "uptimeSeconds", "os", "cpu", "memory", "gpus", "disks",
                                                "battery"}));
  EXPECT_EQ(d["hostname"], "fixture-host");
  EXPECT_EQ(d["appVersion"], "1.5.3");
  EXPECT_EQ(d["buildTarget"], "x86_64-unknown-linux-gnu");
  // The fraction of 12345.67 is dropped.
  EXPECT_EQ(d["uptimeSeconds"], 12345);
  EXPECT_EQ(d["os"].dump(), R"({"name":"Fixture Linux","version":"12","kernelVersion":"6.1.0-fixture","arch":"x86_64"})");
  const Json& cpu = d["cpu"];
  EXPECT_EQ(keys(cpu), (std::vector<std::string>{"brand", "physicalCores", "logicalCores", "frequencyMhz", "usagePercent"}));
  EXPECT_EQ(cpu["brand"], "Fixture CPU @ 3.00GHz");
  EXPECT_EQ(cpu["physicalCores"], 1);
  EXPECT_EQ(cpu["logicalCores"], 2);
  EXPECT_EQ(cpu["frequencyMhz"], 2999);
  EXPECT_EQ(cpu["usagePercent"], 0.0);  // the fixture's counters do not move
  // Comparing the dumped text also fixes the member order and the number form: byte counts are
  // floating point, hence the ".0".
  EXPECT_EQ(d["memory"].dump(),
            R"({"totalBytes":1024000.0,"availableBytes":409600.0,"usedBytes":614400.0,"swapTotalBytes":51200.0,"swapUsedBytes":30720.0})");
  EXPECT_EQ(d["gpus"], Json::array());  // no lspci
  ASSERT_EQ(d["disks"].size(), 1u);     // the mount whose directory is missing is left out
  const Json& disk = d["disks"][0];
  EXPECT_EQ(keys(disk), (std::vector<std::string>{"name", "mountPoint", "totalBytes", "availableBytes", "fileSystem", "isRemovable"}));
  EXPECT_EQ(disk["name"], "/dev/fixture0");
  EXPECT_EQ(disk["mountPoint"], "/");
  EXPECT_EQ(disk["fileSystem"], "ext4");
  EXPECT_EQ(disk["isRemovable"], true);
  EXPECT_GT(disk["totalBytes"].get<double>(), 0.0);

  // Two batteries: the first the directory yields; power 0 gives no time.
  std::string first = first_battery(dir_.path() / "sys/class/power_supply");
  const Json& b = d["battery"];
  ASSERT_TRUE(b.is_object());
  // Either battery may come first, depending on the file system, so both outcomes are spelled out.
  // "Full" counts as charging.
  if (first == "BAT0") {
    EXPECT_EQ(b.dump(), R"({"levelPercent":87.5,"charging":true,"timeToEmptyMinutes":null})");
  } else {
    ASSERT_EQ(first, "BAT1");
    EXPECT_EQ(b.dump(), R"({"levelPercent":40.0,"charging":false,"timeToEmptyMinutes":null})");
  }
}

TEST_F(FixtureRoot, BatteryRules) {
  fs::path ps = dir_.path() / "single";
  put(ps / "BAT0/capacity", "33.3\n");
  put(ps / "BAT0/status", "Charging\n");
  put(ps / "BAT0/energy_now", "30000000\n");
  put(ps / "BAT0/power_now", "15000000\n");
  // 30000000 of energy at 15000000 of power lasts 2 hours, so 120 minutes. The time is given even
  // while the status is "Charging".
  EXPECT_EQ(commands::battery_diagnostic(ps).dump(), R"({"levelPercent":33.3,"charging":true,"timeToEmptyMinutes":120})");
  fs::remove(ps / "BAT0/power_now");
  EXPECT_EQ(commands::battery_diagnostic(ps)["timeToEmptyMinutes"], nullptr);
  // This status contains the word "charging", so a search for that word in any case would wrongly
  // report true.
  put(ps / "BAT0/status", "Not charging\n");
  EXPECT_EQ(commands::battery_diagnostic(ps)["charging"], false);
  put(ps / "BAT0/capacity", "full\n");  // does not parse
  // Without a usable capacity the whole battery is null, not just its level, although the status
  // file is still there.
  EXPECT_TRUE(commands::battery_diagnostic(ps).is_null());
  fs::remove(ps / "BAT0/capacity");
  EXPECT_TRUE(commands::battery_diagnostic(ps).is_null());
  EXPECT_TRUE(commands::battery_diagnostic(dir_.path() / "no-such-dir").is_null());
  // The directory exists but has no entry starting with BAT, which gives the same null as a
  // missing directory.
  fs::create_directories(dir_.path() / "ac-only/AC");
  EXPECT_TRUE(commands::battery_diagnostic(dir_.path() / "ac-only").is_null());
}

TEST(SystemDiagnostic, GpuLinesFromPciListing) {
  std::string out =
      "00:00.0 \"Host bridge [0600]\" \"Intel\" \"Device\"\n"
      "00:02.0 \"VGA compatible controller [0300]\" \"Intel Corporation [8086]\" \"UHD [9bc4]\"\n"
      "01:00.0 \"3D controller [0302]\" \"NVIDIA [10de]\" \"GP107M [1c8d]\"\n";
  Json g = commands::gpus_from_lspci_output(out);
  // The host bridge is dropped; the VGA and the 3D controller stay in listing order, each with its
  // full line as the name.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].dump(),
            R"({"name":"00:02.0 \"VGA compatible controller [0300]\" \"Intel Corporation [8086]\" \"UHD [9bc4]\"","vendor":null,"driverVersion":null,"vramBytes":null})");
  EXPECT_EQ(g[1]["name"], "01:00.0 \"3D controller [0302]\" \"NVIDIA [10de]\" \"GP107M [1c8d]\"");
}

TEST_F(FixtureRoot, HungPciListingIsKilledAtItsLimit) {
  fs::path fake = dir_.path() / "slow-lspci";
  // The script prints a valid VGA line before it hangs, so an empty list shows that output from a
  // killed listing is discarded. With exec, sleep takes over the shell's process, and killing that
  // one process leaves no child holding the output open.
  put(fake, "#!/bin/sh\necho '00:02.0 \"VGA compatible controller [0300]\"'\nexec sleep 60\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto s = sources();
  s.lspci = fake.string();
  s.lspci_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  Json d = commands::collect_system_diagnostic_from(s);
  EXPECT_EQ(d["gpus"], Json::array());
  // The bound lies far above the 300 ms limit, to allow for a slow machine, and well below the 60
  // s sleep, so waiting for the script to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(SystemDiagnostic, ShapeOnThisMachine) {
  TempDir dir;
  Harness h(dir.path());
  auto r = h.call("collect_system_diagnostic");
  ASSERT_TRUE(r.ok);
  const auto& d = r.value;
  EXPECT_TRUE(d["os"]["name"].is_string());
  EXPECT_EQ(d["os"]["arch"], "x86_64");
  EXPECT_TRUE(d["cpu"]["logicalCores"].is_number_unsigned());
  EXPECT_GE(d["cpu"]["logicalCores"].get<unsigned>(), 1u);
  EXPECT_TRUE(d["cpu"]["brand"].is_string());
  EXPECT_TRUE(d["cpu"]["usagePercent"].is_number());
  EXPECT_GT(d["memory"]["totalBytes"].get<double>(), 0.0);
  EXPECT_TRUE(d["gpus"].is_array());
  EXPECT_TRUE(d["disks"].is_array());
  // A machine without a battery reports null, so both forms are accepted.
  EXPECT_TRUE(d["battery"].is_null() || d["battery"].is_object());
  EXPECT_TRUE(d["uptimeSeconds"].is_number_unsigned());
  // This version comes from the context the harness builds, so it is the same on any machine.
  EXPECT_EQ(d["appVersion"], "1.5.3");
}

}  // namespace
}  // namespace vorn::testing
