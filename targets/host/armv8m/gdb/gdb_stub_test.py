#!/usr/bin/env python3
"""The core's debugger stub, from the outside.

  gdb_stub_test.py gdb RUNNER IMAGE GDB   gdb-multiarch in batch mode: breakpoints, steps,
                                          registers (core and FP), memory, a fault and its handler
  gdb_stub_test.py hostile RUNNER IMAGE   raw packets: broken framing, bad hex, oversized and
                                          out-of-range requests, Ctrl-C, lockup, no-ack mode

The runner is started with --gdb 0 and tells the port it listens on, so that tests running side
by side never share one. Both modes also check how the runner ends: a crash fails the test.
"""
import re
import socket
import subprocess
import sys
import time

SIGINT, SIGTRAP, SIGSEGV = 2, 5, 11


def start(runner, image):
    proc = subprocess.Popen([runner, image, "--gdb", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    line = proc.stderr.readline()
    found = re.search(r"waiting for gdb on 127\.0\.0\.1:(\d+)", line)
    if not found:
        proc.kill()
        sys.exit(f"the runner did not tell its port: {line!r}")
    return proc, int(found.group(1))


def finish(proc, expected_status):
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        sys.exit("the runner did not end")
    if proc.returncode != expected_status:
        sys.exit(f"the runner ended with {proc.returncode}, not {expected_status}\n{out}{err}")


def check_in_order(output, patterns):
    at = 0
    for pattern in patterns:
        found = re.compile(pattern, re.M).search(output, at)
        if not found:
            sys.exit(f"not found after offset {at}: {pattern!r}\n---\n{output}")
        at = found.end()


def gdb_session(runner, image, gdb):
    proc, port = start(runner, image)
    commands = [
        "set pagination off", "set confirm off",
        f"target remote 127.0.0.1:{port}",
        "break *add3", "break scale",
        "continue",
        "info registers",
        "p $pc == (unsigned)add3",
        "step", "next", "info args",
        "continue",
        "p $s0", "p $s1", "p/x $pc == (unsigned)scale",
        "x/4wx &table",
        "set var *(unsigned *)&table = 0x55",
        "x/wx &table",
        "stepi", "p $pc",
        "continue",
        "info symbol $pc",
        "p/x $xpsr & 0x1ff",
        "break fault",
        "continue",
        "p/x $xpsr & 0x1ff",
        "p/x *(unsigned *)0xE000ED28", "p/x *(unsigned *)0xE000ED38",
        "bt",
        "continue",
    ]
    args = [gdb, "-nx", "-batch", image]
    for command in commands:
        args += ["-ex", command]
    try:
        result = subprocess.run(args, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired:
        proc.kill()
        sys.exit("gdb did not finish")
    output = result.stdout + result.stderr
    check_in_order(output, [
        r"^Breakpoint 1, (0x[0-9a-f]+ in )?add3 \(a=\w+, b=\w+, c=\w+\)",
        r"^r0\s+0x1\s", r"^r1\s+0x2\s", r"^r2\s+0x3\s", r"^sp\s+0x1007ff", r"^pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <add3>",
        r"^xpsr\s+0x1000000\s",  # thread mode, Thumb state
        r"^\$1 = 1$",
        r"^28\s+int partial = a \+ b;", r"^29\s+partial \+= c;",
        r"^a = 1$", r"^b = 2$", r"^c = 3$",
        r"^Breakpoint 2, scale \(x=2\.5, k=4\)",
        r"^\$2 = 2\.5$", r"^\$3 = 4$", r"^\$4 = 0x0$",  # stopped after scale's prologue, not at it
        r"<table>:\s+0x11111111\s+0x22222222\s+0x33333333\s+0x44444444",
        r"<table>:\s+0x00000055",
        r"^\$5 = .* <scale\+\d+>",
        r"^Program received signal SIGSEGV, Segmentation fault\.",
        r"^poke_unmapped \+ \d+ in section \.text",
        r"^\$6 = 0x0$",  # reported at the store itself: the fault is not taken yet
        r"^Breakpoint 3, (0x[0-9a-f]+ in )?fault",
        r"^\$7 = 0x5$",           # passed on, the store's fault is taken: BusFault
        r"^\$8 = 0x8200$",        # PRECISERR, BFARVALID
        r"^\$9 = 0x60000000$",    # BFAR: the unmapped address
        r"^#1\s+<signal handler called>",  # gdb unwinds through the exception frame
        r"^#2\s+0x[0-9a-f]+ in poke_unmapped ",
        r"exited with code 01",   # the handler ends the run as a failure
    ])
    finish(proc, 1)


class Raw:
    """A connection that speaks packets by hand, acks included."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def packet(self, payload):
        body = payload.encode() if isinstance(payload, str) else payload
        return b"$" + body + b"#%02x" % (sum(body) & 0xFF)

    def read_until(self, predicate):
        while not predicate(self.buffer):
            chunk = self.sock.recv(65536)
            if not chunk:
                sys.exit(f"the stub closed the connection; had {self.buffer!r}")
            self.buffer += chunk

    def reply(self, ack=True):
        """The next reply's payload (after its '+' when acks are on); checks its checksum."""
        if ack:
            self.read_until(lambda b: len(b) >= 1)
            if self.buffer[:1] != b"+":
                sys.exit(f"expected an ack, got {self.buffer[:40]!r}")
            self.buffer = self.buffer[1:]
        self.read_until(lambda b: re.match(rb"\$[^#]*#[0-9a-f]{2}", b, re.S) is not None)
        found = re.match(rb"\$([^#]*)#([0-9a-f]{2})", self.buffer, re.S)
        self.buffer = self.buffer[found.end():]
        body = found.group(1)
        if sum(body) & 0xFF != int(found.group(2), 16):
            sys.exit(f"bad checksum on {body!r}")
        if ack:
            self.send(b"+")
        return body.decode()

    def ask(self, payload, ack=True):
        self.send(self.packet(payload))
        return self.reply(ack)


def hostile(runner, image):
    proc, port = start(runner, image)
    raw = Raw(port)
    expect = lambda got, want, what: got == want or sys.exit(f"{what}: {got!r}, not {want!r}")

    # Noise before a packet, and a packet that starts over, are passed over.
    raw.send(b"\x00\xffnoise+")
    raw.send(b"$m1000")
    expect(raw.ask("?"), "S05", "status after noise")

    # A bad checksum is refused with '-', and the stub answers the next good packet.
    raw.send(b"$g#00")
    raw.read_until(lambda b: len(b) >= 1)
    expect(raw.buffer[:1], b"-", "bad checksum")
    raw.buffer = raw.buffer[1:]
    # A packet beyond PacketSize is read to its end and refused.
    expect(raw.ask("m" + "1" * 20000), "E02", "oversized packet")

    cases = [
        ("m10000000,4", "00000810"),        # the initial MSP of the vector table
        ("m60000000,4", "E01"),             # unmapped: a bus error
        ("m1000000z,4", "E02"), ("m10000000,zz", "E02"), ("m10000000", "E02"), ("m,4", "E02"),
        ("m10000000,100000", "E02"),        # beyond what one packet moves
        ("mfffffffe,4", "E02"),             # past the end of the address space
        ("m100000000,4", "E02"),            # wider than an address
        ("M10000000,4:001122", "E02"), ("M10000000,2:zzzz", "E02"), ("M10000000,2", "E02"),
        ("M60000000,4:01000000", "E01"),
        ("p99", "E02"), ("pzz", "E02"), ("p", "E02"), ("P0=123", "E02"), ("P0=zzzzzzzz", "E02"), ("Pzz=00000000", "E02"),
        ("G00", "E02"), ("G" + "zz" * 208, "E02"),
        ("Z0,10000001,2", "E02"), ("Z0,10000000,9", "E02"), ("Z0,zz,2", "E02"), ("Z0", "E02"),
        ("Z2,10000000,4", ""),              # no watchpoints
        ("qXfer:features:read:other.xml:0,100", "E00"), ("qXfer:features:read:target.xml:ffffff,10", "E02"),
        ("vCont;x", "E02"), ("Cz", "E02"), ("c1000000z", "E02"),
        ("Xsomething", ""), ("!", ""),
    ]
    for packet, want in cases:
        expect(raw.ask(packet), want, packet)
    # The registers survived the bad writes; a good one lands.
    expect(raw.ask("p0f")[:8], raw.ask("g")[120:128], "pc in g and p")
    expect(raw.ask("P0=78563412"), "OK", "P")
    expect(raw.ask("p0"), "78563412", "r0 written")
    # Eight hardware breakpoints, as the FPB has comparators; the ninth is refused.
    for i in range(8):
        expect(raw.ask(f"Z1,1006000{i * 2:x},2"), "OK", "hardware breakpoint")
    expect(raw.ask("Z1,10060010,2"), "E03", "ninth hardware breakpoint")
    expect(raw.ask("z1,10060000,2"), "OK", "removal")
    # The target description: read in pieces as gdb does, whole and well formed.
    xml, offset = "", 0
    while True:
        chunk = raw.ask(f"qXfer:features:read:target.xml:{offset:x},80")
        xml += chunk[1:]
        offset += len(chunk) - 1
        if chunk[0] == "l":
            break
    for name in ("org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "name=\"d15\"", "name=\"fpscr\"", "</target>"):
        if name not in xml:
            sys.exit(f"{name} missing from the target description")

    # Ctrl-C stops a running core: a branch to itself in free RAM, then an interrupt.
    expect(raw.ask("M10070000,2:fee7"), "OK", "loop written")
    expect(raw.ask("P0f=00000710"), "OK", "pc set")
    raw.send(raw.packet("c"))
    raw.read_until(lambda b: len(b) >= 1)
    raw.buffer = raw.buffer[1:]
    time.sleep(0.2)
    raw.send(b"\x03")
    expect(raw.reply(ack=False), "S%02x" % SIGINT, "interrupt")
    raw.send(b"+")
    expect(raw.ask("p0f"), "00000710", "pc after the interrupt")
    # A step stays a step even on a branch to itself.
    expect(raw.ask("s"), "S%02x" % SIGTRAP, "step")

    # Each fault as the signal gdb knows it, at the faulting instruction: the fault handlers on,
    # CCR's divide-by-zero and unaligned traps on. A plain resume drops the reported fault.
    expect(raw.ask("Me000ed24,4:00000700"), "OK", "SHCSR")
    expect(raw.ask("Me000ed14,4:18020000"), "OK", "CCR")
    faults = [
        ("00de", {}, 4),                                  # UDF: SIGILL
        ("91fbf2f0", {"2": "00000000"}, 8),               # SDIV r0, r1, r2 by zero: SIGFPE
        ("0868", {"1": "01000710"}, 10),                  # LDR r0, [r1] unaligned: SIGBUS
        ("0868", {"1": "00000060"}, SIGSEGV),             # LDR from unmapped space
    ]
    for code, registers, signal in faults:
        expect(raw.ask(f"M10070000,{len(code) // 2:x}:{code}"), "OK", "instruction written")
        for number, value in registers.items():
            expect(raw.ask(f"P{number}={value}"), "OK", "register")
        expect(raw.ask("P0f=00000710"), "OK", "pc set")
        expect(raw.ask("c"), "S%02x" % signal, f"fault of {code}")
        expect(raw.ask("p0f"), "00000710", "pc at the faulting instruction")
        expect(raw.ask("p10")[:2], "00", "the fault not taken yet")

    # Lockup: the BusFault and HardFault handlers lie in unmapped space. The fetch fault is
    # reported before it is taken, escalates in its own handler, and locks up in HardFault's.
    expect(raw.ask("M10000010,8:0100006001000060"), "OK", "vectors")
    expect(raw.ask("M1000000c,4:01000060"), "OK", "HardFault vector")
    expect(raw.ask("P0f=00000060"), "OK", "pc into unmapped space")
    expect(raw.ask("c"), "S%02x" % SIGSEGV, "fetch fault")
    expect(raw.ask("C0b"), "S%02x" % SIGSEGV, "the BusFault handler's fetch fault")
    expect(raw.ask("C0b"), "S%02x" % SIGSEGV, "lockup in the HardFault handler")
    expect(raw.ask("c"), "S%02x" % SIGSEGV, "still locked up")
    expect(raw.ask("?"), "S%02x" % SIGSEGV, "status")
    expect(raw.ask("p10")[:2], "03", "locked up in the HardFault handler")
    expect(raw.ask("m0xE000ED2C,4"), "E02", "0x prefix")
    expect(raw.ask("me000ed2c,4")[6:8], "40", "HFSR FORCED")

    # Without acks the stub sends none and wants none.
    expect(raw.ask("QStartNoAckMode"), "OK", "QStartNoAckMode")
    raw.send(raw.packet("?"))
    expect(raw.reply(ack=False), "S%02x" % SIGSEGV, "status without acks")
    raw.send(raw.packet("k"))
    finish(proc, 6)


def main():
    mode = sys.argv[1]
    if mode == "gdb":
        gdb_session(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        hostile(sys.argv[2], sys.argv[3])
    print("passed")


if __name__ == "__main__":
    main()
