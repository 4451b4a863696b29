// The updater's Kermit sender against C-Kermit (Debian's ckermit) receiving on a pseudo-terminal:
// every file arrives as it was sent.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// C-Kermit answers Send-Init with 22 fields unless its negotiation string is capped at the 13
// that the co-processor's bootloader sends, and that the updater's sender insists on.
const std::string kReceiver =
    "kermit -Y -C 'set send negotiation-string-max-length 13, set file type binary, set file names literal, "
    "set file collision overwrite, receive, exit'";

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KermitInterop, CKermitReceivesEveryKindOfFileIntact) {
    ASSERT_EQ(std::system("command -v kermit > /dev/null"), 0) << "C-Kermit is missing: scripts/deps installs it";
    const fs::path work = fs::temp_directory_path() / ("kermit-interop-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    std::mt19937 gen(42);
    std::string random(70'000, '\0');
    for (char& c : random) c = char(gen());
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"random", random},
        {"zeros", std::string(30'000, '\0')},
        {"ones", std::string(30'000, '\xFF')},
        {"empty", ""},
        {"controls-and-prefix", std::string("\x01\r\n#\x7F\x8D\x9F##", 9)},
    };
    for (const Case& c : cases) {
        const fs::path source = work / (std::string(c.name) + ".src");
        std::ofstream(source, std::ios::binary) << c.content;
        fs::remove(work / "FIRMWA.RPS");
        const std::string command = "cd " + work.string() + " && " + TORVANE_KERMIT_SEND_PATH + " --timeout 10 --exec \"" +
                                    kReceiver + "\" " + source.string() + " 2> " + (work / "log").string();
        EXPECT_EQ(std::system(command.c_str()), 0) << c.name << ": " << bytes_of(work / "log");
        ASSERT_TRUE(fs::exists(work / "FIRMWA.RPS")) << c.name << ": " << bytes_of(work / "log");
        EXPECT_EQ(bytes_of(work / "FIRMWA.RPS"), c.content) << c.name;
    }
    fs::remove_all(work);
}

// Without the cap C-Kermit's answer has more than 13 fields, which the sender refuses.
TEST(KermitInterop, AnUncappedReceiverIsRefused) {
    ASSERT_EQ(std::system("command -v kermit > /dev/null"), 0);
    const fs::path work = fs::temp_directory_path() / ("kermit-uncapped-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::ofstream(work / "f", std::ios::binary) << "data";
    const std::string command = "cd " + work.string() + " && " + TORVANE_KERMIT_SEND_PATH +
                                " --timeout 5 --exec \"kermit -Y -C 'receive, exit'\" f 2> log";
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_NE(bytes_of(work / "log").find("Invalid ACK packet size: 22"), std::string::npos) << bytes_of(work / "log");
    fs::remove_all(work);
}

// Receivers that talk but never answer a packet in a way the sender can take: the sender gives up
// once --timeout passes without an answered packet, and says why.
TEST(KermitInterop, AReceiverThatTalksWithoutAnsweringIsGivenUpOnWithTheReason) {
    ASSERT_EQ(std::system("command -v kermit > /dev/null"), 0);
    const fs::path work = fs::temp_directory_path() / ("kermit-talker-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::ofstream(work / "f", std::ios::binary) << std::string(5000, 'x');
    struct Case {
        const char* what;
        std::string receiver;
        const char* reason;
    };
    const Case cases[] = {
        // Endless text and never a packet.
        {"yes", "yes", "but answered no packet"},
        // 7 data bits and even parity: its answers arrive with the high bit set where parity
        // makes it 1, so no packet mark is ever seen; it repeats itself until it gives up.
        {"C-Kermit with parity",
         "kermit -Y -C 'set parity even, set send negotiation-string-max-length 13, set file type binary, receive, exit'",
         "parity"},
    };
    for (const Case& c : cases) {
        // The outer limit only keeps a hanging sender from hanging the test.
        const std::string command = "cd " + work.string() + " && timeout 120 " + TORVANE_KERMIT_SEND_PATH +
                                    " --timeout 3 --exec \"" + c.receiver + "\" f 2> log";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.what << ": " << bytes_of(work / "log");
        const std::string log = bytes_of(work / "log");
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(log.find("silent"), std::string::npos) << c.what << ": " << log;
    }
    fs::remove_all(work);
}

}  // namespace
