/*
 * Checks how serial ports are found and how port names become addresses, against a made-up machine
 * instead of the real one. The fixture builds small `dev` and `sys` trees in a temporary
 * directory, and the tests fill them with files or set `ATUALIZA_COMn` variables before asking the
 * `ports` functions. Listing gets the two roots as arguments, while name resolution takes them
 * from `SetMachineRoots`. Those roots and the environment are shared by the whole process, so each
 * test's teardown resets them.
 */
#include "ports/PortNames.h"
#include "ports/MachinePorts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class PortNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // trees.
        m_root = fs::temp_directory_path() /
                 ("portnames-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_root / "dev");
        // Made here because opening an `ofstream` on `console/active` creates the file but not its
        // directories.
        fs::create_directories(m_root / "sys/class/tty/console");
    }
    void TearDown() override {
        ports::SetMachineRoots("", "");
        fs::remove_all(m_root);
        for (int n = 1; n <= 8; ++n)
            ::unsetenv(("ATUALIZA_COM" + std::to_string(n)).c_str());
    }
    // A plain one-byte file stands in for the device node, so these tests need no real hardware or
    // privileges.
    void Device(const std::string& name) { std::ofstream(m_root / "dev" / name).put('\0'); }
    void Uart(const std::string& name, const std::string& type) {
        Device(name);
        fs::create_directories(m_root / "sys/class/tty" / name);
        std::ofstream(m_root / "sys/class/tty" / name / "type") << type << "\n";
    }
    std::vector<std::string> List() {
        return ports::ListMachinePorts((m_root / "sys").string(), (m_root / "dev").string());
    }
    std::string Dev(const std::string& name) { return (m_root / "dev" / name).string(); }

    fs::path m_root;
};

TEST_F(PortNamesTest, MachineOrderUartsWithHardwareNotConsoleThenUsbThenAcmNumerically) {
    Uart("ttyS0", "4"); // the console
    Uart("ttyS1", "4");
    Uart("ttyS2", "0"); // slot without a chip
    Uart("ttyS10", "4");
    Device("ttyUSB10");
    Device("ttyUSB2");
    Device("ttyACM0");
    Device("ttyUSBx"); // not a numbered device
    Device("tty0");
    std::ofstream(m_root / "sys/class/tty/console/active") << "tty0 ttyS0\n";
    // Numbers are compared as numbers: as text, `ttyUSB10` would come before `ttyUSB2`. `ttyS0`
    // drops out despite its type 4, because `console/active` names it.
    EXPECT_EQ(List(), (std::vector<std::string>{Dev("ttyS1"), Dev("ttyS10"), Dev("ttyUSB2"),
                                                Dev("ttyUSB10"), Dev("ttyACM0")}));
}

TEST_F(PortNamesTest, EnvironmentDecidesAndEmptyMeansNoPort) {
    ::setenv("ATUALIZA_COM3", "/dev/ttyUSB7", 1);
    ::setenv("ATUALIZA_COM5", "rfc2217://127.0.0.1:4000", 1);
    ::setenv("ATUALIZA_COM1", "", 1);
    EXPECT_EQ(ports::ResolvePortName("COM3"), "/dev/ttyUSB7");
    EXPECT_EQ(ports::ResolvePortName("COM5"), "rfc2217://127.0.0.1:4000");
    EXPECT_EQ(ports::ResolvePortName("COM1"), "");
}

TEST_F(PortNamesTest, OnlyCom1ToCom8AreNames) {
    // With all eight variables set, a bad name mistaken for one of them would come back as
    // `/dev/null`, not empty.
    for (int n = 1; n <= 8; ++n)
        ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(), "/dev/null", 1);
    for (const char* bad : {"", "COM", "COM0", "COM9", "COM10", "com1", "COM1 ", "LPT1"})
        EXPECT_EQ(ports::ResolvePortName(bad), "") << bad;
    EXPECT_EQ(ports::ResolvePortName("COM8"), "/dev/null");
}

// The command line, the fleet and the window all ask here: an address is taken as it is, a
// name is looked up, and "has a device" is the same answer as a non-empty resolution.
TEST_F(PortNamesTest, AddressesPassAsTheyAreNamesResolveAndHasDeviceAgrees) {
    // Without these empty roots, the `COM4` row would depend on the serial devices of the machine
    // running the test.
    ports::SetMachineRoots((m_root / "sys").string(), (m_root / "dev").string()); // no devices
    ::setenv("ATUALIZA_COM2", "/dev/ttyUSB3", 1);
    ::setenv("ATUALIZA_COM3", "", 1);
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB9", "/dev/ttyUSB9"}, // a path, taken as it is
        {"/dev/serial/by-id/usb-x", "/dev/serial/by-id/usb-x"},
        {"rfc2217://pos-01.lan:4001", "rfc2217://pos-01.lan:4001"},
        {"COM2", "/dev/ttyUSB3"},
        {"COM3", ""}, // set empty: no such port
        {"COM4", ""}, // unset, and the machine has no serial device
        {"ttyUSB0", ""},
        {"dev/ttyUSB0", ""},
        {"rfc2217:/x:1", ""},
        {"", ""},
    };
    for (const auto& [given, address] : cases) {
        EXPECT_EQ(ports::ResolvePort(given), address) << given;
        EXPECT_EQ(ports::HasDevice(given), *address != '\0') << given;
        // An address is a non-empty input that resolves to itself: `COM2` becomes `/dev/ttyUSB3`,
        // so it is not one, and the empty string equals its result but fails the second condition.
        EXPECT_EQ(ports::IsPortAddress(given), std::string(given) == address && *address != '\0')
            << given;
    }
    EXPECT_EQ(ports::PortNameList(), (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4",
                                                               "COM5", "COM6", "COM7", "COM8"}));
}

} // namespace
