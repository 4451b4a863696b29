// torvane-kermit-send: the updater's Kermit sender (the very code the firmware runs) on a host
// serial line or pseudo-terminal, to try it against real Kermit receivers.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_shims.h"
#include "system/updater/kermit/kermit.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: torvane-kermit-send [options] (--line DEVICE | --exec COMMAND) FILE\n"
                 "Sends FILE with the updater's Kermit sender (as \"%s\") and waits for the\n"
                 "receiver's answers; exit status 0 when the transfer completed.\n\n"
                 "  --line DEVICE   a serial line or pseudo-terminal, set to raw 8N1\n"
                 "  --baud N        the line's rate (default 115200; ignored for --exec)\n"
                 "  --exec COMMAND  run COMMAND (through /bin/sh) on a new pseudo-terminal and talk\n"
                 "                  to it there, e.g. --exec 'kermit -i -r'\n"
                 "  --timeout S     give up when S seconds pass without an answered packet, silent\n"
                 "                  or not (default 10)\n"
                 "  --verbose       the sender's log lines on stderr\n"
                 "  --help          this text\n",
                 kermit_file_name);
}

struct Link {
    int fd = -1;
    FILE* file = nullptr;
    int read_errno = 0;
};

int32_t read_file(void* context, uint8_t* buffer, size_t length) {
    auto* link = static_cast<Link*>(context);
    const size_t got = std::fread(buffer, 1, length, link->file);
    if (got < length && std::ferror(link->file)) {
        link->read_errno = errno;
        return -1;
    }
    return int32_t(got);
}

const char* read_error(void* context) { return std::strerror(static_cast<Link*>(context)->read_errno); }

int32_t send_bytes(void* context, const uint8_t* buffer, size_t length) {
    const int fd = static_cast<Link*>(context)->fd;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return int32_t(done);
}

const kermit_io_t kIo = {read_file, send_bytes, read_error};

// What came from the receiver since its last answer that moved the transfer on.
struct Heard {
    size_t bytes = 0;
    size_t high_bit = 0;  // bytes with bit 7 set: never part of a packet without parity
};

// Why the transfer stalled, from what the receiver sent meanwhile.
void report_stall(const Heard& heard, const char* how) {
    if (heard.bytes == 0) {
        std::fprintf(stderr, "torvane-kermit-send: the receiver was silent %s\n", how);
    } else if (heard.high_bit != 0) {
        // A receiver using 7 data bits and parity sets bit 7 wherever parity makes it 1: its
        // packet marks (0x81 for SOH with even parity) are never seen as marks.
        std::fprintf(stderr,
                     "torvane-kermit-send: the receiver sent %zu bytes %s, %zu of them with bit 7 set, and no packet: "
                     "it seems to use parity (7 data bits); set it to 8 bits without parity (C-Kermit: set parity none)\n",
                     heard.bytes, how, heard.high_bit);
    } else {
        std::fprintf(stderr, "torvane-kermit-send: the receiver sent %zu bytes %s but answered no packet\n", heard.bytes,
                     how);
    }
}

bool make_raw(int fd, speed_t speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (speed != 0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

speed_t speed_of(long baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string line, command, path;
    long baud = 115200;
    int timeout_s = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--line" && has_value) {
            line = argv[++i];
        } else if (arg == "--exec" && has_value) {
            command = argv[++i];
        } else if (arg == "--baud" && has_value) {
            baud = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--timeout" && has_value) {
            timeout_s = std::atoi(argv[++i]);
        } else if (arg == "--verbose") {
            kermit_tool_set_verbose(true);
        } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
            path = arg;
        } else {
            std::fprintf(stderr, "torvane-kermit-send: unknown or incomplete option '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (path.empty() || line.empty() == command.empty()) {
        usage(stderr);
        return 2;
    }
    if (timeout_s <= 0) timeout_s = 10;
    Link link;
    link.file = std::fopen(path.c_str(), "rb");
    if (link.file == nullptr) {
        std::fprintf(stderr, "torvane-kermit-send: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    pid_t child = -1;
    if (!line.empty()) {
        link.fd = open(line.c_str(), O_RDWR | O_NOCTTY);
        const speed_t speed = speed_of(baud);
        if (link.fd < 0 || speed == 0 || !make_raw(link.fd, speed)) {
            std::fprintf(stderr, "torvane-kermit-send: cannot use '%s' at %ld baud\n", line.c_str(), baud);
            return 2;
        }
    } else {
        termios raw{};
        cfmakeraw(&raw);
        child = forkpty(&link.fd, nullptr, &raw, nullptr);
        if (child < 0) {
            std::fprintf(stderr, "torvane-kermit-send: no pseudo-terminal: %s\n", std::strerror(errno));
            return 2;
        }
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        make_raw(link.fd, 0);
    }

    kermit_t* kermit = kermit_alloc(&kIo, &link);
    bool ok = kermit_start(kermit, uint8_t(timeout_s));
    // The timeout runs from the last answer that moved the transfer on (each one makes the sender
    // send its next packet), not from the last byte: a receiver that keeps talking without ever
    // answering must not hold the transfer open for ever.
    using Clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::seconds(timeout_s);
    auto answered_at = Clock::now();
    uint8_t last_seq = kermit->seq_counter;
    Heard heard;
    const std::string within = "in " + std::to_string(timeout_s) + " s";
    while (ok && kermit_is_active(kermit)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered_at + timeout - Clock::now());
        pollfd p{link.fd, POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
        if (ready == 0) {
            report_stall(heard, (heard.bytes == 0 ? "for " + std::to_string(timeout_s) + " s" : within).c_str());
            ok = false;
            break;
        }
        uint8_t buffer[4096];
        const ssize_t n = read(link.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (heard.bytes != 0) report_stall(heard, "before the line closed");
            std::fprintf(stderr, "torvane-kermit-send: the line closed\n");
            ok = false;
            break;
        }
        heard.bytes += size_t(n);
        for (ssize_t i = 0; i < n; ++i) heard.high_bit += (buffer[i] & 0x80) != 0;
        ok = kermit_feed_serial_data(kermit, buffer, size_t(n));
        if (kermit->seq_counter != last_seq || !kermit_is_active(kermit)) {
            last_seq = kermit->seq_counter;
            answered_at = Clock::now();
            heard = {};
        }
    }
    kermit_free(kermit);
    std::fclose(link.file);
    if (child > 0) {
        // The receiver finishes on its own after the transfer; a failed one is stopped.
        if (!ok) kill(child, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(50'000);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
    }
    close(link.fd);
    std::fprintf(stderr, "torvane-kermit-send: %s\n", ok ? "transfer complete" : "transfer FAILED");
    return ok ? 0 : 1;
}
