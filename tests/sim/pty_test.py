#!/usr/bin/env python3
"""speedlab-sim --pty against the clients a lab uses (pyserial, picocom), and
how the simulator answers Ctrl-C.

    pty_test.py SPEEDLAB_SIM IMAGE
"""
import os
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

    def end(self, limit):
        """Exit status, stdout and stderr; fails the test if it runs past `limit` s."""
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
        status, _, err = sim.end(5)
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
            status, _, err = sim.end(5)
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
        time.sleep(1.0)
        picocom.stdin.write(b"S")
        picocom.stdin.flush()
        try:
            out, err = picocom.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            picocom.kill()
            out, err = picocom.communicate()
        text = out + err
        self.assertFalse(b"FATAL" in text, text[-300:])
        lines = out.split(b"\n")
        self.assertGreaterEqual(len(lines), 2 * LINES_PER_LOG, text[-300:])
        self.assertEqual(lines[LINES_PER_LOG:2 * LINES_PER_LOG], [b"-3.00"] * LINES_PER_LOG, text[-300:])
        status, _, sim_err = sim.end(5)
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
        sim = Simulator("--out", out)
        time.sleep(0.5)
        sim.interrupt()
        status, _, err = sim.end(3)
        self.assertEqual(status, 1, err)
        self.assert_interrupted(err)
        # Nothing was sent: no folder of empty logs, and the report says so.
        self.assertIn("bytes sent to the pseudo-terminal: 0; nothing arrived, so no log was written", err)
        self.assertFalse(os.path.exists(out))

    def test_ctrl_c_in_real_time_while_the_firmware_waits_for_its_s(self):
        # The 3 s run is over after 3 s of wall time; then the firmware
        # polls UART0 for an S that does not come.
        sim = Simulator("--realtime")
        with serial.Serial(sim.port, 9600, timeout=0.1):
            time.sleep(3.5)
            sim.interrupt()
            status, _, err = sim.end(2)
        self.assertEqual(status, 1, err)
        self.assert_interrupted(err)

    def test_ctrl_c_after_a_client_at_the_wrong_rate_names_the_framing_errors(self):
        sim = Simulator("--baud", "4800")
        with serial.Serial(sim.port, 4800, timeout=0.1) as port:
            port.write(b"S")
            # The S comes as a framing error: the firmware sends nothing and
            # goes on polling UART0 once its 3 s run is over.
            time.sleep(2.0)
            self.assertEqual(port.read(4096), b"")
            sim.interrupt()
            status, _, err = sim.end(3)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"final state: interrupted at [0-9.]+ s; the host's bytes arrived as framing errors "
                              r"at 4800 baud against the board's 9615 \(UART0 saw 1 framing error in")

    def test_a_crash_ends_the_run_with_a_report_not_a_silent_death(self):
        # As the emulator's own code failing would. The port's path is out
        # once the board is made and the report watches it.
        sim = Simulator("--realtime")
        sim.process.send_signal(signal.SIGSEGV)
        status, _, err = sim.end(3)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"final state: fault: the simulator crashed \(SIGSEGV: invalid memory access at host "
                              r"address 0x[0-9a-f]+\)( in the block at 0x[0-9a-f]{8})? at [0-9]+\.[0-9]{6} s "
                              r"\(cycle [0-9]+\); nothing more of the run is reported\n")

    def test_ctrl_c_on_the_built_in_host_leaves_no_empty_logs(self):
        sim = Simulator(cwd=self.dir, pty=False)
        time.sleep(0.2)
        sim.interrupt()
        status, out, err = sim.end(3)
        self.assertEqual(status, 1, out + err)
        self.assert_interrupted(out)
        for root, _, files in os.walk(os.path.join(self.dir, "results")):
            for name in files:
                self.assertGreater(os.path.getsize(os.path.join(root, name)), 0, os.path.join(root, name))


if __name__ == "__main__":
    SIM, IMAGE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
