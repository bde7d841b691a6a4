#!/usr/bin/env python3
"""speedlab-sim --pty against the clients a lab uses (pyserial, picocom), how
the simulator answers Ctrl-C, and what its report says of the client.

    pty_test.py SPEEDLAB_SIM IMAGE
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import serial

SIM = IMAGE = None
LINES_PER_LOG = 600


class Simulator:
    """speedlab-sim run IMAGE with the given options, its port when it has one."""

    def __init__(self, *options, cwd=None, pty=True):
        args = [SIM, "run", IMAGE] + (["--pty"] if pty else []) + list(options)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        self.port = self.process.stdout.readline().decode().strip() if pty else None

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def wait_until_it_catches_ctrl_c(self, limit=30):
        """Until the simulator has its SIGINT handler in place, as its status in /proc says."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with open("/proc/%d/status" % self.process.pid) as f:
                caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
            if caught & (1 << (signal.SIGINT - 1)):
                return
            time.sleep(0.01)
        raise AssertionError("the simulator did not catch SIGINT within %s s" % limit)

    def bytes_read(self):
        """What the simulator has read so far, in bytes, as the kernel counts it."""
        with open("/proc/%d/io" % self.process.pid) as f:
            return int(next(line.split()[1] for line in f if line.startswith("rchar:")))

    def wait_until_it_has_dealt_with_input(self, read_before, limit=30):
        """Until the simulator has read more than `read_before` bytes and then
        sleeps in poll() for more: with nothing left to run, the board has
        taken in what came."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.bytes_read() > read_before and self.waits_for_input():
                return
            time.sleep(0.01)
        raise AssertionError("the simulator did not read the client's bytes and wait for more within %s s" % limit)

    def waits_for_input(self):
        """Whether every thread of the simulator sleeps, one of them in poll()."""
        tasks = "/proc/%d/task" % self.process.pid
        in_poll = False
        for task in os.listdir(tasks):
            with open(os.path.join(tasks, task, "stat")) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(os.path.join(tasks, task, "wchan")) as f:
                wchan = f.read()
            if state != "S":
                return False
            in_poll = in_poll or "poll" in wchan
        return in_poll

    def end(self, limit=60):
        """Exit status, stdout and stderr; fails the test if it runs past `limit` s.

        The limit only catches a simulator that hangs: how long an exit takes
        depends on the machine's load (under the sanitizers the exit scans
        the whole heap for leaks), so it is far above what an exit needs."""
        try:
            out, err = self.process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError("the simulator was still running after %s s:\n%s" % (limit, err.decode()))
        return self.process.returncode, out.decode(), err.decode()


def read_logs(port, logs=2):
    """As a lab's script does: S, then read(4096) until a log's lines are in."""
    data = b""
    for n in range(1, logs + 1):
        port.write(b"S")
        deadline = time.monotonic() + 30
        while data.count(b"\n") < n * LINES_PER_LOG:
            if time.monotonic() > deadline:
                raise AssertionError("log %d incomplete: %d lines" % (n, data.count(b"\n")))
            data += port.read(4096)
    return data


class PseudoTerminal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pty_test_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_pyserial_reads_every_byte_and_the_port_stays_until_it_closes(self):
        out = os.path.join(self.dir, "logs")
        sim = Simulator("--out", out)
        with serial.Serial(sim.port, 9600, timeout=0.5) as port:
            data = read_logs(port)
            # The board idles and keeps its port: a further read waits out
            # its timeout and returns nothing, it does not raise.
            time.sleep(0.3)
            data += port.read(4096)
            self.assertIsNone(sim.process.poll(), "the simulator ended while its client had the port open")
        status, _, err = sim.end()
        self.assertEqual(status, 0, err)
        self.assertIn("final state: idle", err)
        self.assertEqual(data.count(b"\n"), 2 * LINES_PER_LOG)
        lines = data.split(b"\n")
        self.assertEqual(lines[LINES_PER_LOG:2 * LINES_PER_LOG], [b"-3.00"] * LINES_PER_LOG)
        # --out keeps what the board sent, in pty mode too.
        with open(os.path.join(out, "speed.txt"), "rb") as f:
            speed = f.read()
        with open(os.path.join(out, "reference.txt"), "rb") as f:
            reference = f.read()
        self.assertEqual(speed + reference, data)
        self.assertIn("bytes sent to the pseudo-terminal: %d" % len(data), err)

    def test_a_client_that_stays_is_left_after_the_linger_time(self):
        sim = Simulator("--linger", "0.5")
        with serial.Serial(sim.port, 9600, timeout=0.5) as port:
            read_logs(port)
            status, _, err = sim.end()
        self.assertEqual(status, 0, err)
        self.assertIn("final state: idle", err)

    def test_picocom_stays_connected_to_an_idle_board(self):
        # scripts/install-deps.sh installs it: missing, the set-up is broken.
        self.assertIsNotNone(shutil.which("picocom"), "picocom is not installed; run scripts/install-deps.sh")
        sim = Simulator()
        # picocom sends what it reads from its standard input and, with
        # --exit-after, leaves after that long without traffic.
        picocom = subprocess.Popen(["picocom", "-q", "-b", "9600", "--exit-after", "3000", sim.port],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        picocom.stdin.write(b"S")
        picocom.stdin.flush()
        # The second S once the first log is on the screen, as a person
        # types it.
        first = b""
        while first.count(b"\n") < LINES_PER_LOG:
            line = picocom.stdout.readline()
            if not line:
                break
            first += line
        picocom.stdin.write(b"S")
        picocom.stdin.flush()
        try:
            out, err = picocom.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            picocom.kill()
            out, err = picocom.communicate()
        out = first + out
        text = out + err
        self.assertFalse(b"FATAL" in text, text[-300:])
        lines = out.split(b"\n")
        self.assertGreaterEqual(len(lines), 2 * LINES_PER_LOG, text[-300:])
        self.assertEqual(lines[LINES_PER_LOG:2 * LINES_PER_LOG], [b"-3.00"] * LINES_PER_LOG, text[-300:])
        status, _, sim_err = sim.end()
        self.assertEqual(status, 0, sim_err)


class Interruptions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pty_test_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def assert_interrupted(self, report):
        self.assertRegex(report, r"final state: interrupted at [0-9.]+ s\n")
        self.assertNotIn("waiting for ever", report)
        self.assertNotIn("interrupted: interrupted", report)

    def test_ctrl_c_while_the_port_waits_for_a_client(self):
        out = os.path.join(self.dir, "logs")
        # The port's name comes once the simulator catches Ctrl-C; the board
        # then waits for a client for as long as it takes.
        sim = Simulator("--out", out)
        sim.interrupt()
        status, _, err = sim.end()
        self.assertEqual(status, 1, err)
        self.assert_interrupted(err)
        # Nothing was sent: no folder of empty logs, and the report says so.
        self.assertIn("bytes sent to the pseudo-terminal: 0; nothing arrived, so no log was written", err)
        self.assertFalse(os.path.exists(out))

    def test_ctrl_c_in_real_time_while_the_firmware_waits_for_its_s(self):
        # Once the speed log is in, after the 3 s run and the log's 3.75 s
        # on the line in wall time, the firmware polls UART0 for a second S
        # that does not come.
        sim = Simulator("--realtime")
        with serial.Serial(sim.port, 9600, timeout=0.1) as port:
            read_logs(port, logs=1)
            sim.interrupt()
            status, _, err = sim.end()
        self.assertEqual(status, 1, err)
        self.assert_interrupted(err)

    def test_ctrl_c_after_a_client_at_the_wrong_rate_names_the_framing_errors(self):
        sim = Simulator("--baud", "4800")
        with serial.Serial(sim.port, 4800, timeout=0.1) as port:
            read_before = sim.bytes_read()
            port.write(b"S")
            # The S comes as a framing error: the firmware sends nothing and
            # goes on polling UART0 once its 3 s run is over, and the
            # simulator waits for the client.
            sim.wait_until_it_has_dealt_with_input(read_before)
            self.assertEqual(port.read(4096), b"")
            sim.interrupt()
            status, _, err = sim.end()
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"final state: interrupted at [0-9.]+ s; the host's bytes arrived as framing errors "
                              r"at 4800 baud against the board's 9615 \(UART0 saw 1 framing error in")

    def test_a_crash_ends_the_run_with_a_report_not_a_silent_death(self):
        # As the emulator's own code failing would. The port's path is out as
        # the port opens, a moment before the board is made: when the report
        # watches a board it says when in the run the crash came.
        sim = Simulator("--realtime")
        sim.process.send_signal(signal.SIGSEGV)
        status, _, err = sim.end()
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"final state: fault: the simulator crashed \(SIGSEGV: invalid memory access at host "
                              r"address 0x[0-9a-f]+\)(( in the block at 0x[0-9a-f]{8})? at [0-9]+\.[0-9]{6} s "
                              r"\(cycle [0-9]+\))?; nothing more of the run is reported\n")

    def test_ctrl_c_on_the_built_in_host_leaves_no_empty_logs(self):
        # Paced to the wall clock and with the first S far off, the run cannot
        # end by itself before the test's Ctrl-C, however fast the machine.
        sim = Simulator("--realtime", "--request-at", "1000", "--max-time", "2000", cwd=self.dir, pty=False)
        sim.wait_until_it_catches_ctrl_c()
        sim.interrupt()
        status, out, err = sim.end()
        self.assertEqual(status, 1, out + err)
        self.assert_interrupted(out)
        for root, _, files in os.walk(os.path.join(self.dir, "results")):
            for name in files:
                self.assertGreater(os.path.getsize(os.path.join(root, name)), 0, os.path.join(root, name))


class Reports(unittest.TestCase):
    """What the final report says of the part the pseudo-terminal's client played."""

    def wall_time(self, report):
        match = re.search(r"wall time: ([0-9.]+) s", report)
        self.assertIsNotNone(match, report)
        return float(match.group(1))

    def served_after(self, hold):
        """The report of a run whose pyserial client holds the board for `hold` s before its first S."""
        sim = Simulator()
        with serial.Serial(sim.port, 9600, timeout=0.5) as port:
            # The board waits for the S after its 3 s run, however long it takes.
            time.sleep(hold)
            read_logs(port)
        status, _, err = sim.end()
        self.assertEqual(status, 0, err)
        return err

    def test_the_wall_time_is_the_boards_not_the_clients(self):
        # Held for longer than the whole run takes on this machine, by far:
        # a wall time that counted the wait would be at least that long.
        alone = self.wall_time(self.served_after(0))
        hold = 1.0 + 4 * alone
        held = self.wall_time(self.served_after(hold))
        self.assertLess(held, hold, "the wall time counts the %.1f s the board waited for its client" % hold)

    def test_a_time_limit_before_the_client_asked_says_what_to_do(self):
        # In real time the board's virtual time runs on while it waits, up to
        # --max-time: the 3 s run, then (after one S) the 3.75 s of the speed log.
        cases = ((b"", "3.5", "no S came from the pseudo-terminal's client (not a byte), and the board sends "
                               "its speed log only when one comes"),
                 (b"xy", "3.5", "no S came from the pseudo-terminal's client (2 bytes, none an S)"),
                 (b"S", "7.2", "only one S came from the pseudo-terminal's client, and the board sends its "
                               "reference log only when a second one comes"))
        runs = []
        for sent, limit, said in cases:
            sim = Simulator("--realtime", "--max-time", limit)
            port = serial.Serial(sim.port, 9600, timeout=0.1)
            port.write(sent)
            runs.append((sim, port, limit, said))
        for sim, port, limit, said in runs:
            with self.subTest(said=said):
                # Read what comes, as a client does, until the board is gone.
                deadline = time.monotonic() + 30
                while sim.process.poll() is None and time.monotonic() < deadline:
                    try:
                        port.read(4096)
                    except serial.SerialException:
                        break
                status, _, err = sim.end()
                port.close()
                self.assertEqual(status, 1, err)
                self.assertIn("final state: time limit: virtual time reached %.6f s" % float(limit), err)
                self.assertIn(said, err)
                self.assertIn("have the client send S for each log (speedlab-capture --port %s does), or give it "
                              "longer with --max-time (now %s s of virtual time, which --realtime paces to the "
                              "wall clock)" % (sim.port, limit), err)


if __name__ == "__main__":
    SIM, IMAGE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
